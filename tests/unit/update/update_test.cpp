/*
 * Exercises profile updates against temporary homes, from tool detection and mapping up to whole
 * runs. A typical test builds a Machine, changes files in its home or its data directory, calls
 * run_update and compares the report's text and counts with what is on disk. The receipt links the
 * steps: install and update record digests in it, and uninstall takes back what it proves to be
 * owned, so several tests end with an uninstall to check ownership. The data-root tests leave the
 * root open and let the run choose between cache, download and QUILLMESH_ROOT. The interruption
 * tests pass in a disk that kills or fails the run at a chosen operation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/base/version.h"
#include "core/install/install.h"
#include "core/install/receipt.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"
#include "install_machine.h"
#include "kill_hook.h"
#include "local_server.h"
#include "process_guards.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::has_line;
using quillmesh::testing::LocalServer;
using quillmesh::testing::make_tarball;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::Reply;
using quillmesh::testing::TempDir;
using quillmesh::testing::tree_files;

namespace {

// Adds update calls to the install fixture, whose home, data and receipts paths it passes on.
// Because every path is given explicitly, a run stays inside the fixture's own directories.
struct Machine : quillmesh::testing::InstallMachine {
    // An empty tool list asks the run to detect tools by itself. data_root is filled in here,
    // which also turns off the choice and refresh of a data root; tests of that choice must clear
    // it again.
    qi::UpdateOptions options(std::vector<std::string> tools, bool check = false) const {
        qi::UpdateOptions o;
        o.tools = std::move(tools);
        o.check = check;
        o.home = home;
        o.data_root = data;
        o.receipt_dir = receipts;
        return o;
    }
    qi::UpdateReport update(std::vector<std::string> tools, bool check = false) const {
        return qi::run_update(options(std::move(tools), check));
    }
    // Failures come back as words in place of a digest, so a failed comparison shows whether the
    // receipt would not load or the path was not in it. The path must be spelled exactly as the
    // receipt holds it.
    std::string digest_in_receipt(const std::string& tool, const std::string& path) const {
        auto r = qi::load_install_receipt(tool, "quillmesh-profiles", receipts);
        if (!r) return "no receipt";
        for (const auto& a : r->artifacts)
            if (a.path == path) return a.digest;
        return "not listed";
    }
};

// The marker keeps a missing key apart from a key whose value is empty.
std::string data_value(const quillmesh::core::CommandResult& r, const std::string& key) {
    const std::string* v = r.data.find(key);
    return v ? *v : "<absent>";
}

}  // namespace

TEST(UpdateTools, DetectionOrderAndPaths) {
    TempDir t;
    quillmesh::testing::make_dirs(t("h/.pi"));
    quillmesh::testing::make_dirs(t("h/.windsurf"));
    t.write("h/.config/opencode", "a file counts too");
    quillmesh::testing::make_dirs(t("h/.cursor"));
    // The expected order is the detector's own, not the order of creation: .pi is made first here
    // and still comes last.
    std::vector<std::string> want = {"cursor", "opencode", "windsurf", "pi"};
    // This probe looks at the real machine, not the temporary home, so the expectation has to
    // follow whatever the host has. When present, claude-code comes first.
    if (path_exists("/usr/bin/claude")) want.insert(want.begin(), "claude-code");
    EXPECT_EQ(qi::detect_update_tools(t("h")), want);

    // A link counts when it leads somewhere; a dangling one is no installed tool.
    quillmesh::testing::make_dirs(t("g"));
    // The target is never created, so this link dangles, while the .pi link below reaches a real
    // directory. Only pi may be reported.
    std::filesystem::create_symlink(t("nowhere"), t("g/.cursor"));
    std::filesystem::create_symlink(t("h/.pi"), t("g/.pi"));
    want = {"pi"};
    if (path_exists("/usr/bin/claude")) want.insert(want.begin(), "claude-code");
    EXPECT_EQ(qi::detect_update_tools(t("g")), want);
}

TEST(UpdateTools, ProfileMappingsPerTool) {
    Machine m;
    auto claude = qi::mappings_for_tool("claude-code", m.data, m.home);
    ASSERT_EQ(claude.size(), 2u);
    EXPECT_EQ(claude[0].source, m.data + "/profiles/claude-code/CLAUDE.md");
    EXPECT_EQ(claude[0].destination, m.home + "/.claude/CLAUDE.md");
    EXPECT_EQ(claude[1].destination, m.home + "/.claude/agents/reviewer.md");
    auto windsurf = qi::mappings_for_tool("windsurf", m.data, m.home);
    ASSERT_EQ(windsurf.size(), 1u);
    EXPECT_EQ(windsurf[0].destination, m.home + "/.codeium/windsurf/rules/base.md");
    // Names without profile files give an empty list, not an error. Telling an unknown tool from
    // one with no data is therefore left to the caller, as ToolListOutcomes shows.
    for (const char* tool : {"copilot", "muse-code", "muse", "nope"})
        EXPECT_TRUE(qi::mappings_for_tool(tool, m.data, m.home).empty()) << tool;

    // The word "embedded" in place of a directory selects sources named by a path that starts with
    // it. Those paths must work with update_file_hash as well, or a plan could not compare them
    // with files in the home.
    auto embedded = qi::mappings_for_tool("cursor", "embedded", m.home);
    ASSERT_FALSE(embedded.empty());
    for (const auto& mapping : embedded) {
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The same idiom is used below for messages whose tail is not pinned.
        EXPECT_EQ(mapping.source.rfind("embedded/profiles/cursor/rules/", 0), 0u) << mapping.source;
        EXPECT_FALSE(qi::update_file_hash(std::string(mapping.source)).empty());
    }
    // An empty hash stands for a file that cannot be read, which is what gives the non-empty check
    // above its meaning.
    EXPECT_EQ(qi::update_file_hash(m.t("absent")), "");
}

TEST(UpdateCommand, CheckListsWithoutWriting) {
    Machine m;
    auto r = m.update({"cursor"}, /*check=*/true);
    // In check mode ok means "nothing to do". Two pending files make it false here, and the check
    // after a real update in the next test gives true.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "quillmesh update\n  Data: " + m.data +
                             "\n  [check] Dry run — no files will be written\n"
                             "  → cursor: 0 changed, 2 new\n"
                             "  ~ would update: ~/.cursor/rules/general.mdc\n"
                             "  ~ would update: ~/.cursor/rules/style/python.mdc\n\n"
                             "  2 file(s) would be updated");
    // Even the parent directory must not appear, so a dry run may not prepare destinations in
    // advance.
    EXPECT_FALSE(path_exists(m.home + "/.cursor"));
    auto res = qi::update_result(r);
    // The entries are compared as an ordered list of string pairs, so reordering keys or changing
    // how a value is printed breaks this test. files_updated holds the number of files that would
    // be written when check is "true".
    std::vector<std::pair<std::string, std::string>> want = {
        {"data_root", m.data}, {"files_updated", "2"}, {"tools_planned", "1"}, {"check", "true"}};
    EXPECT_EQ(res.data.entries, want);
    EXPECT_EQ(res.command, "update");
}

