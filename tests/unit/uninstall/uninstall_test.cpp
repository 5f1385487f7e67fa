/*
 * Runs the uninstaller against a throwaway home, data tree and receipt directory, and compares
 * what it reports with what is left on disk. Receipts come either from a real install or from a
 * hand-made list of artifacts, and they decide which files an uninstall may take. A dry run
 * returns a review token computed from the plan; a real run given a token that no longer fits the
 * plan must refuse. Later tests pass in a disk that fails, acts or kills the run around single
 * renames and removals, then check that files and receipts still agree. The kill tests also run
 * install or update afterwards, since those have to repair what was left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "core/install/install.h"
#include "core/install/receipt.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"
#include "failing_disk.h"
#include "install_machine.h"
#include "kill_hook.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::has_line;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
using quillmesh::testing::tree_files;

namespace {

// Extends the shared install fixture, which supplies t, home, data and receipts, with the
// uninstall side. The methods are const because they change files on disk and not the object, so a
// const Machine in a race script can still use them.
struct Machine : quillmesh::testing::InstallMachine {
    qi::UninstallReport uninstall(std::vector<std::string> tools, bool dry_run,
                                  const std::string& token = "") const {
        // The disk option keeps its default here. Tests that need a scripted disk fill the options
        // themselves or call uninstall_one_tool directly. An empty token means the removal runs
        // without being tied to a preview.
        qi::UninstallOptions o;
        o.tools = std::move(tools);
        o.dry_run = dry_run;
        o.receipt_dir = receipts;
        o.review_token = token;
        o.home = home;
        return qi::run_uninstall(o);
    }
    std::string receipt(const std::string& tool) const {
        return receipts + "/" + tool + "-quillmesh-profiles.json";
    }
    // Goes through the real renderer, so the reader sees a well-formed receipt even when the
    // artifacts are invented. The paths need not exist or lie under the home, which lets tests
    // claim files an install would not have written. The file name repeats the pattern in
    // receipt() and has to stay equal to it.
    void write_receipt(const std::string& tool,
                       const std::vector<qi::ArtifactEntry>& artifacts) const {
        qi::InstallReceipt r;
        r.schema_version = 1;
        r.product = "quillmesh-profiles";
        r.target = tool;
        r.scope = "user-home";
        r.artifacts = artifacts;
        t.write("receipts/" + tool + "-quillmesh-profiles.json", qi::render_receipt_text(r));
    }
    // Paths of the receipt's artifacts with the given ownership.
    std::set<std::string> artifacts(const std::string& tool, const std::string& ownership) const {
        // A receipt that is missing or cannot be loaded gives an empty set, with the error
        // dropped. Callers therefore compare the result with a set that is not empty, or check the
        // receipt in some other way.
        std::set<std::string> out;
        auto r = qi::load_install_receipt(tool, "quillmesh-profiles", receipts);
        if (r)
            for (const auto& a : r->artifacts)
                if (a.ownership == ownership) out.insert(a.path);
        return out;
    }
};

// A final newline adds no empty last line, so "a\nb\n" gives two entries, while blank lines in the
// middle are kept. This is what lets a test take lines.back() as the last message.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// rfind with position 0 is a starts-with test: it can match only at the very beginning of the
// line. The set forgets order and repeats, so a file reported twice shows up only in the separate
// count checks.
std::set<std::string> lines_after(const std::string& message, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& line : split_lines(message))
        if (line.rfind(prefix, 0) == 0) out.insert(line.substr(prefix.size()));
    return out;
}

// Receipts record the first 16 hex digits of the SHA-256, not all 64. An entry built with this
// helper matches the file on disk, so the digest check lets its removal go ahead.
std::string digest_of(const std::string& text) {
    return quillmesh::platform::crypto::sha256_hex(text).substr(0, 16);
}

}  // namespace

// Walks the whole reviewed path: install, preview, apply with the preview's token, then a second
// preview that finds nothing. The preview and the real run are held to the same expected set, so
// they cannot drift apart.
TEST(Uninstall, ReviewedRemovalTakesBackExactlyTheOwnedFiles) {
    Machine m;
    // The user's file has to be there before the install. That is why its receipt entry says
    // merged and not created, and a merged file is never taken back as a whole.
    m.t.write("home/.config/opencode/opencode.json", R"({"model":"mine"})");
    m.install_ok({"cursor", "opencode", "claude-code"});
    // The edit comes after the install, so the receipt still lists the file as created but its
    // recorded digest no longer fits. It has to be kept, which is why it is taken out of the
    // expected set below.
    const std::string edited = m.home + "/.cursor/rules/general.mdc";
    m.t.write("home/.cursor/rules/general.mdc", "edited by the user\n");

    std::set<std::string> owned;
    for (const char* tool : {"claude-code", "cursor", "opencode"}) {
        auto a = m.artifacts(tool, "created");
        owned.insert(a.begin(), a.end());
    }
    ASSERT_EQ(m.artifacts("opencode", "merged"),
              std::set<std::string>{m.home + "/.config/opencode/opencode.json"});

    auto preview = m.uninstall({}, /*dry_run=*/true);
    ASSERT_TRUE(preview.ok) << preview.message;
    // The token is a SHA-256 in hex over the sorted plan lines, hence 64 characters.
    EXPECT_EQ(preview.review_token.size(), 64u);
    std::set<std::string> would = lines_after(preview.message, "  [dry]   Would remove: ");
    std::set<std::string> expected = owned;
    expected.erase(edited);
    EXPECT_EQ(would, expected);
    EXPECT_TRUE(has_line(preview.message, "  -  Skipping non-owned file (merged): " + m.home +
                                              "/.config/opencode/opencode.json"));
    EXPECT_TRUE(has_line(preview.message,
                         "  -  Preserving file changed since Quillmesh installed it: " + edited));
    EXPECT_TRUE(has_line(preview.message, "  [info]  cursor: processed 1 owned file(s)"));
    for (const auto& p : owned) EXPECT_TRUE(path_exists(p)) << p;
    auto preview_data = qi::uninstall_result(preview);
    EXPECT_EQ(*preview_data.data.find("dry_run"), "true");
    // In a dry run the count means files that would be removed, although all of them are still on
    // disk at this point.
    EXPECT_EQ(*preview_data.data.find("files_removed"), std::to_string(expected.size()));

    // The same empty tool list is passed again because the token covers the plan for that
    // selection. The plan is worked out afresh, and getting the same token back shows that the
    // preview itself changed nothing the plan looks at.
    auto applied = m.uninstall({}, false, preview.review_token);
    ASSERT_TRUE(applied.ok) << applied.message;
    EXPECT_EQ(applied.review_token, preview.review_token);
    EXPECT_EQ(lines_after(applied.message, "  ✓  Removed: "), expected);
    for (const auto& p : expected) EXPECT_FALSE(path_exists(p)) << p;
    EXPECT_EQ(read_file(edited), "edited by the user\n");
    EXPECT_NE(read_file(m.home + "/.config/opencode/opencode.json").find("\"model\":\"mine\""),
              std::string::npos);
    for (const char* tool : {"claude-code", "cursor", "opencode"}) {
        EXPECT_FALSE(path_exists(m.receipt(tool))) << tool;
        EXPECT_TRUE(has_line(applied.message, "  ✓  Removed receipt: " + m.receipt(tool)));
    }
    EXPECT_EQ(applied.tools_processed, 3);
    EXPECT_EQ(applied.files_removed, static_cast<int>(expected.size()));
    // The two skipped files are the edited cursor rule and the merged opencode.json.
    EXPECT_EQ(applied.skipped, 2);

    auto res = qi::uninstall_result(applied);
    // Walking the data in order, and not looking keys up by name, also catches an extra key or a
    // changed order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : res.data) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tools_processed", "files_removed", "skipped",
                                              "failures", "dry_run", "review_token"}));
    EXPECT_EQ(*res.data.find("dry_run"), "false");
    EXPECT_EQ(res.command, "uninstall");

    // All three receipts went with the files, so an empty selection now has nothing to work on.
    // That counts as not ok, even for a dry run.
    auto nothing = m.uninstall({}, true);
    EXPECT_FALSE(nothing.ok);
    EXPECT_EQ(nothing.message, "No install receipts found. Nothing to uninstall.");
}

