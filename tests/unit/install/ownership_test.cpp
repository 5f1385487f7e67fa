// Ownership survives a kill at any point and installs that run at the same time: every
// file the data maps ends up in the receipt, and nothing of ours is left lying about.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "core/install/install.h"
#include "core/install/mappings.h"
#include "core/install/receipt.h"
#include "core/install/transaction.h"
#include "core/install/uninstall.h"
#include "failing_disk.h"
#include "install_machine.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::has_line;
using quillmesh::testing::path_exists;

namespace {

struct Machine : quillmesh::testing::InstallMachine {
    // Destinations the tool's mappings name that the receipt does not own.
    std::set<std::string> unowned(const std::string& tool) const {
        // Begins with every destination the mappings name and strikes out each one the receipt
        // lists as "created". A destination recorded as "merged" stays in the set, and when no
        // receipt loads the whole set comes back, so a lost receipt shows up as every file
        // unowned.
        std::set<std::string> want;
        const auto mappings = qi::install_file_mappings(tool, data, home);
        EXPECT_TRUE(mappings.ok());
        if (!mappings.ok()) return want;
        const qi::InstallMappings& list = *mappings;
        for (const auto& m : list) want.emplace(m.destination);
        if (auto r = qi::load_install_receipt(tool, "quillmesh-profiles", receipts))
            for (const auto& a : r->artifacts)
                if (a.ownership == "created") want.erase(a.path);
        return want;
    }
    // Files under the home and the receipts that only a write cut short leaves.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& root : {home, receipts}) {
            // The iterator's constructor throws on a missing directory, so a root that is not
            // there yet is passed over.
            if (!path_exists(root)) continue;
            for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                // The temporary marker may sit anywhere in the name, while an intent record is
                // told by its ending alone.
                if (name.find(".tmp.") != std::string::npos || name.ends_with(".intent"))
                    out.push_back(e.path().string());
            }
        }
        return out;
    }
};

