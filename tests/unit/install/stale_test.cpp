/*
 * Runs the cleanup of files left by an earlier install, comparing the lines it returns with the
 * files that remain. Tests build a temporary tree and, where one is needed, a receipt naming paths
 * in it, then pass the receipt directory, the home, the current mappings and a dry-run flag. The
 * main test goes over one tree twice, so the dry pass must leave it whole for the real pass to
 * find the same stale file.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

#include "core/install/receipt.h"
#include "core/install/stale.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::path_exists;
using quillmesh::testing::TempDir;

namespace {

// An artifact's digest is the first 16 hex characters (64 bits) of the SHA-256; recorded and
// computed digests can match only if both are cut alike.
std::string digest_of(const std::string& text) {
    return quillmesh::platform::crypto::sha256_hex(text).substr(0, 16);
}

void write_receipt(const TempDir& t, const std::vector<qi::ArtifactEntry>& artifacts) {
    qi::InstallReceipt r;
    r.schema_version = 1;
    r.product = "quillmesh-profiles";
    r.target = "cursor";
    r.scope = "user-home";
    r.artifacts = artifacts;
    t.write("receipts/cursor-quillmesh-profiles.json", qi::render_receipt_text(r));
}

}  // namespace

// The receipts directory is not even created here: having no receipt is a quiet no-op, not an
// error line.
TEST(StaleCleanup, NoReceiptNoLines) {
    TempDir t;
    EXPECT_TRUE(
        qi::cleanup_stale_install_files("cursor", t("receipts"), t("home"), {}, false).empty());
}

TEST(StaleCleanup, RemovesOnlyProvenUnchangedFilesInsideHome) {
    TempDir t;
    const std::string home = t("home");
    std::string old_file = t.write("home/.cursor/rules/old.mdc", "old");
    std::string still = t.write("home/.cursor/rules/still.mdc", "still");
    std::string edited = t.write("home/.cursor/rules/edited.mdc", "edited by user");
    std::string merged = t.write("home/.cursor/conf.json", "{}");
    std::string outside = t.write("elsewhere/x.mdc", "x");
    quillmesh::testing::make_dirs(t("home/.cursor/link"));
    ASSERT_EQ(::symlink(outside.c_str(), t("home/.cursor/link/x.mdc").c_str()), 0);
    // A link whose target is gone is as absent as a missing file.
    ASSERT_EQ(::symlink(t("nowhere").c_str(), t("home/.cursor/link/dangling.mdc").c_str()), 0);
    std::string missing_digest = t.write("home/.cursor/rules/unread.mdc", "u");
    // The user's own link to a file in the home: checked through, it would be unlinked.
    std::string users = t.write("home/dotfiles/users.mdc", "users");
    ASSERT_EQ(::symlink(users.c_str(), t("home/.cursor/link/users.mdc").c_str()), 0);
    // Ten entries give six lines and a summary, in receipt order. Four stay silent: the file still
    // mapped, the merged one, the missing one and the dangling link. The home directory itself
    // counts as outside the home, and the word "missing" can never equal a hex digest, so that
    // file is treated as changed.
    write_receipt(t, {
                         {old_file, digest_of("old"), "created"},
                         {still, digest_of("still"), "created"},
                         {edited, digest_of("as installed"), "created"},
                         {merged, digest_of("{}"), "merged"},
                         {t("home/.cursor/link/x.mdc"), digest_of("x"), "created"},
                         {t("home/gone.mdc"), digest_of("gone"), "created"},
                         {t("home/.cursor/link/dangling.mdc"), digest_of("d"), "created"},
                         {home, digest_of(""), "created"},
                         {missing_digest, "missing", "created"},
                         {t("home/.cursor/link/users.mdc"), digest_of("users"), "created"},
                     });
    // The current install still writes this path, so it is not stale even though its digest
    // matches the receipt.
    qi::InstallMappings mappings = {{"src", still}};

    auto dry = qi::cleanup_stale_install_files("cursor", t("receipts"), home, mappings, true);
    EXPECT_EQ(
        dry,
        (std::vector<std::string>{
            "  [dry]   Would remove stale Quillmesh-owned file: " + old_file,
            "  ⚠  Skipping stale file changed since Quillmesh installed it: " + edited,
            "  ⚠  Skipping stale path that is a symbolic link: " + t("home/.cursor/link/x.mdc"),
            "  ⚠  Skipping stale path outside user home: " + home,
            "  ⚠  Skipping stale file changed since Quillmesh installed it: " + missing_digest,
            "  ⚠  Skipping stale path that is a symbolic link: " + t("home/.cursor/link/users.mdc"),
            "  [info]  1 stale Quillmesh-owned file(s) would be removed from prior install",
        }));
    EXPECT_TRUE(path_exists(old_file));

    auto real = qi::cleanup_stale_install_files("cursor", t("receipts"), home, mappings, false);
    EXPECT_EQ(real.front(), "  -  Removed stale: " + old_file);
    EXPECT_EQ(real.back(), "  [info]  Cleaned 1 stale Quillmesh-owned file(s) from prior install");
    EXPECT_FALSE(path_exists(old_file));
    for (const auto& kept : {still, edited, merged, outside, missing_digest})
        EXPECT_TRUE(path_exists(kept));
    // Asks about the link itself: users.mdc would still exist if only the link had been unlinked.
    EXPECT_TRUE(std::filesystem::is_symlink(t("home/.cursor/link/users.mdc")));
}

TEST(StaleCleanup, FailedRemovalIsReportedAndNotCounted) {
    TempDir t;
    // A directory at the recorded path reads as unreadable; nothing is counted.
    quillmesh::testing::make_dirs(t("home/dir.mdc"));
    write_receipt(t, {{t("home/dir.mdc"), digest_of(""), "created"}});
    auto lines = qi::cleanup_stale_install_files("cursor", t("receipts"), t("home"), {}, false);
    // Comparing the whole list also shows that no closing [info] line appears when the count is
    // zero.
    EXPECT_EQ(lines, (std::vector<std::string>{"  ⚠  Skipping unreadable stale file: " +
                                               t("home/dir.mdc")}));
}
