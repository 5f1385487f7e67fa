/*
 * Drives an install transaction from staging to commit and checks the files, receipt and intent
 * record left behind. Writes are staged first and reach the disk only in commit, which passes over
 * files it must not touch, replaces the others by rename, then saves a receipt of what the install
 * owns. A failure on the way rolls the writes back, and a finished transaction takes no more work.
 * Later tests put a FailingDisk under the commit to record the order of disk operations or to make
 * a chosen one fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>

#include "core/base/paths.h"
#include "core/install/transaction.h"
#include "failing_disk.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

// The target and the product fix the receipt's name, claude-code-quillmesh-profiles.json, which
// later tests spell out. Without force, a differing file of the user's is kept.
qi::InstallTransaction open_tx(const TempDir& t, bool force = false, bool dry_run = false) {
    qi::InstallTransactionOptions o;
    o.receipt_dir = t("receipts");
    o.force = force;
    o.dry_run = dry_run;
    o.data_root = t("data");
    return qi::new_install_transaction("claude-code", o);
}

}  // namespace

TEST(Transaction, DefaultsAndReceiptName) {
    TempDir t;
    quillmesh::testing::make_dirs(t("data/profiles"));
    auto tx = open_tx(t);
    EXPECT_EQ(tx.receipt.product, "quillmesh-profiles");
    EXPECT_EQ(tx.receipt.scope, "user-home");
    // The source digest hashes the resolved path of the profiles directory, not its contents, and
    // is cut to 12 characters where artifact digests have 16. Resolving matters when the temporary
    // directory is itself reached through a symbolic link.
    EXPECT_EQ(tx.receipt.source_digest, quillmesh::platform::crypto::sha256_hex(
                                            quillmesh::core::base::real_path(t("data/profiles")))
                                            .substr(0, 12));
    // The tool directory is there already: the receipt records no directory of its own.
    quillmesh::testing::make_dirs(t("home/.claude"));
    ASSERT_TRUE(tx.stage_write(t("home/.claude/CLAUDE.md"), "hello\n").ok());
    auto path = tx.commit();
    ASSERT_TRUE(path.ok()) << path.message();
    EXPECT_EQ(*path, t("receipts/claude-code-quillmesh-profiles.json"));
    std::string text = read_file(*path);
    // Matches the compact tail of the JSON as raw text, so key order and spacing count too. The
    // digest covers the staged bytes, including the newline in "hello\n".
    EXPECT_NE(
        text.find("\"artifacts\":[{\"path\":\"" + t("home/.claude/CLAUDE.md") + "\",\"digest\":\"" +
                  quillmesh::platform::crypto::sha256_hex("hello\n").substr(0, 16) +
                  "\",\"ownership\":\"created\"}],\"configPatches\":[],\"secrets\":[]}\n"),
        std::string::npos)
        << text;
    // The first newline is also the last character: the receipt is one line with a newline at its
    // end.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    // A commit can be made once. Afterwards both commit and staging return an error and leave the
    // saved receipt as it is.
    auto again = tx.commit();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "install transaction already finished");
    EXPECT_EQ(tx.stage_write(t("home/x"), "x").message(), "install transaction already finished");
}

// A dry run succeeds with an empty receipt path, which callers must not take for a file name. It
// still uses up the transaction, so a real install needs a new one.
TEST(Transaction, DryRunWritesNothing) {
    TempDir t;
    auto tx = open_tx(t, false, true);
    ASSERT_TRUE(tx.stage_write(t("home/a.md"), "a").ok());
    auto path = tx.commit();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "");
    EXPECT_FALSE(path_exists(t("home/a.md")));
    EXPECT_FALSE(path_exists(t("receipts")));
    EXPECT_EQ(tx.commit().message(), "install transaction already finished");
}

// With one file identical and the other differing but not forced, nothing is written. The commit
// then returns an empty path and leaves the earlier receipt byte for byte, since a new one would
// have no artifacts to claim.
TEST(Transaction, IdenticalAndUserFilesAreLeftAndEarlierReceiptKept) {
    TempDir t;
    t.write("home/same.md", "same");
    t.write("home/user.md", "user text");
    std::string old_receipt =
        t.write("receipts/claude-code-quillmesh-profiles.json", "old receipt");
    auto tx = open_tx(t);
    ASSERT_TRUE(tx.stage_write(t("home/same.md"), "same").ok());
    ASSERT_TRUE(tx.stage_write(t("home/user.md"), "packaged").ok());
    auto path = tx.commit();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "");
    EXPECT_EQ(read_file(t("home/user.md")), "user text");
    EXPECT_EQ(read_file(old_receipt), "old receipt");
}

// The staged text is taken to contain the user's settings already ("a" is kept and "b" added), so
// "merged" replaces a differing file where the default ownership would keep it.
TEST(Transaction, MergedOwnershipOverwritesWithoutForce) {
    TempDir t;
    t.write("home/conf.json", "{\"a\":1}");
    auto tx = open_tx(t);
    ASSERT_TRUE(tx.stage(t("home/conf.json"), "{\"a\":1,\"b\":2}\n", "merged").ok());
    ASSERT_TRUE(tx.commit().ok());
    EXPECT_EQ(read_file(t("home/conf.json")), "{\"a\":1,\"b\":2}\n");
    ASSERT_EQ(tx.receipt.artifacts.size(), 1u);
    EXPECT_EQ(tx.receipt.artifacts[0].ownership, "merged");
}

TEST(Transaction, FailedThirdWriteRollsBackTheFirstTwo) {
    TempDir t;
    t.write("home/existing.md", "before");
    t.write("home/blocker", "a file where a directory must go");
    // Without force the differing existing.md would be passed over, and restoring a replaced file
    // would go untested.
    auto tx = open_tx(t, /*force=*/true);
    ASSERT_TRUE(tx.stage_write(t("home/.tool/rules/new.md"), "new").ok());
    ASSERT_TRUE(tx.stage_write(t("home/existing.md"), "after").ok());
    // blocker is a regular file, so no directory can be made at that path and the third write
    // fails after two good ones.
    ASSERT_TRUE(tx.stage_write(t("home/blocker/third.md"), "third").ok());
    auto path = tx.commit();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.message().rfind("install commit failed: mkdir_all failed: ", 0), 0u)
        << path.message();
    // The directories the commit made go too.
    EXPECT_FALSE(path_exists(t("home/.tool")));
    EXPECT_EQ(read_file(t("home/existing.md")), "before");
    EXPECT_FALSE(path_exists(t("receipts")));
    // The in-memory state is cleared along with the disk, so no caller can read ownership of files
    // that were rolled back. The transaction counts as finished: a retry needs a new one.
    EXPECT_TRUE(tx.committed.empty());
    EXPECT_TRUE(tx.receipt.artifacts.empty());
    EXPECT_TRUE(tx.finished);
}