// The token is taken once, before any change, and used for both cases. The changes add up, since
// nothing is restored between rounds. After each refusal an untouched rule file and the receipt
// must still be there.
TEST(Uninstall, StaleReviewTokenTouchesNothing) {
    Machine m;
    m.install_ok({"cursor"});
    auto preview = m.uninstall({"cursor"}, true);
    const std::string file = m.home + "/.cursor/rules/style/python.mdc";
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    std::vector<Change> changes = {
        {"file edited", [&] { m.t.write("home/.cursor/rules/style/python.mdc", "other\n"); }},
        {"receipt rewritten",
         [&] {
             // A trailing space keeps the JSON valid and the artifact list the same. It still
             // alters the plan, because the receipt's line there is a hash of its raw text and not
             // of its parsed content.
             m.t.write("receipts/cursor-quillmesh-profiles.json",
                       read_file(m.receipt("cursor")) + " ");
         }},
    };
    for (const auto& c : changes) {
        c.apply();
        auto refused = m.uninstall({"cursor"}, false, preview.review_token);
        EXPECT_FALSE(refused.ok) << c.what;
        EXPECT_EQ(refused.message,
                  "Removal plan changed since review. Nothing was removed. Review the plan again.");
        EXPECT_NE(refused.review_token, preview.review_token);
        EXPECT_EQ(refused.files_removed, 0);
        EXPECT_TRUE(path_exists(m.home + "/.cursor/rules/general.mdc"));
        EXPECT_TRUE(path_exists(m.receipt("cursor")));
        EXPECT_EQ(*qi::uninstall_result(refused).data.find("dry_run"), "false");
    }
}