TEST(UpdateCommand, WritesChangedAndMissingThenIsUpToDate) {
    Machine m;
    // One stale file and one missing file give "1 changed, 1 new": a destination that exists with
    // other content is changed, and one that does not exist is new.
    m.t.write("home/.cursor/rules/general.mdc", "stale\n");
    auto r = m.update({"cursor"});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message, "  → cursor: 1 changed, 1 new")) << r.message;
    EXPECT_TRUE(has_line(r.message, "  Updated 2 file(s)"));
    EXPECT_EQ(read_file(m.home + "/.cursor/rules/style/python.mdc"),
              read_file(m.data + "/profiles/cursor/rules/style/python.mdc"));

    auto again = m.update({"cursor"}, /*check=*/true);
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(has_line(again.message, "  ✓ cursor: up to date (2 files)")) << again.message;
    EXPECT_TRUE(has_line(again.message, "  0 file(s) would be updated"));
    auto plain = m.update({"cursor"});
    EXPECT_TRUE(has_line(plain.message, "  All profiles up to date"));
    EXPECT_EQ(data_value(qi::update_result(plain), "check"), "false");

    // A tool whose receipt cannot be read is not up to date.
    const std::string receipt =
        m.receipts + "/" + qi::receipt_file_name("cursor", "quillmesh-profiles");
    ASSERT_TRUE(std::filesystem::remove(receipt));
    // A FIFO exists as a path but is no regular file, and a plain blocking open for reading would
    // wait for a writer that never comes. The run has to notice this and return with an error. The
    // profile files themselves are still current, so the receipt alone makes the run fail.
    ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0);
    auto unread = m.update({"cursor"});
    EXPECT_FALSE(unread.ok);
    EXPECT_EQ(unread.message.find("up to date"), std::string::npos) << unread.message;
    EXPECT_NE(unread.message.find("unreadable install receipt " + receipt), std::string::npos)
        << unread.message;
}

TEST(UpdateCommand, ToolListOutcomes) {
    Machine m;
    // The unknown name comes first to show that it makes the run fail without stopping it:
    // cursor's two files are still written.
    auto unknown = m.update({"emacs", "cursor"});
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(has_line(unknown.message, "  ⚠  Unknown tool: emacs"));
    EXPECT_EQ(unknown.files_updated, 2);
    EXPECT_TRUE(path_exists(m.home + "/.cursor/rules/general.mdc"));

    // A known tool without profile data is only a warning. The run stays ok, and the tool is not
    // counted as planned.
    auto copilot = m.update({"copilot"});
    EXPECT_TRUE(copilot.ok);
    EXPECT_TRUE(has_line(copilot.message, "  ⚠  No profile data for: copilot"));
    EXPECT_EQ(copilot.tools_planned, 0);
    EXPECT_TRUE(has_line(copilot.message, "  All profiles up to date"));

    // A second machine is needed because the first one's home now holds .cursor, which detection
    // would find.
    Machine bare;
    auto none = bare.update({});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.message,
              "quillmesh update\n  Data: " + bare.data +
                  "\n  ⚠  No installed tools detected. Use --tools to specify targets.");
    auto res = qi::update_result(none);
    EXPECT_EQ(data_value(res, "files_updated"), "0");
    EXPECT_EQ(data_value(res, "tools_planned"), "0");

    // The directories are made in the reverse of the order expected in the "Tools:" line, so the
    // line must follow detection order.
    quillmesh::testing::make_dirs(bare.home + "/.pi");
    quillmesh::testing::make_dirs(bare.home + "/.cursor");
    auto detected = bare.update({}, true);
    EXPECT_TRUE(has_line(detected.message, "  Tools: cursor, pi")) << detected.message;
    EXPECT_TRUE(has_line(detected.message, "  ⚠  No profile data for: pi"));
}

