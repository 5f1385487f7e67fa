// Runs the catalogue generator on a small tree and compiles what it writes, so every byte
// value, empty files and files without a final newline are checked end to end.
#include <gtest/gtest.h>

#include "test_support.h"

namespace quillmesh::testing {
namespace {

// Takes the folder of the main program and puts the generator's name after it, so both programs
// have to be built into the same folder.
std::string generator() {
    std::string bin = QUILLMESH_BIN;
    return bin.substr(0, bin.rfind('/')) + "/quillmesh_embed";
}

TEST(EmbedGenerator, OutputIsReproducibleAndRoundTripsEveryByte) {
    TempDir t;
    std::string all;
    // Includes the zero byte, so the text must be handled by its length everywhere and never as a
    // C string.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The tail holds what a string literal can garble: two trigraphs (escaped here so that this
    // file is not affected), a quote, a backslash, and digits after a newline, which an octal or
    // hex escape could swallow.
    all += "?\?=?\?/\"\\\n0123";
    t.write("tree/skills/s/bytes.bin", all);
    t.write("tree/skills/s/empty.md", "");
    t.write("tree/profiles/p/.hidden/x", "no newline");
    t.write("tree/skills/s-x/a", "dash");
    t.write("tree/docs/surface/openapi.json", "{}");
    t.write("tree/docs/surface/cli-help.md", "# help\n");
    t.write("tree/other/ignored.md", "not part of the data tree");

    RunSpec spec;
    spec.args = {t("tree"), t("one.cpp")};
    ASSERT_EQ(run_program(generator(), spec).code, 0);
    spec.args = {t("tree"), t("two.cpp")};
    ASSERT_EQ(run_program(generator(), spec).code, 0);
    const std::string one = read_file(t("one.cpp"));
    // Two runs over the same tree must give the same bytes, and the next check keeps the temporary
    // folder's path out of them.
    EXPECT_EQ(one, read_file(t("two.cpp")));
    EXPECT_EQ(one.find(t.path()), std::string::npos);

    // The probe prints names and sizes to standard output and the raw bytes of the third file to
    // standard error, so binary data does not mix with the text compared below. Views are printed
    // with an explicit length because they need not end in a zero byte.
    t.write("main.cpp", R"(#include <cstdio>
#include "core/base/embed_catalog.h"
using namespace quillmesh::core::base;
int main() {
    for (const auto& f : embed::store_files())
        std::printf("%.*s %zu\n", (int)f.key.size(), f.key.data(), f.text.size());
    for (std::string_view d : embed::store_dirs()) std::printf("dir %.*s\n", (int)d.size(), d.data());
    std::fwrite(embed::store_files()[2].text.data(), 1, embed::store_files()[2].text.size(), stderr);
    for (const auto* e : {&embed::openapi_entry(), &embed::cli_help_entry()})
        std::printf("doc %.*s %.*s\n", (int)e->file.key.size(), e->file.key.data(),
                    (int)e->file.text.size(), e->file.text.data());
    std::printf("entries %zu last %d\n", embed::index().size(), (int)embed::index().back().id);
    return 0;
})");
    RunSpec cc;
    cc.args = {"-std=c++20", "-I",          std::string(QUILLMESH_SOURCE_DIR) + "/src",
               t("one.cpp"), t("main.cpp"), "-o",
               t("probe")};
    auto built = run_program("/usr/bin/c++", cc);
    ASSERT_EQ(built.code, 0) << built.err;
    auto out = run_program(t("probe"), RunSpec{});
    ASSERT_EQ(out.code, 0);
    // Files are in byte order of the whole key, so skills/s-x/a comes before skills/s/bytes.bin.
    // Among the folders skills/s comes first, being a prefix of skills/s-x. The file under
    // tree/other must not appear.
    EXPECT_EQ(out.out,
              "profiles/p/.hidden/x 10\n"
              "skills/s-x/a 4\n"
              "skills/s/bytes.bin " +
                  std::to_string(all.size()) +
                  "\n"
                  "skills/s/empty.md 0\n"
                  "dir profiles\ndir profiles/p\ndir profiles/p/.hidden\n"
                  "dir skills\ndir skills/s\ndir skills/s-x\n"
                  "doc docs/surface/openapi.json {}\n"
                  "doc docs/surface/cli-help.md # help\n\n"
                  "entries 7 last -1\n");
    EXPECT_EQ(out.err, all);
}

TEST(EmbedGenerator, FailsWithoutTheServerDocuments) {
    TempDir t;
    // A valid skill is present, so the missing documents are the only reason to fail.
    t.write("tree/skills/s/SKILL.md", "x");
    RunSpec spec;
    spec.args = {t("tree"), t("out.cpp")};
    auto r = run_program(generator(), spec);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("docs/surface/openapi.json"), std::string::npos);
}

TEST(EmbedGenerator, RefusesFileNamesTheStoreCannotAddress) {
    TempDir t;
    t.write("tree/docs/surface/openapi.json", "{}");
    t.write("tree/docs/surface/cli-help.md", "x");
    // On Linux a backslash is an ordinary character in a file name, but embedded paths have theirs
    // turned into slashes, so this key could not be reached. Both documents are present, which
    // leaves the name as the only cause.
    t.write("tree/skills/a\\b/SKILL.md", "x");
    RunSpec spec;
    spec.args = {t("tree"), t("out.cpp")};
    auto r = run_program(generator(), spec);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("unusable file name"), std::string::npos);
    // A refused run must not leave an output file that a build could pick up.
    EXPECT_FALSE(path_exists(t("out.cpp")));
}

}  // namespace
}  // namespace quillmesh::testing