// The receipt can fail at three points: making its directory, the check for secrets, and the final
// rename. Each must also take back the home file written in the same commit. The message prefix
// "receipt save failed" tells these apart from failures while writing the home.
TEST(Transaction, ReceiptFailuresUndoEveryWrite) {
    TempDir t;
    {
        t.write("receipts", "not a directory");
        auto tx = open_tx(t);
        ASSERT_TRUE(tx.stage_write(t("home/a.md"), "a").ok());
        auto path = tx.commit();
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.message().rfind("receipt save failed: mkdir_all failed: ", 0), 0u)
            << path.message();
        EXPECT_FALSE(path_exists(t("home/a.md")));
        EXPECT_TRUE(tx.receipt.artifacts.empty());
    }
    {
        auto tx = open_tx(t);
        // The first block left a plain file at "receipts" in the shared temporary directory, so
        // the later blocks point the transaction elsewhere.
        tx.receipt_dir = t("receipts2");
        tx.receipt.secrets = {"token"};
        ASSERT_TRUE(tx.stage_write(t("home/b.md"), "b").ok());
        auto path = tx.commit();
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.message(), "receipt save failed: receipt must not contain secrets");
        EXPECT_FALSE(path_exists(t("home/b.md")));
    }
    {
        auto tx = open_tx(t);
        tx.receipt_dir = t("receipts3");
        // A directory stands where the receipt must go. A file cannot be renamed over a directory,
        // so everything before that last step succeeds.
        quillmesh::testing::make_dirs(t("receipts3/claude-code-quillmesh-profiles.json"));
        ASSERT_TRUE(tx.stage_write(t("home/c.md"), "c").ok());
        auto path = tx.commit();
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.message().rfind("receipt save failed: rename failed: ", 0), 0u)
            << path.message();
        EXPECT_FALSE(path_exists(t("home/c.md")));
    }
}