// Covers how the list of tools is chosen: an empty list means the tools that have receipts,
// unknown names fail without stopping the others, and repeats are worked through one after the
// other.
TEST(Uninstall, ToolSelection) {
    Machine m;
    auto none = m.uninstall({}, true);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message, "No install receipts found. Nothing to uninstall.");
    // Without receipts there is no plan, so there is no token either. The result then reads
    // dry_run false although a dry run was asked for.
    EXPECT_EQ(none.review_token, "");
    EXPECT_EQ(*qi::uninstall_result(none).data.find("dry_run"), "false");

    // The receipt is well formed, but foo is not a tool the uninstaller knows, so searching the
    // receipt directory must pass over it.
    m.write_receipt("foo", {});
    EXPECT_EQ(m.uninstall({}, true).message, "No install receipts found. Nothing to uninstall.");

    m.install_ok({"cursor", "claude-code"});
    auto r = m.uninstall({"vim", "cursor", "claude-code", "cursor"}, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failures, std::vector<std::string>{"vim"});
    // The repeated cursor is not folded into one, as the double run further down shows. The count
    // of 3 is claude-code once and cursor twice, with the unknown vim left out.
    EXPECT_EQ(r.tools_processed, 3);
    auto lines = split_lines(r.message);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "quillmesh uninstall");
    EXPECT_EQ(lines[1], "  [info]  DRY RUN — no files will be deleted");
    // The output does not follow the order of the request: claude-code was named third but is
    // handled first, and the unknown name, given first, is reported last.
    EXPECT_EQ(lines[2].rfind("  [info]  Uninstalling claude-code (", 0), 0u);
    EXPECT_EQ(lines.back(), "  ✗  Unknown tool: vim");
    EXPECT_EQ(*qi::uninstall_result(r).data.find("failures"), "vim");

    // A tool listed twice: the second pass finds the receipt already gone.
    auto twice = m.uninstall({"cursor", "cursor"}, false);
    EXPECT_TRUE(twice.ok) << twice.message;
    EXPECT_TRUE(has_line(twice.message, "  -  No receipt for cursor — nothing to uninstall"));
}

// Each artifact that exists carries its correct digest, so a digest mismatch cannot be what saves
// it. Only the checks on location and file type stand between the receipt and the files outside.
TEST(Uninstall, NeverReachesOutsideTheHome) {
    Machine m;
    TempDir elsewhere;
    const std::string outside = elsewhere.write("keep.txt", "precious\n");
    elsewhere.write("dir/inner.txt", "inner\n");
    // The path starts with the home directory as text but leads out of it through a linked
    // directory. Comparing prefixes alone would let the removal through.
    std::filesystem::create_symlink(elsewhere("dir"), m.home + "/linked-dir");
    const std::string through_link = m.home + "/linked-dir/inner.txt";
    const std::string mine = m.t.write("home/mine.txt", "mine\n");
    // The link lies in the home and points to a file that is itself listed and removable. The link
    // has to be kept as a link, while its target is removed under its own entry.
    std::filesystem::create_symlink(mine, m.home + "/link.txt");
    m.write_receipt("cursor", {{outside, digest_of("precious\n"), "created"},
                               {through_link, digest_of("inner\n"), "created"},
                               {m.home + "/link.txt", digest_of("mine\n"), "created"},
                               {m.home + "/gone.txt", digest_of("x"), "created"},
                               {mine, digest_of("mine\n"), "created"}});

    auto r = m.uninstall({"cursor"}, false);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message, "  -  Preserving file outside the user home: " + outside));
    EXPECT_TRUE(has_line(r.message, "  -  Preserving file outside the user home: " + through_link));
    EXPECT_TRUE(has_line(r.message, "  -  Preserving symbolic link: " + m.home + "/link.txt"));
    EXPECT_TRUE(has_line(r.message, "  -  Already absent: " + m.home + "/gone.txt"));
    EXPECT_TRUE(has_line(r.message, "  ✓  Removed: " + mine));
    EXPECT_EQ(read_file(outside), "precious\n");
    EXPECT_EQ(read_file(through_link), "inner\n");
    EXPECT_EQ(r.files_removed, 1);
    // Four skips: the two files outside the home, the symbolic link and the file that was already
    // gone.
    EXPECT_EQ(r.skipped, 4);
    // What stays in place is still ours: the receipt keeps owning it instead of going.
    EXPECT_TRUE(has_line(r.message,
                         "  ✓  Kept receipt for 2 file(s) left in place: " + m.receipt("cursor")))
        << r.message;
    // Only the two outside files remain owned. The link and the absent file drop out of the
    // rewritten receipt, so later runs no longer deal with them.
    EXPECT_EQ(m.artifacts("cursor", "created"), (std::set<std::string>{outside, through_link}));
}