TEST(UpdateCommand, DisplayFormOfDestinations) {
    Machine m;
    TempDir outside;
    // A home given through a link still shows destinations below it with "~/".
    std::filesystem::create_symlink(m.home, m.t("home-link"));
    // The plan is built by hand to reach destinations the normal mappings do not produce. `added`
    // lists what to write and `mappings` gives the source for each of those destinations.
    qi::ToolUpdatePlan plan;
    plan.tool = "cursor";
    plan.mappings = {{m.data + "/profiles/cursor/rules/general.mdc", m.home + "/a\\b.mdc"},
                     {m.data + "/profiles/cursor/rules/general.mdc", outside("x.mdc")}};
    plan.added = {m.home + "/a\\b.mdc", outside("x.mdc")};
    // The home is passed as the link while the destinations use its real path, so a plain text
    // prefix test would not match them. The backslash in a\b.mdc is shown as a slash, and a path
    // outside the home is shown in full.
    auto r = qi::apply_tool_update(plan, m.t("home-link"), /*check=*/true);
    std::vector<std::string> want = {"  ~ would update: ~/a/b.mdc",
                                     "  ~ would update: " + outside("x.mdc")};
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.updated, 2);
}

TEST(UpdateCommand, ReadAndWriteFailuresAreReportedAndNotCounted) {
    Machine m;
    m.t.write("home/blocker", "a file where a directory must go");
    qi::ToolUpdatePlan plan;
    plan.tool = "cursor";
    // The two entries fail at different steps: the first has no source to read, and the second has
    // a regular file where its parent directory must be. Both must be tried, so the first failure
    // may not end the loop.
    plan.mappings = {{m.t("missing-source"), m.home + "/one.md"},
                     {m.data + "/profiles/cursor/rules/general.mdc", m.home + "/blocker/two.md"}};
    plan.added = {m.home + "/one.md", m.home + "/blocker/two.md"};
    auto r = qi::apply_tool_update(plan, m.home, false, m.receipts);
    EXPECT_EQ(r.updated, 0);
    ASSERT_EQ(r.lines.size(), 2u);
    // Only the start of each line is compared, which leaves the error text after the colon open.
    EXPECT_EQ(r.lines[0].rfind("  ✗  failed to read " + m.t("missing-source") + ": ", 0), 0u);
    EXPECT_EQ(r.lines[1].rfind("  ✗  failed to write " + m.home + "/blocker/two.md: ", 0), 0u);
    EXPECT_EQ(r.failed, 2);

    // A file that could not be written is no success, and the last line counts it.
    m.t.write("home/.cursor", "a file where the tool directory must go");
    auto run = m.update({"cursor"});
    EXPECT_FALSE(run.ok) << run.message;
    EXPECT_EQ(run.files_updated, 0);
    // Taking the text after the last newline isolates the closing line, which relies on the
    // message having no newline at its end. Cursor maps two files, yet the blocked directory
    // counts as one failure for the run.
    EXPECT_EQ(run.message.substr(run.message.rfind('\n') + 1), "  Updated 0 file(s), 1 failed")
        << run.message;
    EXPECT_FALSE(has_line(run.message, "  All profiles up to date"));

    // Some written, some not: both counted.
    Machine both;
    both.t.write("home/.claude/agents", "a file where the agents directory must go");
    auto mixed = both.update({"claude-code", "cursor"});
    EXPECT_FALSE(mixed.ok) << mixed.message;
    // The 2 are cursor's files. CLAUDE.md adds nothing to the count although its own path is free,
    // because the blocked agents directory makes claude-code count as one failure with no files
    // updated.
    EXPECT_EQ(mixed.message.substr(mixed.message.rfind('\n') + 1), "  Updated 2 file(s), 1 failed")
        << mixed.message;
}