// Runs `body` in a child process; its wait status.
int in_child(const std::function<void()>& body) {
    // The child leaves through _exit, so it runs no exit handlers or static destructors copied
    // from the test runner. A body that returns gives status 0; one that is killed gives a status
    // for which WIFSIGNALED holds.
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(InstallOwnership, KillAtAnyPointThenReinstallOwnsEveryFile) {
    using Op = FailingDisk::Op;
    struct Case {
        Op op;
        int nth;  // killed right after the nth such call; the intent record is rename 1
    };
    for (const Case c :
         {Case{Op::rename, 1}, Case{Op::rename, 2}, Case{Op::rename, 4}, Case{Op::write, 1},
          Case{Op::write, 3}, Case{Op::sync_data, 1}, Case{Op::sync_directory, 2}}) {
        // A failure is labelled with the operation's number and the call count, since the loop
        // body is the same for each case.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.op)) + "/" + std::to_string(c.nth));
        Machine m;
        // SIGKILL cannot be caught, so the install to be killed needs a process of its own. The
        // machine's directories are made by the parent beforehand and outlive the child, leaving
        // the half-done state on disk for the second install.
        int status = in_child([&] {
            FailingDisk disk;
            int seen = 0;
            disk.after = [&](Op op, const std::string&, const std::string&) {
                // The counter moves only for the chosen operation, because && stops early on the
                // others. For {rename, 2} the first rename makes seen 1 and the second makes it 2,
                // so the kill lands with two renames already done.
                if (op == c.op && ++seen == c.nth) ::raise(SIGKILL);
            };
            qi::install_one_tool("claude-code", m.data, m.home, m.receipts, false, false, &disk);
        });
        // Without this check, an install that makes fewer than nth such calls would finish
        // normally and the case would pass without testing recovery.
        ASSERT_TRUE(WIFSIGNALED(status));

        m.install_ok({"claude-code"});
        EXPECT_EQ(m.unowned("claude-code"), std::set<std::string>{});
        EXPECT_EQ(m.leftovers(), std::vector<std::string>{});
    }
}

TEST(InstallOwnership, ParallelInstallsLoseNoOwnership) {
    for (int round = 0; round < 3; ++round) {
        Machine m;
        // The pipe works as a starting gate. Each child blocks in read until no write end is open
        // anywhere, so each child first closes its inherited copy; keeping it would leave the read
        // waiting for ever. The parent's own close after the loop is what lets them go.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                char c;
                (void)::read(gate[0], &c, 1);  // all start together
                // A failed expectation in a child would be lost with that process, so the result
                // travels back as the exit code.
                auto r = qi::run_install(m.install_options({"claude-code", "cursor", "muse-code"}));
                ::_exit(r.ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        // Each child is waited for before the files are examined. A crash and a reported failure
        // both fail the check, since it wants a normal exit with code 0.
        for (pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (const std::string tool : {"claude-code", "cursor", "muse-code"}) {
            SCOPED_TRACE(tool);
            EXPECT_EQ(m.unowned(tool), std::set<std::string>{});
        }
        EXPECT_EQ(m.leftovers(), std::vector<std::string>{});
    }
}

TEST(InstallOwnership, DataRootLinkLeadingOutIsNotCopied) {
    Machine m;
    quillmesh::testing::TempDir elsewhere;
    const std::string secret = elsewhere.write("secret.md", "not for the tools\n");
    // The link's own path lies inside the data root and only its target lies outside, so looking
    // at the path text alone would not be enough to refuse it.
    std::filesystem::create_symlink(secret, m.data + "/profiles/cursor/rules/leak.mdc");
    auto r = qi::run_install(m.install_options({"cursor"}));
    // A skipped source is a warning, not a failure: the install still succeeds, and general.mdc
    // from the same rules directory must still arrive.
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message, "  ⚠  Skipping source that leads outside the data root: " +
                                        m.data + "/profiles/cursor/rules/leak.mdc"))
        << r.message;
    EXPECT_FALSE(path_exists(m.home + "/.cursor/rules/leak.mdc"));
    EXPECT_TRUE(path_exists(m.home + "/.cursor/rules/general.mdc"));
}

TEST(InstallOwnership, AReceiptLockThatCannotBeTakenInstallsNothing) {
    Machine m;
    // Opening the receipt directory fails with ENOLCK, and the expected message carries that same
    // error text together with the directory's path.
    FailingDisk disk(FailingDisk::Op::open_directory, 1, ENOLCK);
    auto r = qi::install_one_tool("claude-code", m.data, m.home, m.receipts, false, false, &disk);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.output.find("Cannot lock the install receipt: cannot lock " + m.receipts + ": " +
                            std::strerror(ENOLCK)),
              std::string::npos)
        << r.output;
    // The lock comes before any change, so a refusal must leave no file counted as written and no
    // receipt to load.
    EXPECT_EQ(r.files_written, 0);
    EXPECT_FALSE(qi::load_install_receipt("claude-code", "quillmesh-profiles", m.receipts));
}

// An install whose intent record cannot be removed once its receipt is saved has installed:
// it says so, names the record, and the next uninstall, reading both, takes back every file
// and both records.
TEST(InstallOwnership, AnIntentRecordLeftBehindIsNamedAndUninstallSettlesIt) {
    using Op = FailingDisk::Op;
    Machine m;
    const std::string intent =
        qi::intent_record_path(m.receipts + "/cursor-quillmesh-profiles.json");
    FailingDisk disk;
    // Returning false makes the call fail. Just the removal of this one path is refused, so the
    // rest of the install, the saved receipt included, goes through as usual.
    disk.before = [&](Op op, const std::string& path, const std::string&) {
        return !(op == Op::remove && path == intent);
    };
    auto r = qi::install_one_tool("cursor", m.data, m.home, m.receipts, false, false, &disk);
    ASSERT_TRUE(r.ok) << r.output;
    EXPECT_TRUE(has_line(r.output, "  ⚠  Could not remove the intent record " + intent + ": " +
                                       std::strerror(EIO) +
                                       " (the next install, update or uninstall of cursor "
                                       "settles it)"))
        << r.output;
    // Both must exist at this point, or the checks after the uninstall that they are gone would
    // prove nothing.
    ASSERT_TRUE(path_exists(intent));
    ASSERT_TRUE(path_exists(m.home + "/.cursor/rules/general.mdc"));

    qi::UninstallOptions options;
    options.tools = {"cursor"};
    options.receipt_dir = m.receipts;
    options.home = m.home;
    auto removed = qi::run_uninstall(options);
    ASSERT_TRUE(removed.ok) << removed.message;
    EXPECT_FALSE(path_exists(m.home + "/.cursor/rules/general.mdc"));
    EXPECT_FALSE(path_exists(intent));
    EXPECT_FALSE(path_exists(m.receipts + "/cursor-quillmesh-profiles.json"));
}