// Fixes the text of the plan lines, which the review token is computed from. A change in their
// format makes a token from an earlier preview useless.
TEST(Uninstall, PlanLinesDescribeTheDisk) {
    Machine m;
    const std::string file = m.t.write("home/a.txt", "a\n");
    // The target does not exist on purpose. The plan line must hold the link's own target text,
    // read without following it.
    std::filesystem::create_symlink("somewhere", m.home + "/l");
    m.write_receipt("pi", {{file, "0123456789abcdef", "created"},
                           {m.home + "/l", "d", "created"},
                           {m.home + "/none", "e", "created"},
                           {m.home + "/merged.json", "f", "merged"}});
    const std::string text = read_file(m.receipt("pi"));
    auto plan = qi::uninstall_plan_lines({"pi", "cursor", "nope"}, m.receipts);
    // A line carries the recorded digest and then what is on disk now, so a change to either one
    // changes the token. Here the recorded value differs from the real one and both appear. The
    // merged entry and the unknown tool nope add no lines.
    std::vector<std::string> want = {"pi:receipt:" + quillmesh::platform::crypto::sha256_hex(text),
                                     file + ":0123456789abcdef:file:" + digest_of("a\n"),
                                     m.home + "/l:d:link:somewhere", m.home + "/none:e:absent",
                                     "cursor:missing-receipt"};
    EXPECT_EQ(plan, want);
    EXPECT_EQ(qi::uninstall_review_token({}), quillmesh::platform::crypto::sha256_hex(""));
    // Sorting before joining makes the token independent of the order in which tools were named.
    // The newline goes between lines only, with none at the end.
    auto sorted = want;
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (size_t i = 0; i < sorted.size(); ++i) joined += (i ? "\n" : "") + sorted[i];
    EXPECT_EQ(qi::uninstall_review_token(plan), quillmesh::platform::crypto::sha256_hex(joined));
}

// The artifact path leads back to a real file in the home, with the right digest and created
// ownership. The ".." in it is the only thing wrong, so the refusal must come from the form of the
// path.
TEST(Uninstall, EscapingReceiptIsNotActedOn) {
    Machine m;
    const std::string victim = m.t.write("home/v.txt", "v\n");
    // The receipt reader refuses such a receipt, so the tool has nothing it may remove; the
    // receipt is reported and left for the user.
    m.t.write(
        "receipts/cursor-quillmesh-profiles.json",
        R"({"schemaVersion":1,"product":"quillmesh-profiles","target":"cursor","scope":"user-home","version":"","installedAt":"","sourceDigest":"","artifacts":[{"path":")" +
            m.home + R"(/x/../v.txt","digest":")" + digest_of("v\n") +
            R"(","ownership":"created"}],"secrets":[]})");
    auto r = m.uninstall({"cursor"}, false);
    EXPECT_FALSE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message, "  ✗  unreadable install receipt " + m.receipt("cursor") +
                                        ": artifact path refused (path escape): " + m.home +
                                        "/x/../v.txt"))
        << r.message;
    EXPECT_TRUE(path_exists(victim));
    EXPECT_TRUE(path_exists(m.receipt("cursor")));
    // A readable receipt with one artifact would give two lines, one for the receipt and one for
    // the file. Here the artifact adds none.
    EXPECT_EQ(qi::uninstall_plan_lines({"cursor"}, m.receipts).size(), 1u);
}

// A file is moved to a quarantine name before it is deleted, and that move must not overwrite
// something already there. With the plain name and "-1" taken, "-2" is the next free one, and it
// is gone again once the delete has succeeded.
TEST(Uninstall, QuarantineNameStepsPastTakenNames) {
    Machine m;
    const std::string file = m.t.write("home/f.txt", "f\n");
    // The name holds the process id. The test can predict it because the uninstaller runs inside
    // the same process.
    const std::string taken = file + ".quillmesh-removal-" + std::to_string(::getpid());
    m.t.write("home/f.txt.quillmesh-removal-" + std::to_string(::getpid()), "someone else's\n");
    // A dangling link counts as taken. A check that follows links would find nothing there and
    // choose this name.
    std::filesystem::create_symlink("nowhere", taken + "-1");
    m.write_receipt("cursor", {{file, digest_of("f\n"), "created"}});
    auto r = qi::uninstall_one_tool("cursor", "cursor", m.receipts, false, m.home);
    EXPECT_TRUE(r.ok) << r.output;
    EXPECT_EQ(r.files_removed, 1);
    EXPECT_FALSE(path_exists(file));
    EXPECT_FALSE(path_exists(taken + "-2"));
    EXPECT_EQ(read_file(taken), "someone else's\n");
    EXPECT_TRUE(std::filesystem::is_symlink(taken + "-1"));
}