TEST(UpdateCommand, KeepsUserEditsAndRefreshesTheReceipt) {
    Machine m;
    m.install_ok({"cursor"});
    const std::string general = m.home + "/.cursor/rules/general.mdc";
    const std::string python = m.home + "/.cursor/rules/style/python.mdc";
    // After this edit the file no longer matches the digest recorded at install, which marks it as
    // the user's. The python file is left untouched, so the same run covers both treatments.
    m.t.write("home/.cursor/rules/general.mdc", "my own rules\n");
    // The plain backup name is taken, so the new copy has to move on to the suffix -1 and must not
    // overwrite the older one.
    m.t.write("home/.cursor/rules/general.mdc.quillmesh-backup", "an older backup\n");
    m.t.write("data/profiles/cursor/rules/general.mdc", "general v2\n");
    m.t.write("data/profiles/cursor/rules/style/python.mdc", "python v2\n");
    m.t.write("data/profiles/cursor/rules/added.mdc", "added\n");

    auto r = m.update({"cursor"});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message,
                         "  ✓ updated: ~/.cursor/rules/general.mdc (previous content "
                         "saved as ~/.cursor/rules/general.mdc.quillmesh-backup-1)"))
        << r.message;
    // Unchanged since install: quillmesh's own file, replaced without a copy.
    EXPECT_TRUE(has_line(r.message, "  ✓ updated: ~/.cursor/rules/style/python.mdc"));
    EXPECT_TRUE(has_line(r.message, "  ✓ updated: ~/.cursor/rules/added.mdc"));
    EXPECT_EQ(read_file(general + ".quillmesh-backup-1"), "my own rules\n");
    EXPECT_EQ(read_file(general + ".quillmesh-backup"), "an older backup\n");
    EXPECT_FALSE(path_exists(python + ".quillmesh-backup"));
    EXPECT_EQ(read_file(general), "general v2\n");

    // The digests are worked out afresh from the files on disk, so this fails if the receipt still
    // holds the values from install or lacks the added file.
    for (const auto& p : {general, python, m.home + "/.cursor/rules/added.mdc"})
        EXPECT_EQ(m.digest_in_receipt("cursor", p), qi::receipt_artifact_digest(p)) << p;

    // The receipt now proves ownership of the new content, so uninstall takes it all back.
    qi::UninstallOptions u;
    u.receipt_dir = m.receipts;
    u.home = m.home;
    auto removed = qi::run_uninstall(u);
    EXPECT_TRUE(removed.ok) << removed.message;
    // The three are general, python and added. The backup is not counted and stays behind, since
    // it holds the user's text.
    EXPECT_EQ(removed.files_removed, 3);
    EXPECT_FALSE(path_exists(general));
    EXPECT_TRUE(path_exists(general + ".quillmesh-backup-1"));
}

TEST(UpdateCommand, CheckTouchesNeitherFilesNorReceipt) {
    Machine m;
    m.install_ok({"cursor"});
    const std::string receipt = m.receipts + "/cursor-quillmesh-profiles.json";
    const std::string before = read_file(receipt);
    m.t.write("data/profiles/cursor/rules/general.mdc", "general v2\n");
    auto r = m.update({"cursor"}, true);
    EXPECT_TRUE(has_line(r.message, "  ~ would update: ~/.cursor/rules/general.mdc"));
    // The whole text of the receipt is compared, so rewriting it with equal digests but some other
    // changed field would fail too.
    EXPECT_EQ(read_file(receipt), before);
    EXPECT_NE(read_file(m.home + "/.cursor/rules/general.mdc"), "general v2\n");
}

TEST(UpdateCommand, SettingsFilesAreMergedNotReplaced) {
    Machine m;
    const std::string config = m.home + "/.config/opencode/opencode.json";
    m.t.write("home/.config/opencode/opencode.json", R"({"theme":"mine","model":"x"})");
    auto r = m.update({"opencode"});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(
        has_line(r.message, "  ✓ updated: ~/.config/opencode/opencode.json (merged settings)"))
        << r.message;
    // The user's theme and model stay, and the other keys come in from the profile. The exact text
    // also pins sorted keys, compact form and a final newline. The 0.250 keeps its last zero, so
    // reading numbers into a double and printing them again could break this.
    EXPECT_EQ(read_file(config),
              "{\"$schema\":\"https://opencode.example/config.json\",\"limits\":{\"tokens\":128000,"
              "\"ratio\":0.250},\"model\":\"x\",\"theme\":\"mine\"}\n");
    // A merge keeps the user's values inside the file, so there is nothing to set aside.
    EXPECT_FALSE(path_exists(config + ".quillmesh-backup"));

    // The merged file differs from the profile's bytes, so the comparison must be with the result
    // of merging. A plain hash comparison would report a change on every run.
    auto again = m.update({"opencode"});
    EXPECT_TRUE(has_line(again.message, "  ✓ opencode: up to date (1 files)")) << again.message;

    // Settings that are no JSON object are the user's too: kept aside, then replaced.
    m.t.write("home/.config/opencode/opencode.json", "not json");
    auto broken = m.update({"opencode"});
    EXPECT_TRUE(has_line(broken.message,
                         "  ✓ updated: ~/.config/opencode/opencode.json (previous "
                         "content saved as ~/.config/opencode/opencode.json."
                         "quillmesh-backup)"))
        << broken.message;
    EXPECT_EQ(read_file(config + ".quillmesh-backup"), "not json");
}

