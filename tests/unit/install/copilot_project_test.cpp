/*
 * Checks the two-step cycle that puts one instructions file into a linked checkout and takes it
 * out again. A call with apply false changes nothing and returns a status and a review token; the
 * same call with apply true must hand that token back, and an empty or outdated one is answered
 * with stale-review. Receipts join the two halves: removal looks for the one install saved under a
 * product name derived from the checkout's real path. Project gives a test its own temporary tree,
 * where the workspace reaches the checkout through a symlink and an embedded store supplies the
 * source text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/install/copilot_project.h"
#include "core/install/receipt.h"
#include "failing_disk.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
namespace base = quillmesh::core::base;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

const std::string kProfile = "# Copilot instructions\nBe brief.\n";

// Member order matters: the path strings are initialised through t, and scoped is built from
// store, so those two must be declared first. Destruction runs in reverse, which ends the scope
// before the store it refers to is gone.
struct Project {
    TempDir t;
    base::EmbeddedStore store = base::EmbeddedStore::owning(
        {{"profiles/copilot/copilot-instructions.md", kProfile}, {"skills/a/SKILL.md", "a"}});
    base::ScopedEmbeddedStore scoped{store};
    std::string ws = t("ws");
    std::string checkout = t("checkout");
    std::string receipts = t("receipts");
    // Spelled through the checkout itself rather than through the projects/app link, so reads in
    // the tests do not depend on where the link points.
    std::string dest = t("checkout/.github/copilot-instructions.md");

    // Links only the name app, so another project name is not found. The .github folder is left
    // out on purpose: a test that needs it, or something else in its place, makes it.
    Project() {
        quillmesh::testing::make_dirs(ws + "/projects");
        quillmesh::testing::make_dirs(checkout);
        EXPECT_EQ(::symlink(checkout.c_str(), (ws + "/projects/app").c_str()), 0);
    }
    qi::CopilotProjectInstallReport install(const std::string& token, bool apply) {
        return qi::copilot_project_install(ws, "app", token, apply, receipts);
    }
    qi::CopilotProjectInstallReport remove(const std::string& token, bool apply) {
        return qi::copilot_project_remove(ws, "app", token, apply, receipts);
    }
};

}  // namespace

TEST(CopilotProject, ReviewInstallThenReviewRemove) {
    Project p;
    auto preview = p.install("", false);
    EXPECT_EQ(preview.status, "ready");
    EXPECT_TRUE(preview.ok);
    EXPECT_EQ(preview.content, kProfile);
    EXPECT_EQ(preview.path, ".github/copilot-instructions.md");
    ASSERT_EQ(preview.review_token.size(), 64u);

    auto applied = p.install(preview.review_token, true);
    EXPECT_EQ(applied.status, "installed") << applied.message;
    EXPECT_EQ(applied.files_written, 1);
    EXPECT_EQ(read_file(p.dest), kProfile);
    // The product name ends in the first 12 hex digits of the hash of the real path. The path has
    // to be resolved first, because the temporary directory may itself lie behind a symlink and
    // would then hash differently.
    std::string product = "quillmesh-copilot-" + quillmesh::platform::crypto::sha256_hex(
                                                     quillmesh::core::base::real_path(p.checkout))
                                                     .substr(0, 12);
    auto receipt = qi::load_install_receipt("copilot-repository", product, p.receipts);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->scope, "project:" + quillmesh::core::base::real_path(p.checkout));
    ASSERT_EQ(receipt->artifacts.size(), 1u);
    EXPECT_EQ(receipt->artifacts[0].ownership, "created");

    // With the profile already in place, a new preview answers current instead of offering the
    // install again.
    EXPECT_EQ(p.install("", false).status, "current");

    auto review = p.remove("", false);
    EXPECT_EQ(review.status, "ready-remove");
    // The refused attempt changes nothing, which is why the token from the review above still
    // works on the next line.
    EXPECT_EQ(p.remove("", true).status, "stale-review");
    auto removed = p.remove(review.review_token, true);
    EXPECT_EQ(removed.status, "removed") << removed.message;
    EXPECT_EQ(removed.files_removed, 1);
    EXPECT_FALSE(path_exists(p.dest));
    // The receipt goes together with the file, so a further removal finds no-receipt rather than
    // something left to remove.
    EXPECT_FALSE(qi::load_install_receipt("copilot-repository", product, p.receipts).has_value());
    EXPECT_EQ(p.remove("", false).status, "no-receipt");
}

TEST(CopilotProject, NeverOverwritesAndChecksTheReview) {
    Project p;
    auto preview = p.install("", false);
    // The user's file appears between preview and apply, so the token describes a state in which
    // no file was there.
    p.t.write("checkout/.github/copilot-instructions.md", "the user's own\n");
    auto stale = p.install(preview.review_token, true);
    EXPECT_EQ(stale.status, "stale-review");
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(read_file(p.dest), "the user's own\n");
    auto again = p.install("", false);
    EXPECT_EQ(again.status, "preserved-existing");
    // A fresh token does not help either: it matches the present state, but a file that install
    // did not create is still kept.
    EXPECT_EQ(p.install(again.review_token, true).status, "preserved-existing");
    EXPECT_EQ(read_file(p.dest), "the user's own\n");
}

TEST(CopilotProject, UnsafeAndConflictingPaths) {
    {
        Project p;
        // A regular file holds the name the folder needs, which is reported apart from the link
        // case below.
        p.t.write("checkout/.github", "a file");
        EXPECT_EQ(p.install("", false).status, "path-conflict");
    }
    {
        Project p;
        quillmesh::testing::make_dirs(p.t("elsewhere"));
        // Here .github does lead to a real directory, but one outside the checkout, so both
        // install and remove refuse it.
        ASSERT_EQ(::symlink(p.t("elsewhere").c_str(), (p.checkout + "/.github").c_str()), 0);
        EXPECT_EQ(p.install("", false).status, "unsafe-path");
        EXPECT_EQ(p.remove("", false).status, "unsafe-path");
    }
    {
        Project p;
        // A name that climbs out with .. is an invalid project, while a well-formed name without a
        // link is merely not found.
        auto bad = qi::copilot_project_install(p.ws, "../app", "", false, p.receipts);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.status, "");
        EXPECT_EQ(bad.message, "Could not resolve a linked project: invalid project");
        EXPECT_EQ(qi::copilot_project_install(p.ws, "other", "", false, p.receipts).message,
                  "Could not resolve a linked project: project not found");
    }
}

TEST(CopilotProject, RemovalKeepsChangedFiles) {
    Project p;
    // The inner preview runs first, since its token is an argument of the outer, applying call.
    ASSERT_EQ(p.install(p.install("", false).review_token, true).status, "installed");
    p.t.write("checkout/.github/copilot-instructions.md", "edited\n");
    auto review = p.remove("", false);
    EXPECT_EQ(review.status, "modified");
    // Finding an edited file is a normal answer, so ok stays true, yet even the matching token
    // does not remove the edit.
    EXPECT_TRUE(review.ok);
    EXPECT_EQ(p.remove(review.review_token, true).status, "modified");
    EXPECT_EQ(read_file(p.dest), "edited\n");

    // Writing the installed bytes back makes the file removable again, so an earlier edit is not
    // held against it.
    p.t.write("checkout/.github/copilot-instructions.md", kProfile);
    auto ready = p.remove("", false);
    ASSERT_EQ(ready.status, "ready-remove");
    // Removal sets the file aside under a name ending in its own process id, for example
    // copilot-instructions.md.quillmesh-removal-4321 for process 4321. The call runs in this
    // process, so getpid gives the very name it will want, and occupying it forces the conflict.
    std::string quarantine = p.dest + ".quillmesh-removal-" + std::to_string(::getpid());
    p.t.write(
        "checkout/.github/copilot-instructions.md.quillmesh-removal-" + std::to_string(::getpid()),
        "x");
    EXPECT_EQ(p.remove(ready.review_token, true).status, "recovery-conflict");
    // On a conflict both files survive: the installed one stays in place and the one already under
    // the aside name is not overwritten.
    EXPECT_TRUE(path_exists(p.dest));
    EXPECT_EQ(read_file(quarantine), "x");
}

TEST(CopilotProject, MovedCheckoutIsANewProjectAndAnEmptyTokenNeverApplies) {
    Project p;
    EXPECT_EQ(p.install("", true).status, "stale-review");
    EXPECT_FALSE(path_exists(p.dest));
    ASSERT_EQ(p.install(p.install("", false).review_token, true).status, "installed");
    auto before = p.remove("", false);
    ASSERT_EQ(before.status, "ready-remove");

    // The same files under another real path: another product, scope and token.
    std::string moved = p.t("moved");
    // The link is remade after the rename, so app still resolves but to another real path, and the
    // receipt saved under the old path's hash no longer matches.
    ASSERT_EQ(::rename(p.checkout.c_str(), moved.c_str()), 0);
    ASSERT_EQ(::unlink((p.ws + "/projects/app").c_str()), 0);
    ASSERT_EQ(::symlink(moved.c_str(), (p.ws + "/projects/app").c_str()), 0);
    auto after = p.remove("", false);
    EXPECT_EQ(after.status, "no-receipt");
    // A token that was valid before the move does not get past the missing receipt.
    EXPECT_EQ(p.remove(before.review_token, true).status, "no-receipt");
    EXPECT_EQ(read_file(moved + "/.github/copilot-instructions.md"), kProfile);
    auto review = p.install("", false);
    // Install judges by the file's content here, so it answers current although no receipt exists
    // for the new path.
    EXPECT_EQ(review.status, "current");
    EXPECT_NE(review.review_token, before.review_token);
}

// A removal killed after setting the file aside: the next removal puts it back and says so,
// whatever it then goes on to answer.
TEST(CopilotProject, AFileAKilledRemovalSetAsideIsPutBackAndNamed) {
    Project p;
    ASSERT_EQ(p.install(p.install("", false).review_token, true).status, "installed");
    // The child ends at once and is reaped, which yields the id of a process that is no longer
    // running. _exit keeps it from running the parent's exit handlers or flushing its copied
    // buffers.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const std::string aside = p.dest + ".quillmesh-removal-" + std::to_string(dead);
    ASSERT_EQ(::rename(p.dest.c_str(), aside.c_str()), 0);
    // The empty token makes the removal itself stop, which shows that putting the file back does
    // not wait for a valid review.
    auto r = p.remove("", true);
    EXPECT_EQ(r.status, "stale-review");
    EXPECT_NE(r.message.find("Put back the file an interrupted removal set aside: " + aside +
                             " -> " + p.dest),
              std::string::npos)
        << r.message;
    EXPECT_EQ(read_file(p.dest), kProfile);
    EXPECT_FALSE(path_exists(aside));
}

// The checkout lies in a tree a user clones: a .github swapped for a link leading out while
// an install runs must not take the instructions, or their temporary, out of the checkout.
TEST(CopilotProject, AFolderSwappedForALinkWhileInstallingNeverTakesTheWrite) {
    Project p;
    // The folder must exist before the preview, so that the hook below has something to move away
    // and replace.
    quillmesh::testing::make_dirs(p.checkout + "/.github");
    const std::string victim = p.t("victim");
    quillmesh::testing::make_dirs(victim);
    auto preview = p.install("", false);
    ASSERT_EQ(preview.status, "ready");
    quillmesh::testing::FailingDisk disk;
    bool swapped = false;
    // The hook swaps the folder at the first exclusive create, after the preview and right before
    // a new file would appear. The flag limits it to one swap; a second rename would move the link
    // itself.
    disk.before = [&](quillmesh::testing::FailingDisk::Op op, const std::string&,
                      const std::string&) {
        if (op == quillmesh::testing::FailingDisk::Op::create_exclusive && !swapped) {
            swapped = true;
            std::filesystem::rename(p.checkout + "/.github", p.t("github-moved"));
            std::filesystem::create_directory_symlink(victim, p.checkout + "/.github");
        }
        return true;
    };
    auto applied =
        qi::copilot_project_install(p.ws, "app", preview.review_token, true, p.receipts, &disk);
    // Without this check the test could pass for nothing: if no exclusive create took place, the
    // folder was not swapped and an empty victim would prove little.
    EXPECT_TRUE(swapped);
    EXPECT_TRUE(std::filesystem::is_empty(victim)) << applied.message;
    EXPECT_FALSE(applied.ok) << applied.message;
}