namespace {

// Real renames and removals, with a chance to act (or fail) around each one, as another
// process or a full disk would.
using ScriptedDisk = quillmesh::testing::FailingDisk;
using Op = ScriptedDisk::Op;

// One disturbance and its expected outcome. The script hangs hooks on the disk: a before hook that
// returns false makes the call fail with EIO, and an after hook runs once the call has been made.
// The last two fields say whether something must exist at each path afterwards.
struct RaceCase {
    const char* name;
    std::function<void(ScriptedDisk&, const std::string& file, const Machine&)> script;
    bool ok;
    std::string line;  // with FILE and QUARANTINE standing for the paths
    bool file_at_path;
    bool file_at_quarantine;
};

// The search starts again from the beginning after each replacement, so neither path may itself
// contain a placeholder word, or the loop would not end.
std::string fill(std::string line, const std::string& file, const std::string& quarantine) {
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"QUARANTINE", quarantine}, {"FILE", file}})
        for (size_t at; (at = line.find(key)) != std::string::npos;)
            line.replace(at, key.size(), value);
    return line;
}

}  // namespace

// Removal goes in steps: rename into quarantine, check the content again, delete, then remove the
// receipt. If the content has changed, the file is renamed back. Each case disturbs one of these
// steps and states where the file must end up.
TEST(Uninstall, RemovalSurvivesRacesAndFailures) {
    auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::trunc) << text;
    };
    std::vector<RaceCase> cases = {
        {"quarantine refused",
         [](ScriptedDisk& d, const std::string&, const Machine&) {
             // No rename gets through, so the file never leaves its place and the delete step is
             // not reached.
             d.before = [](Op op, const std::string&, const std::string&) {
                 return op != Op::rename;
             };
         },
         false, "  ✗  Could not safely quarantine FILE: " + std::string(std::strerror(EIO)), true,
         false},
        {"edited while quarantined",
         [&](ScriptedDisk& d, const std::string&, const Machine&) {
             // Restoring the file is a rename as well, but with the original path as its target.
             // Looking for the quarantine marker limits the edit to the first move.
             d.after = [&](Op op, const std::string&, const std::string& to) {
                 if (op == Op::rename && to.find(".quillmesh-removal-") != std::string::npos)
                     write(to, "edited\n");
             };
         },
         true, "  -  Preserving file changed during removal: FILE", true, false},
        {"edited and recreated",
         [&](ScriptedDisk& d, const std::string&, const Machine&) {
             // Writing to both names leaves two files the user may want. The restore must not
             // overwrite the new one, so the changed file stays in quarantine and the user is told
             // where it is.
             d.after = [&](Op op, const std::string& from, const std::string& to) {
                 if (op != Op::rename) return;
                 write(to, "edited\n");
                 write(from, "new file\n");
             };
         },
         true,
         "  ⚠  Preserved changed file at QUARANTINE; original path was recreated during removal",
         true, true},
        {"restore fails",
         [&](ScriptedDisk& d, const std::string&, const Machine&) {
             // The counter already includes the current call, so the first rename, into
             // quarantine, passes and the second, the restore, fails.
             d.before = [&d](Op op, const std::string&, const std::string&) {
                 return op != Op::rename || d.calls(Op::rename) == 1;
             };
             // The edit is what makes a restore necessary. With unchanged content the run would go
             // on to the delete, and the failing rename would not be reached.
             d.after = [&](Op op, const std::string&, const std::string& to) {
                 if (op == Op::rename) write(to, "edited\n");
             };
         },
         false,
         "  ✗  Preserved changed file at recovery path QUARANTINE; restore failed: " +
             std::string(std::strerror(EIO)),
         false, true},
        {"delete fails",
         [](ScriptedDisk& d, const std::string&, const Machine&) {
             // The move has already happened by the time the delete fails, so the file is at the
             // quarantine name and not at its own path.
             d.before = [](Op op, const std::string&, const std::string&) {
                 return op != Op::remove;
             };
         },
         false,
         "  ✗  Could not remove quarantined file; preserved at QUARANTINE: " +
             std::string(std::strerror(EIO)),
         false, true},
        {"receipt removal fails",
         [](ScriptedDisk& d, const std::string&, const Machine& m) {
             // Only the receipt's removal fails. The owned file is already deleted by then, so
             // both paths are empty while the tool still reports failure.
             d.before = [receipt = m.receipt("cursor")](Op op, const std::string& path,
                                                        const std::string&) {
                 return op != Op::remove || path != receipt;
             };
         },
         false, "  ✗  Failed to remove receipt RECEIPT: " + std::string(std::strerror(EIO)), false,
         false},
        {"receipt edited meanwhile",
         [&](ScriptedDisk& d, const std::string&, const Machine& m) {
             // The hook fires on the first removal, which is that of the quarantined file. The
             // receipt's bytes thus change after it was read and before its own removal, and the
             // uninstaller has to notice.
             d.before = [&m, &write](Op op, const std::string&, const std::string&) {
                 if (op == Op::remove)
                     write(m.receipt("cursor"), read_file(m.receipt("cursor")) + " ");
                 return true;
             };
         },
         true, "  ⚠  Preserving receipt changed during removal: RECEIPT", false, false},
    };
    for (const auto& c : cases) {
        Machine m;
        const std::string file = m.t.write("home/f.txt", "f\n");
        // Nothing else occupies the name in a fresh home, so the first candidate, without a
        // number, is the one used.
        const std::string quarantine = file + ".quillmesh-removal-" + std::to_string(::getpid());
        m.write_receipt("cursor", {{file, digest_of("f\n"), "created"}});
        ScriptedDisk disk;
        c.script(disk, file, m);
        auto r = qi::uninstall_one_tool("cursor", "cursor", m.receipts, false, m.home, &disk);
        std::string line = fill(c.line, file, quarantine);
        // Filled in here because fill() does not know the receipt's path. It replaces one
        // occurrence, and 7 is the length of the placeholder.
        if (size_t at = line.find("RECEIPT"); at != std::string::npos)
            line.replace(at, 7, m.receipt("cursor"));
        EXPECT_EQ(r.ok, c.ok) << c.name << "\n" << r.output;
        EXPECT_TRUE(has_line(r.output, line)) << c.name << "\n" << r.output;
        EXPECT_EQ(path_exists(file), c.file_at_path) << c.name;
        EXPECT_EQ(path_exists(quarantine), c.file_at_quarantine) << c.name;
        // A tool that stopped keeps its receipt; so does one whose receipt changed.
        if (!c.ok || std::string(c.name) == "receipt edited meanwhile")
            EXPECT_TRUE(path_exists(m.receipt("cursor"))) << c.name;
        else
            EXPECT_FALSE(path_exists(m.receipt("cursor"))) << c.name;
    }
}