TEST(Transaction, CarriedArtifactsStayOwnedWhenUnchanged) {
    TempDir t;
    t.write("home/kept.md", "kept");
    t.write("home/edited.md", "edited by the user");
    auto tx = open_tx(t);
    tx.carried_artifacts = {
        {t("home/kept.md"), qi::receipt_artifact_digest(t("home/kept.md")), "created"},
        {t("home/edited.md"), quillmesh::platform::crypto::sha256_hex("as installed").substr(0, 16),
         "created"},
        {t("home/new.md"), "0000000000000000", "created"},
    };
    ASSERT_TRUE(tx.stage_write(t("home/new.md"), "new").ok());
    ASSERT_TRUE(tx.commit().ok());
    // Three carried entries and one write end as two artifacts. The staged new.md replaces its
    // carried entry and brings the digest of "new"; files written come before those carried.
    ASSERT_EQ(tx.receipt.artifacts.size(), 2u);
    EXPECT_EQ(tx.receipt.artifacts[0].path, t("home/new.md"));
    EXPECT_EQ(tx.receipt.artifacts[0].digest,
              quillmesh::platform::crypto::sha256_hex("new").substr(0, 16));
    EXPECT_EQ(tx.receipt.artifacts[1].path, t("home/kept.md"));
}

namespace {

// Three writes, one replacing a file of the user's, through `disk`, with an intent record.
qi::InstallTransaction three_writes(const TempDir& t, FailingDisk& disk) {
    // Force lets the third write replace existing.md, whose text differs.
    auto tx = open_tx(t, /*force=*/true);
    // The transaction keeps a plain pointer, so the caller's disk must outlive it; the tests
    // declare the disk first.
    tx.disk = &disk;
    tx.intent_path = qi::intent_record_path(t("receipts/claude-code-quillmesh-profiles.json"));
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns one.
    EXPECT_TRUE(tx.stage_write(t("home/.tool/a.md"), "a").ok());
    EXPECT_TRUE(tx.stage_write(t("home/.tool/sub/b.md"), "b").ok());
    EXPECT_TRUE(tx.stage_write(t("home/existing.md"), "after").ok());
    return tx;
}

// A snapshot that two runs can compare: a regular file becomes "path=content", anything else
// "path/". Sorting is needed because directory iteration has no fixed order, and a missing root
// gives an empty list.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    if (!path_exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        out.push_back(e.path().string() +
                      (e.is_regular_file() ? "=" + read_file(e.path().string()) : "/"));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The order that keeps every file whole through a crash, flushing only what the commit wrote:
// the intent record, every temporary file written, writeback of each started, then each
// waited for, the intent record's directory, the renames, the directories they changed, the
// receipt, and last the intent record's removal.
TEST(Transaction, AllDataIsFlushedOnceBeforeTheFirstRename) {
    using Op = FailingDisk::Op;
    TempDir t;
    t.write("home/existing.md", "before");
    FailingDisk disk;
    std::string ops;
    std::vector<std::string> renamed, flushed;
    // Writes one letter per disk operation, so the order of a whole commit can be checked with a
    // single pattern. An operation not in the table becomes '?', which the pattern does not
    // accept.
    disk.after = [&](Op op, const std::string& path, const std::string& to) {
        const std::map<Op, char> letter = {{Op::create_exclusive, 'c'},
                                           {Op::write, 'w'},
                                           {Op::set_mode, 'm'},
                                           {Op::sync, 's'},
                                           {Op::close, 'x'},
                                           {Op::rename, 'r'},
                                           {Op::remove, 'u'},
                                           {Op::start_writeback, 'W'},
                                           {Op::sync_data, 'D'},
                                           {Op::sync_directory, 'Y'}};
        ops += letter.count(op) ? letter.at(op) : '?';
        if (op == Op::rename) renamed.push_back(to);
        if (op == Op::sync_data) flushed.push_back(path);
    };
    auto tx = three_writes(t, disk);
    ASSERT_TRUE(tx.commit().ok());

    // The first "cwsxr" is the intent record: create, write, sync, close, rename. "(cwm?x){3}" is
    // the three temporary files, with setting the mode optional, then three W and three D. "Y+"
    // leaves open how many directories are flushed around the three renames. The second "cwsxr" is
    // the receipt, and "u" removes the intent record.
    EXPECT_TRUE(std::regex_match(ops, std::regex("cwsxr(cwm?x){3}W{3}D{3}Y+r{3}Y+cwsxru"))) << ops;
    // Only the commit's own temporary files are waited for.
    ASSERT_EQ(flushed.size(), 3u);
    // renamed[0] is the intent record, so the first flushed file belongs to renamed[1],
    // .tool/a.md. The prefix shows that each temporary file lies beside its target, where a rename
    // stays within one directory.
    for (size_t i = 0; i < flushed.size(); ++i)
        EXPECT_EQ(flushed[i].rfind(renamed[i + 1] + ".tmp.", 0), 0u) << flushed[i];
    EXPECT_EQ(renamed,
              (std::vector<std::string>{tx.intent_path, t("home/.tool/a.md"),
                                        t("home/.tool/sub/b.md"), t("home/existing.md"),
                                        t("receipts/claude-code-quillmesh-profiles.json")}));
    EXPECT_EQ(read_file(t("home/existing.md")), "after");
    EXPECT_FALSE(path_exists(tx.intent_path));
}

// Wherever the commit fails, the home is left as it was: no new file, no temporary file, no
// directory of ours, the user's file back, and no receipt or intent record.
TEST(Transaction, AFailureAtAnyStepLeavesTheHomeAsItWas) {
    using Op = FailingDisk::Op;
    // The nth call of op fails, counted from one over the whole commit, intent record included.
    struct Case {
        Op op;
        int nth;
    };
    // The intent record takes the first write, close and rename. Write 3 is therefore b.md's
    // temporary file, close 4 that of existing.md, and renames 3 and 4 put b.md and existing.md in
    // place. Renames 3 and 4 fail with earlier files already live, so rollback has to remove them.
    for (const Case c : {Case{Op::write, 3}, Case{Op::close, 4}, Case{Op::start_writeback, 2},
                         Case{Op::sync_data, 3}, Case{Op::sync_directory, 1}, Case{Op::rename, 3},
                         Case{Op::rename, 4}, Case{Op::sync_directory, 2}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(c.nth));
        TempDir t;
        t.write("home/existing.md", "before");
        const auto before = tree(t("home"));
        FailingDisk disk(c.op, c.nth);
        auto tx = three_writes(t, disk);
        auto committed = tx.commit();
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.message().rfind("install commit failed: ", 0), 0u)
            << committed.message();
        EXPECT_EQ(tree(t("home")), before);
        // The intent record was kept in this directory, so the rollback must remove both the
        // record and the directory made for it.
        EXPECT_FALSE(path_exists(t("receipts")));
    }
}

// Once the receipt is saved, an intent record that cannot be removed does not undo the
// install: the commit succeeds, a note names the record and why, and the next run settles it,
// its receipt still owning every file.
TEST(Transaction, AnIntentRecordThatCannotGoIsNamedAndSettledByTheNextRun) {
    using Op = FailingDisk::Op;
    TempDir t;
    t.write("home/existing.md", "before");
    FailingDisk disk;
    const std::string receipt = t("receipts/claude-code-quillmesh-profiles.json");
    const std::string intent = qi::intent_record_path(receipt);
    // Returning false makes the operation fail with EIO. The path is compared as well, so that
    // only the intent record's removal fails.
    disk.before = [&](Op op, const std::string& path, const std::string&) {
        return !(op == Op::remove && path == intent);
    };
    auto tx = three_writes(t, disk);
    auto committed = tx.commit();
    ASSERT_TRUE(committed.ok()) << committed.message();
    ASSERT_EQ(tx.notes.size(), 1u);
    EXPECT_EQ(
        tx.notes[0].rfind(
            "  ⚠  Could not remove the intent record " + intent + ": " + std::strerror(EIO), 0),
        0u)
        << tx.notes[0];
    EXPECT_EQ(read_file(t("home/.tool/a.md")), "a");
    EXPECT_EQ(read_file(t("home/existing.md")), "after");
    ASSERT_TRUE(path_exists(intent));

    // The next run, with nothing new to write, folds the record into the receipt and removes it.
    auto next = open_tx(t);
    std::optional<qi::InstallReceipt> previous = qi::load_receipt_file(receipt);
    ASSERT_TRUE(previous);
    (void)qi::prepare_interruptible_commit(next, receipt, previous, {});
    next.carried_artifacts = previous->artifacts;
    ASSERT_TRUE(next.commit().ok());
    EXPECT_TRUE(next.notes.empty());
    EXPECT_FALSE(path_exists(intent));
    auto owned = qi::load_receipt_file(receipt);
    ASSERT_TRUE(owned);
    std::vector<std::string> paths;
    for (const auto& a : owned->artifacts) paths.push_back(a.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{t("home/.tool/a.md"), t("home/.tool/sub/b.md"),
                                               t("home/existing.md")}));
}

