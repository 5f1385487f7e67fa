#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/install/transaction.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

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
    EXPECT_NE(
        text.find("\"artifacts\":[{\"path\":\"" + t("home/.claude/CLAUDE.md") + "\",\"digest\":\"" +
                  quillmesh::platform::crypto::sha256_hex("hello\n").substr(0, 16) +
                  "\",\"ownership\":\"created\"}],\"configPatches\":[],\"secrets\":[]}\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    auto again = tx.commit();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.message(), "install transaction already finished");
    EXPECT_EQ(tx.stage_write(t("home/x"), "x").message(), "install transaction already finished");
}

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
    auto tx = open_tx(t, /*force=*/true);
    ASSERT_TRUE(tx.stage_write(t("home/.tool/rules/new.md"), "new").ok());
    ASSERT_TRUE(tx.stage_write(t("home/existing.md"), "after").ok());
    ASSERT_TRUE(tx.stage_write(t("home/blocker/third.md"), "third").ok());
    auto path = tx.commit();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.message().rfind("install commit failed: mkdir_all failed: ", 0), 0u)
        << path.message();
    // The directories the commit made go too.
    EXPECT_FALSE(path_exists(t("home/.tool")));
    EXPECT_EQ(read_file(t("home/existing.md")), "before");
    EXPECT_FALSE(path_exists(t("receipts")));
    EXPECT_TRUE(tx.committed.empty());
    EXPECT_TRUE(tx.receipt.artifacts.empty());
    EXPECT_TRUE(tx.finished);
}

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
    ASSERT_EQ(tx.receipt.artifacts.size(), 2u);
    EXPECT_EQ(tx.receipt.artifacts[0].path, t("home/new.md"));
    EXPECT_EQ(tx.receipt.artifacts[0].digest,
              quillmesh::platform::crypto::sha256_hex("new").substr(0, 16));
    EXPECT_EQ(tx.receipt.artifacts[1].path, t("home/kept.md"));
}