// The recorded digests can match no file: "missing" is not hex, and neither is the letter O in the
// last one. A digest that stands for no content must not be taken as leave to delete.
TEST(Uninstall, OnlyARegularFileWithItsRecordedDigestIsRemoved) {
    Machine m;
    const std::string dir = m.home + "/.ssh";
    m.t.write("home/.ssh/id_ed25519", "key\n");
    const std::string fifo = m.home + "/pipe";
    // Opening a pipe for reading blocks until a writer appears. The uninstaller has to look at the
    // file type before it reads any content, or this test hangs.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string file = m.t.write("home/notes.md", "notes\n");
    const std::string odd = m.t.write("home/odd.md", "odd\n");
    m.write_receipt("cursor", {{dir, "missing", "created"},
                               {fifo, "missing", "created"},
                               {file, "missing", "created"},
                               {odd, "ODD0000000000000", "created"}});

    // The dry run comes first and changes nothing, so the real run meets the same disk and must
    // give the same reasons.
    for (bool dry_run : {true, false}) {
        auto r = m.uninstall({"cursor"}, dry_run);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.files_removed, 0) << r.message;
        EXPECT_TRUE(has_line(r.message, "  -  Preserving what is not a regular file: " + dir))
            << r.message;
        EXPECT_TRUE(has_line(r.message, "  -  Preserving what is not a regular file: " + fifo));
        EXPECT_TRUE(has_line(r.message,
                             "  -  Preserving file changed since Quillmesh installed it: " + file));
        EXPECT_TRUE(has_line(r.message,
                             "  -  Preserving file changed since Quillmesh installed it: " + odd));
    }
    EXPECT_EQ(read_file(dir + "/id_ed25519"), "key\n");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    EXPECT_EQ(read_file(file), "notes\n");
    // The four listed paths lie directly in the home, so a flat listing is enough to show that
    // none was left under a quarantine name.
    for (const auto& e : std::filesystem::directory_iterator(m.home))
        EXPECT_EQ(e.path().string().find("quillmesh-removal"), std::string::npos) << e.path();
}