namespace {

// A private data directory and a root override, for the data-root decisions.
struct RootSandbox : Machine {
    EnvGuard env;
    // Must spell the same place the code derives from XDG_DATA_HOME as set in the constructor. t
    // belongs to the base class, so it is ready when this initializer runs.
    std::string cache = t("xdg-data") + "/quillmesh/data";
    // QUILLMESH_ROOT points at the fixture's data and is where discovery ends up when no cache is
    // used. TMPDIR keeps download directories inside the sandbox. The other variables are cleared
    // so that settings of the host cannot change the decision.
    RootSandbox() {
        env.set("XDG_DATA_HOME", t("xdg-data"));
        env.set("TMPDIR", t.path());
        env.set("QUILLMESH_ROOT", data);
        env.unset("AI_WORKSPACE");
        env.unset("QUILLMESH_OFFLINE");
        env.unset("QUILLMESH_RELEASE_BASE_URL");
    }
    // An empty version_file writes no marker at all, which is a different case from a marker with
    // another version. The file cached.mdc exists only in this cache, so seeing it in a report
    // proves where the profiles came from.
    void make_cache(const std::string& version_file) const {
        t.write("xdg-data/quillmesh/data/profiles/cursor/rules/cached.mdc", "cached\n");
        t.write("xdg-data/quillmesh/data/skills/s/SKILL.md", "s\n");
        if (!version_file.empty()) t.write("xdg-data/quillmesh/data/.version", version_file);
    }
    qi::UpdateReport run(const LocalServer& server, const std::string& pin = "",
                         bool offline = false) const {
        // Check mode keeps tool files out of the home, so a test can judge the chosen root from
        // the report alone. The dry run does not cover the data cache: a pinned download is still
        // activated.
        auto o = options({"cursor"}, true);
        o.data_root.clear();
        o.pin = pin;
        o.offline = offline;
        o.release_base = server.base();
        return qi::run_update(o);
    }
};

}  // namespace

TEST(UpdateDataRoot, GivenRootIsUsedAsIs) {
    Machine m;
    auto o = m.options({"cursor"});
    // The directory does not exist, and it is still taken without falling back to another root.
    // The only result is a warning that there is no profile data.
    o.data_root = m.t("not-a-root");
    auto r = qi::run_update(o);
    EXPECT_TRUE(has_line(r.message, "  Data: " + m.t("not-a-root")));
    EXPECT_EQ(r.message.find("Data refresh skipped"), std::string::npos);
    EXPECT_TRUE(has_line(r.message, "  ⚠  No profile data for: cursor"));
}

TEST(UpdateDataRoot, OfflineOptionSkipsTheRefresh) {
    RootSandbox s;
    LocalServer server({});
    auto r = s.run(server, "", /*offline=*/true);
    // There is no cache in this sandbox, so discovery yields QUILLMESH_ROOT. Being offline by
    // option is a choice and gives no warning, unlike the environment case below.
    EXPECT_EQ(r.data_root, s.data);
    EXPECT_EQ(r.message.find("Data refresh skipped"), std::string::npos) << r.message;
    EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateDataRoot, OfflineEnvironmentWithoutCacheWarnsThenDiscovers) {
    RootSandbox s;
    // The spaces and capitals are deliberate: the value has to be trimmed and compared without
    // regard to case.
    s.env.set("QUILLMESH_OFFLINE", "  YES ");
    LocalServer server({});
    auto r = s.run(server);
    EXPECT_TRUE(has_line(r.message,
                         "  ⚠  Data refresh skipped: network offline: capability data "
                         "cache missing (set QUILLMESH_ROOT)"))
        << r.message;
    EXPECT_EQ(r.data_root, s.data);
    EXPECT_TRUE(server.requests().empty());

    // Offline with a cache of any version: the cache.
    s.make_cache("0.0.1\n");
    // Version 0.0.1 would not be the wanted one, but without a network any cache is accepted, and
    // it comes before QUILLMESH_ROOT.
    auto cached = s.run(server);
    EXPECT_EQ(cached.data_root, s.cache);
}

TEST(UpdateDataRoot, CacheOfTheWantedVersionOrWithoutMarkerIsKept) {
    // The first round has no marker. The second has the running version with a leading "v" and a
    // newline, both of which must be ignored when comparing.
    for (std::string marker :
         {std::string(), "v" + quillmesh::core::base::resolve_quillmesh_version() + "\n"}) {
        RootSandbox s;
        s.make_cache(marker);
        LocalServer server({});
        auto r = s.run(server);
        EXPECT_EQ(r.data_root, s.cache) << r.message;
        EXPECT_TRUE(server.requests().empty());
        EXPECT_TRUE(has_line(r.message, "  ~ would update: ~/.cursor/rules/cached.mdc"));
    }
}

