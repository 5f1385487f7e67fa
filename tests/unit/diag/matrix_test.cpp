/*
 * Tests how the diagnostics choose a root directory and what they report about the capability
 * matrix document below it. Both tests begin with a DiagSandbox, so no root variable leaks in, and
 * then move into a chosen working directory. The root lookup honours the environment first and
 * falls back to walking up from the working directory, while the result tests read a document laid
 * out under a temporary root.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/diag/matrix.h"
#include "sandbox.h"

using namespace quillmesh::testing;
namespace qd = quillmesh::core::diag;

TEST(Matrix, RootLookupOrder) {
    DiagSandbox s;
    TempDir neither, docs_only, checkout;
    make_dirs(docs_only("docs"));
    make_dirs(checkout("skills"));
    make_dirs(checkout("loops"));
    make_dirs(checkout("deep/only-skills/skills"));
    CwdGuard in(checkout("deep/only-skills"));

    // The walk passes over a directory with skills alone.
    EXPECT_EQ(qd::lookup_matrix_root(), checkout.path());
    // An override without skills or docs is passed over; docs alone is enough; blanks go.
    s.env.set("QUILLMESH_ROOT", neither.path());
    s.env.set("AI_WORKSPACE", " \t" + docs_only.path() + "\n");
    EXPECT_EQ(qd::lookup_matrix_root(), docs_only.path());
    s.env.set("QUILLMESH_ROOT", docs_only.path());
    EXPECT_EQ(qd::lookup_matrix_root(), docs_only.path());

    s.env.unset("QUILLMESH_ROOT");
    s.env.unset("AI_WORKSPACE");
    CwdGuard plain(s.cwd);
    EXPECT_EQ(qd::lookup_matrix_root(), "");
    // One docs directory is enough for the working directory too, so the place that gave an empty
    // string above is now the root.
    make_dirs(s.cwd + "/docs");
    EXPECT_EQ(qd::lookup_matrix_root(), s.cwd);
}

TEST(Matrix, DocumentOrNotFound) {
    DiagSandbox s;
    CwdGuard in(s.cwd);
    auto none = qd::matrix_result();
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.message,
              "Matrix not found. Run the research pipeline first.\nExpected at: "
              "docs/research/platform-capability-matrix.md");
    EXPECT_EQ(*none.data.find("found"), "false");

    TempDir root;
    const std::string path = root("docs/research/platform-capability-matrix.md");
    make_dirs(path);  // a directory in the document's place
    auto dir = qd::matrix_result_at(root.path());
    EXPECT_TRUE(dir.ok);
    EXPECT_EQ(*dir.data.find("found"), "false");
    EXPECT_EQ(*dir.data.find("path"), path);

    // The empty directory has to go first, since a file cannot be written under a name that a
    // directory holds.
    std::filesystem::remove(path);
    root.write("docs/research/platform-capability-matrix.md", "");
    auto empty = qd::matrix_result_at(root.path());
    EXPECT_EQ(empty.message, "");
    EXPECT_EQ(*empty.data.find("found"), "true");
    root.write("docs/research/platform-capability-matrix.md", "# Matrix\n\n| a |\n");
    auto doc = qd::matrix_result_at(root.path());
    EXPECT_EQ(doc.message, "# Matrix\n\n| a |\n");
    EXPECT_EQ(doc.data.entries[0].first, "found");
    EXPECT_EQ(doc.data.entries[1].first, "path");
}