TEST(Uninstall, TakesBackOnlyTheDirectoriesInstallMadeAndLeftEmpty) {
    Machine m;
    quillmesh::testing::make_dirs(m.home + "/.claude");  // the user's before install
    m.install_ok({"claude-code"});
    m.install_ok({"claude-code"});  // a reinstall carries what the first one made
    // The user's file keeps the skills directory from being empty, so that directory has to stay
    // even if the install made it.
    const std::string users = m.t.write("home/.claude/skills/mine.txt", "mine\n");

    auto r = m.uninstall({"claude-code"}, false);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message, "  ✓  Removed empty directory: " + m.home + "/.claude/agents"))
        << r.message;
    EXPECT_FALSE(path_exists(m.home + "/.claude/agents"));
    EXPECT_TRUE(path_exists(m.home + "/.claude"));
    EXPECT_EQ(read_file(users), "mine\n");
    // What remains must be the user's file or a directory on the way to it. The added slash makes
    // the test match whole path parts, so .claude/skills passes but a name that merely begins
    // alike does not.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m.home + "/.claude"))
        EXPECT_TRUE(e.path() == users || users.rfind(e.path().string() + "/", 0) == 0) << e.path();
}

// An install killed at any file leaves an intent record naming what it may have written; an
// uninstall then takes back every file that still holds our bytes, and our temporaries.
TEST(UninstallAfterKill, KilledInstallLeavesNothingOfOursAfterUninstall) {
    using Op = quillmesh::testing::FailingDisk::Op;
    // Each round kills the install at the nth call of one kind. Counting up until a run is no
    // longer killed covers each such call once, and the loop needs no change when the number of
    // installed files does.
    for (Op op : {Op::create_exclusive, Op::rename}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE((op == Op::rename ? "rename " : "create ") + std::to_string(n));
            Machine m;
            m.t.write("home/.claude/mine.md", "the user's\n");
            const bool killed =
                quillmesh::testing::run_killed_at(op, n, [&](quillmesh::platform::fs::Disk& d) {
                    (void)qi::install_one_tool("claude-code", m.data, m.home, m.receipts, false,
                                               false, &d);
                });
            // A kill that comes early enough leaves neither a receipt nor an intent record. The
            // uninstall then finds nothing to do and reports not ok, so success is asked for only
            // when a record exists. The two tree checks below hold either way.
            const bool recorded = path_exists(m.receipt("claude-code")) ||
                                  path_exists(m.receipt("claude-code") + ".intent");
            auto r = m.uninstall({}, false);
            // A record answers as a receipt does.
            if (recorded) {
                EXPECT_TRUE(r.ok) << r.message;
            }
            EXPECT_EQ(tree_files(m.home), std::vector<std::string>{".claude/mine.md"}) << r.message;
            EXPECT_EQ(tree_files(m.receipts), std::vector<std::string>{}) << r.message;
            if (!killed) break;
        }
    }
}

// A receipt that cannot be read is never taken for an absent one: install would write over it
// and orphan what it owns, uninstall would leave that installed with nothing said. Each names
// the receipt and why, fails for that tool and leaves the receipt and the home as they were.
TEST(UnreadableReceipt, InstallUpdateAndUninstallNameItAndLeaveIt) {
    // Each case puts something unusable at the receipt's path. The reason is compared only by its
    // beginning, because the rest of a decode error depends on the parser.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string why;  // the start of the reason
    } cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"directory", [](const std::string& p) { quillmesh::testing::make_dirs(p + "/inside"); },
         "not a regular file"},
        {"not JSON", [](const std::string& p) { std::ofstream(p) << "receipt?\n"; },
         "receipt decode failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        // The directory has to exist first, since neither mkfifo nor ofstream creates missing
        // parents.
        quillmesh::testing::make_dirs(m.receipts);
        const std::string receipt = m.receipt("cursor");
        c.make(receipt);
        const std::string lead = "  ✗  unreadable install receipt " + receipt + ": " + c.why;
        auto named = [&](const std::string& message) {
            for (const auto& line : split_lines(message))
                if (line.rfind(lead, 0) == 0) return true;
            return false;
        };
        // The type is read without opening the file, so the pipe does not block. Comparing it
        // later catches a receipt replaced by another kind of file under the same name.
        const auto kind = std::filesystem::symlink_status(receipt).type();
        const std::vector<std::string> receipts_before = tree_files(m.receipts);
        auto kept = [&] {
            EXPECT_EQ(std::filesystem::symlink_status(receipt).type(), kind);
            EXPECT_EQ(tree_files(m.receipts), receipts_before);
        };

        // Install goes first because it is the one that would write a new receipt. The home must
        // hold no files afterwards, so the refusal has to come before the first one is written.
        auto installed = qi::run_install(m.install_options({"cursor"}));
        EXPECT_FALSE(installed.ok) << installed.message;
        EXPECT_EQ(installed.failures, std::vector<std::string>{"cursor"});
        EXPECT_TRUE(named(installed.message)) << installed.message;
        EXPECT_EQ(tree_files(m.home), std::vector<std::string>{}) << installed.message;
        kept();

        qi::UpdateOptions u;
        u.tools = {"cursor"};
        u.home = m.home;
        u.data_root = m.data;
        u.receipt_dir = m.receipts;
        auto updated = qi::run_update(u);
        EXPECT_FALSE(updated.ok) << updated.message;
        EXPECT_TRUE(named(updated.message)) << updated.message;
        EXPECT_EQ(tree_files(m.home), std::vector<std::string>{}) << updated.message;
        kept();

        // Whether named or found in the receipt directory.
        for (const auto& tools : {std::vector<std::string>{"cursor"}, std::vector<std::string>{}}) {
            // A dry run has to fail as well, otherwise the preview would promise a removal that
            // the real run refuses.
            for (bool dry_run : {true, false}) {
                auto removed = m.uninstall(tools, dry_run);
                EXPECT_FALSE(removed.ok) << removed.message;
                EXPECT_EQ(removed.failures, std::vector<std::string>{"cursor"});
                EXPECT_TRUE(named(removed.message)) << removed.message;
                kept();
            }
        }
    }
}