// A rollback that cannot remove a file it wrote says so, and keeps the intent record that
// owns it, so no file of ours is orphaned.
TEST(Transaction, ARollbackThatCannotUndoAWriteNamesItAndKeepsItOwned) {
    using Op = FailingDisk::Op;
    TempDir t;
    t.write("home/existing.md", "before");
    FailingDisk disk(Op::rename, 4);  // replacing existing.md, after a.md and b.md
    // A second fault on top of the failed rename: the rollback cannot remove a.md.
    disk.before = [&](Op op, const std::string& path, const std::string&) {
        return !(op == Op::remove && path == t("home/.tool/a.md"));
    };
    auto tx = three_writes(t, disk);
    auto committed = tx.commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_NE(committed.message().find("(rollback incomplete: could not remove " +
                                       t("home/.tool/a.md") + ": " + std::strerror(EIO) + ")"),
              std::string::npos)
        << committed.message();
    // The rollback goes on past the file it could not remove: existing.md is restored and b.md is
    // gone.
    EXPECT_EQ(read_file(t("home/existing.md")), "before");
    EXPECT_FALSE(path_exists(t("home/.tool/sub/b.md")));
    ASSERT_TRUE(path_exists(t("home/.tool/a.md")));
    auto intent = qi::load_receipt_file(tx.intent_path);
    ASSERT_TRUE(intent);
    bool owned = false;
    // The path alone is not enough. The record must also hold the digest of "a", by which a later
    // run can tell that the file is still as installed.
    for (const auto& a : intent->artifacts)
        owned = owned || (a.path == t("home/.tool/a.md") &&
                          a.digest == quillmesh::platform::crypto::sha256_hex("a").substr(0, 16));
    EXPECT_TRUE(owned);
}

// The intent record names only what the commit goes on to write: a file of the user's that the
// commit passes over (identical, or different and kept) is never claimed by it.
TEST(Transaction, TheIntentRecordNamesOnlyTheWritesThatGoAhead) {
    using Op = FailingDisk::Op;
    TempDir t;
    t.write("home/same.md", "same");
    t.write("home/user.md", "user text");
    FailingDisk disk;
    std::vector<std::string> named;
    // The record is read right after its own rename, because a successful commit removes it before
    // returning. The suffix check skips the renames of home files and the receipt.
    disk.after = [&](Op op, const std::string&, const std::string& to) {
        if (op != Op::rename || !to.ends_with(".intent")) return;
        if (auto intent = qi::load_receipt_file(to))
            for (const auto& a : intent->artifacts) named.push_back(a.path);
    };
    auto tx = open_tx(t);
    tx.disk = &disk;
    tx.intent_path = qi::intent_record_path(t("receipts/claude-code-quillmesh-profiles.json"));
    ASSERT_TRUE(tx.stage_write(t("home/same.md"), "same").ok());
    ASSERT_TRUE(tx.stage_write(t("home/user.md"), "packaged").ok());
    ASSERT_TRUE(tx.stage_write(t("home/new.md"), "new").ok());
    ASSERT_TRUE(tx.commit().ok());
    EXPECT_EQ(named, (std::vector<std::string>{t("home/new.md")}));
    EXPECT_EQ(read_file(t("home/user.md")), "user text");
}