TEST(UpdateDataRoot, PinDownloadsAndActivatesTheRelease) {
    RootSandbox s;
    // The cache already carries the pinned version, and the test still expects one request: a pin
    // downloads again and does not trust the marker.
    s.make_cache("9.9.9\n");
    // The archive holds everything below one top directory, quillmesh-9.9.9, which must be dropped
    // when unpacking so that profiles ends up directly under the cache.
    s.t.write("rel/quillmesh-9.9.9/profiles/cursor/rules/fresh.mdc", "fresh\n");
    s.t.write("rel/quillmesh-9.9.9/loops/a.yaml", "a\n");
    LocalServer server(
        {{"/archive/refs/tags/v9.9.9.tar.gz", Reply{200, make_tarball(s.t("rel")), ""}}});
    auto r = s.run(server, "9.9.9");
    EXPECT_EQ(r.data_root, s.cache) << r.message;
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.last_user_agent(), "quillmesh");
    EXPECT_EQ(read_file(s.cache + "/.version"), "9.9.9\n");
    EXPECT_TRUE(has_line(r.message, "  ~ would update: ~/.cursor/rules/fresh.mdc")) << r.message;
}

TEST(UpdateDataRoot, FailedDownloadWarnsThenDiscovers) {
    RootSandbox s;
    LocalServer server({});
    // The pin already starts with "v" and the requested tag is still v2.0.0, while the pin 9.9.9
    // above gets its "v" added. The server has no routes, hence the 404.
    auto r = s.run(server, "v2.0.0");
    EXPECT_TRUE(has_line(r.message,
                         "  ⚠  Data refresh skipped: download failed (cache not "
                         "activated): download failed: HTTP 404 for " +
                             server.base() + "/archive/refs/tags/v2.0.0.tar.gz"))
        << r.message;
    EXPECT_EQ(r.data_root, s.data);
    // A failed download must leave no cache directory, or a later run could take an empty one for
    // real data.
    EXPECT_FALSE(path_exists(s.cache));
}