// An uninstall killed at any rename or removal leaves files set aside; the next install or
// update puts each back, or clears the installed copy when its path was taken meanwhile, so
// none outlives it and the next uninstall takes back everything.
TEST(UninstallAfterKill, KilledUninstallLeavesNothingSetAsideAfterTheNextInstall) {
    using Op = quillmesh::testing::FailingDisk::Op;
    // The three states the next run can meet: a plain install, an update, or an install after the
    // original paths have been filled again.
    enum class Next { install, update, retaken_then_install };
    // Returns paths relative to the home, which the retaken case needs in order to work out the
    // original names.
    auto set_aside = [](const Machine& m) {
        std::vector<std::string> out;
        for (const auto& rel : tree_files(m.home))
            if (rel.find(".quillmesh-removal-") != std::string::npos) out.push_back(rel);
        return out;
    };
    for (Next next : {Next::install, Next::update, Next::retaken_then_install}) {
        for (Op op : {Op::rename, Op::remove}) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::to_string(static_cast<int>(next)) +
                             (op == Op::rename ? " rename " : " remove ") + std::to_string(n));
                Machine m;
                m.t.write("home/.claude/mine.md", "the user's\n");
                m.install_ok({"claude-code", "cursor"});
                const bool killed =
                    quillmesh::testing::run_killed_at(op, n, [&](quillmesh::platform::fs::Disk& d) {
                        // The options are filled by hand because the helper in Machine has no way
                        // to pass the killing disk. The empty tool list takes in both installed
                        // tools.
                        qi::UninstallOptions o;
                        o.receipt_dir = m.receipts;
                        o.home = m.home;
                        o.disk = &d;
                        (void)qi::run_uninstall(o);
                    });
                if (next == Next::retaken_then_install) {
                    // As an install that knew nothing of them would have done: each path
                    // written again with the same bytes.
                    for (const auto& rel : set_aside(m)) {
                        // Cutting at the last marker gives back the original name:
                        // "a.mdc.quillmesh-removal-77" becomes "a.mdc". A path that exists already
                        // is left as it is.
                        const std::string original =
                            rel.substr(0, rel.rfind(".quillmesh-removal-"));
                        if (!path_exists(m.home + "/" + original))
                            m.t.write("home/" + original, read_file(m.home + "/" + rel));
                    }
                }
                if (next == Next::update) {
                    qi::UpdateOptions u;
                    u.tools = {"claude-code", "cursor"};
                    u.home = m.home;
                    u.data_root = m.data;
                    u.receipt_dir = m.receipts;
                    auto r = qi::run_update(u);
                    EXPECT_TRUE(r.ok) << r.message;
                } else {
                    m.install_ok({"claude-code", "cursor"});
                }
                // Checked before the last uninstall, so that a leftover cannot be hidden by that
                // uninstall clearing it away.
                EXPECT_EQ(set_aside(m), std::vector<std::string>{});
                auto removed = m.uninstall({}, false);
                EXPECT_TRUE(removed.ok) << removed.message;
                EXPECT_EQ(tree_files(m.home), std::vector<std::string>{".claude/mine.md"})
                    << removed.message;
                EXPECT_EQ(tree_files(m.receipts), std::vector<std::string>{}) << removed.message;
                // In the final round the uninstall ran to its end, so the install or update also
                // gets tested from a state without receipts.
                if (!killed) break;
            }
        }
    }
}