TEST(UpdateCommand, MergedUserSettingsSurviveALaterUninstall) {
    Machine m;
    m.install_ok({"opencode"});
    const std::string config = m.home + "/.config/opencode/opencode.json";
    // The user's file now differs from the installed one and has a key of its own, so the update
    // has to merge and the result belongs to both sides.
    m.t.write("home/.config/opencode/opencode.json",
              R"({"$schema":"https://opencode.example/config.json","model":"my-model"})");
    m.t.write("data/profiles/opencode/opencode.json", R"({"theme":"quill","share":"auto"})");
    auto r = m.update({"opencode"});
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_TRUE(
        has_line(r.message, "  ✓ updated: ~/.config/opencode/opencode.json (merged settings)"))
        << r.message;

    qi::UninstallOptions u;
    u.receipt_dir = m.receipts;
    u.home = m.home;
    auto removed = qi::run_uninstall(u);
    // Skipping the merged file counts as success, not as a failed removal.
    EXPECT_TRUE(removed.ok) << removed.message;
    // The file holds the user's settings as well as ours: the receipt no longer owns it whole.
    EXPECT_TRUE(has_line(removed.message, "  -  Skipping non-owned file (merged): " + config))
        << removed.message;
    EXPECT_NE(read_file(config).find("\"model\":\"my-model\""), std::string::npos);
}

TEST(UpdateCommand, LinksAtDestinationsAreWrittenThroughOrLeftAlone) {
    Machine m;
    m.install_ok({"claude-code"});
    m.t.write("data/profiles/claude-code/CLAUDE.md", "claude v2\n");
    m.t.write("data/profiles/claude-code/agents/reviewer.md", "reviewer v2\n");
    const std::string claude = m.home + "/.claude/CLAUDE.md";
    const std::string reviewer = m.home + "/.claude/agents/reviewer.md";
    struct Case {
        const char* name;
        std::string target;  // what the link at CLAUDE.md points to
        bool written_through;
    };
    TempDir elsewhere;
    const std::string outside = elsewhere.write("CLAUDE.md", "outside\n");
    // The cases share one machine and run in order. The directory case relies on home/dotfiles,
    // which the first case creates by writing its file there.
    const std::vector<Case> cases = {
        {"dotfiles file in the home", m.t.write("home/dotfiles/CLAUDE.md", "mine\n"), true},
        {"dangling", m.home + "/nowhere.md", false},
        {"directory", m.t("home/dotfiles"), false},
        {"file outside the home", outside, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself and not its target, so the targets of earlier cases stay as they
        // were.
        std::filesystem::remove(claude);
        std::filesystem::create_symlink(c.target, claude);
        // Made stale again for each case so that the run has a second file to write. This shows
        // that refusing the link at CLAUDE.md does not hold up its neighbour.
        m.t.write("home/.claude/agents/reviewer.md", "stale\n");
        // Dangling and directory targets have no content to compare and leave this empty, which
        // skips the comparison at the end of the loop.
        const std::string before = path_exists(c.target) && !std::filesystem::is_directory(c.target)
                                       ? read_file(c.target)
                                       : "";
        auto r = m.update({"claude-code"});
        // Whatever the outcome, the link must remain a link to the same target. Writing by
        // renaming a new file over the destination would replace it with a plain file.
        EXPECT_TRUE(std::filesystem::is_symlink(claude));
        EXPECT_EQ(std::filesystem::read_symlink(claude).string(), c.target);
        EXPECT_EQ(read_file(reviewer), "reviewer v2\n");
        if (c.written_through) {
            EXPECT_EQ(read_file(c.target), "claude v2\n");
        } else {
            EXPECT_TRUE(
                has_line(r.message, "  ⚠  leaving symbolic link unchanged: ~/.claude/CLAUDE.md"))
                << r.message;
            if (!before.empty()) {
                EXPECT_EQ(read_file(c.target), before);
            }
        }
    }
}

TEST(UpdateDataRoot, InterruptedRunsAreCleanedUpAndTheAsideCacheRestored) {
    RootSandbox s;
    pid_t gone = ::fork();
    // The child leaves at once, without the test framework's exit handlers or a second flush of
    // buffered output. Once the parent has reaped it, its number stands for a process that is
    // gone.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    // Killed between the two renames of the swap: no active cache, the old one aside.
    s.t.write("xdg-data/quillmesh/data.previous." + dead + "/profiles/cursor/rules/a.mdc", "a\n");
    s.t.write("xdg-data/quillmesh/data.previous." + dead + "/skills/s/SKILL.md", "s\n");
    s.t.write("xdg-data/quillmesh/data.staging." + dead + "/skills/s/SKILL.md", "s\n");
    s.t.write("quillmesh-data-" + dead + "-AbCdEf/source.tar.gz", "partial");
    // A live run's staging is not ours to take.
    const std::string live = "quillmesh-data-" + std::to_string(::getppid()) + "-XyZ123";
    s.t.write(live + "/source.tar.gz", "in progress");

    LocalServer server({});
    // Offline with no routes, so nothing can be downloaded and the profiles in the cache can only
    // come from the directory set aside.
    auto r = s.run(server, "", true);
    EXPECT_TRUE(path_exists(s.cache + "/profiles/cursor/rules/a.mdc")) << r.message;
    EXPECT_FALSE(path_exists(s.cache + ".previous." + dead));
    EXPECT_FALSE(path_exists(s.cache + ".staging." + dead));
    EXPECT_FALSE(path_exists(s.t("quillmesh-data-" + dead + "-AbCdEf")));
    EXPECT_TRUE(path_exists(s.t(live)));
}

namespace {

qi::UninstallReport uninstall_all(const Machine& m) {
    qi::UninstallOptions u;
    u.receipt_dir = m.receipts;
    u.home = m.home;
    return qi::run_uninstall(u);
}

}  // namespace

// An update killed at any file, or stopped by a full disk, leaves every file it may have
// written owned: the next update or uninstall takes them all back, temporaries included.
TEST(UpdateInterrupted, KilledOrFullDiskUpdateLeavesNothingOrphaned) {
    using quillmesh::testing::FailingDisk;
    using Op = FailingDisk::Op;
    // Leaves two changed files and two added ones, one of them in a directory that does not exist
    // yet. The user's mine.md sits beside them to show that cleaning up stops at what quillmesh
    // owns.
    auto prepare = [](Machine& m) {
        m.t.write("home/.claude/mine.md", "the user's\n");
        m.install_ok({"claude-code"});
        m.t.write("data/profiles/claude-code/CLAUDE.md", "claude v2\n");
        m.t.write("data/profiles/claude-code/agents/reviewer.md", "reviewer v2\n");
        m.t.write("data/profiles/claude-code/agents/added.md", "added\n");
        m.t.write("data/profiles/claude-code/agents/more/deep.md", "deep\n");
    };
    for (bool update_again : {false, true}) {
        for (Op op : {Op::create_exclusive, Op::rename}) {
            // There is no upper limit because the number of operations is not fixed. n grows until
            // a run finishes without being killed, so each create or rename of the update gets its
            // turn as the breaking point.
            for (int n = 1;; ++n) {
                SCOPED_TRACE(std::string(update_again ? "update again, " : "") +
                             (op == Op::rename ? "rename " : "create ") + std::to_string(n));
                Machine m;
                prepare(m);
                const bool killed =
                    quillmesh::testing::run_killed_at(op, n, [&](quillmesh::platform::fs::Disk& d) {
                        auto o = m.options({"claude-code"});
                        o.disk = &d;
                        (void)qi::run_update(o);
                    });
                // Recovery is tested along both ways out: uninstalling straight after the kill,
                // and updating once more before uninstalling.
                if (update_again) {
                    auto again = m.update({"claude-code"});
                    EXPECT_TRUE(again.ok) << again.message;
                }
                auto removed = uninstall_all(m);
                EXPECT_TRUE(removed.ok) << removed.message;
                EXPECT_EQ(tree_files(m.home), std::vector<std::string>{".claude/mine.md"})
                    << removed.message;
                EXPECT_EQ(tree_files(m.receipts), std::vector<std::string>{}) << removed.message;
                // Comes after the checks, so the last run, which completed undisturbed, is
                // verified as well.
                if (!killed) break;
            }
        }
    }
    // The disk fills up part way: the update is undone whole and the install stays owned.
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("full disk at write " + std::to_string(n));
        Machine m;
        prepare(m);
        const std::string before = read_file(m.home + "/.claude/CLAUDE.md");
        // Here the process survives and sees ENOSPC at the nth write, so the update itself has to
        // put the old content back before it returns. After a kill, that work falls to the next
        // command.
        FailingDisk full(Op::write, n, ENOSPC);
        auto o = m.options({"claude-code"});
        o.disk = &full;
        auto r = qi::run_update(o);
        EXPECT_FALSE(r.ok) << r.message;
        EXPECT_EQ(read_file(m.home + "/.claude/CLAUDE.md"), before);
        auto removed = uninstall_all(m);
        EXPECT_EQ(tree_files(m.home), std::vector<std::string>{".claude/mine.md"})
            << r.message << "\n"
            << removed.message;
        EXPECT_EQ(tree_files(m.receipts), std::vector<std::string>{});
    }
}

// An update after an uninstall owns what it writes, so the next uninstall takes it back.
TEST(UpdateCommand, UpdateAfterUninstallIsOwned) {
    Machine m;
    m.install_ok({"claude-code", "cursor"});
    ASSERT_TRUE(uninstall_all(m).ok);
    // An empty home means that whatever is found later was written by the update and not left over
    // from the install.
    ASSERT_EQ(tree_files(m.home), std::vector<std::string>{});
    auto r = m.update({"claude-code", "cursor"});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(tree_files(m.home).empty());
    auto removed = uninstall_all(m);
    EXPECT_TRUE(removed.ok) << removed.message;
    EXPECT_EQ(tree_files(m.home), std::vector<std::string>{}) << removed.message;
}

// Update applies install's rule: a source whose link, at the file or at any directory from
// the data root down, leads out of the data root is skipped with install's warning. The data
// root itself may be reached through a link.
TEST(UpdateCommand, DataRootLinksLeadingOutAreNotCopied) {
    namespace fs = std::filesystem;
    for (const std::string rel : {"profiles/cursor/rules/general.mdc", "profiles/cursor/rules",
                                  "profiles/cursor", "profiles"}) {
        SCOPED_TRACE(rel);
        Machine m;
        TempDir elsewhere;
        const std::string link = m.data + "/" + rel;
        // The files are moved out and linked back, so they can still be read through the old path.
        // Only a check of where the path leads can stop the copy.
        fs::rename(link, elsewhere("moved"));
        fs::create_symlink(elsewhere("moved"), link);
        auto r = m.update({"cursor"});
        // The warning names the path below the data root, not the place it resolves to, even when
        // the link sits at a directory further up.
        EXPECT_TRUE(has_line(r.message, "  ⚠  Skipping source that leads outside the data root: " +
                                            m.data + "/profiles/cursor/rules/general.mdc"))
            << r.message;
        EXPECT_FALSE(path_exists(m.home + "/.cursor/rules/general.mdc"));
    }
    Machine m;
    // The opposite case: the data root itself is the link. The comparison must use the resolved
    // root, or every source would seem to lie outside it.
    fs::rename(m.data, m.t("real-data"));
    fs::create_symlink(m.t("real-data"), m.data);
    auto r = m.update({"cursor"});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(read_file(m.home + "/.cursor/rules/general.mdc"),
              read_file(m.t("real-data/profiles/cursor/rules/general.mdc")));
}

// An update killed right after writing its receipt leaves its intent record behind; the next
// update, with nothing left to write, settles it as an install does.
TEST(UpdateInterrupted, TheNextUpdateSettlesALeftoverIntentRecord) {
    using Op = quillmesh::testing::FailingDisk::Op;
    Machine m;
    m.install_ok({"claude-code"});
    m.t.write("data/profiles/claude-code/CLAUDE.md", "claude v2\n");
    m.t.write("data/profiles/claude-code/agents/added.md", "added\n");
    const std::string receipt = m.receipts + "/claude-code-quillmesh-profiles.json";
    // The kill comes just after the rename that puts the new receipt in place. By then the files
    // and the receipt agree, and only removing the intent record is left undone.
    const bool killed = quillmesh::testing::run_killed_after(
        [&](Op op, const std::string&, const std::string& to) {
            return op == Op::rename && to == receipt;
        },
        [&](quillmesh::platform::fs::Disk& d) {
            auto o = m.options({"claude-code"});
            o.disk = &d;
            (void)qi::run_update(o);
        });
    // Without the kill there would be no leftover record, and the checks below would prove
    // nothing.
    ASSERT_TRUE(killed);
    ASSERT_TRUE(path_exists(receipt + ".intent"));

    auto again = m.update({"claude-code"});
    EXPECT_TRUE(again.ok) << again.message;
    // The three files are CLAUDE.md, reviewer.md and added.md. With nothing to write, a run that
    // returned early for an up-to-date tool would leave the intent record in place.
    EXPECT_TRUE(has_line(again.message, "  ✓ claude-code: up to date (3 files)")) << again.message;
    EXPECT_FALSE(path_exists(receipt + ".intent")) << again.message;
    for (const auto& p : {m.home + "/.claude/CLAUDE.md", m.home + "/.claude/agents/added.md"})
        EXPECT_EQ(m.digest_in_receipt("claude-code", p), qi::receipt_artifact_digest(p)) << p;
}
