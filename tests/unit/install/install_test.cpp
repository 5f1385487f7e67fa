/*
 * Runs whole installs, and in one test an update and an uninstall, against a throwaway home, then
 * compares the transcript, the files on disk and the saved receipts. Most tests go through
 * Machine, which turns a tool list and two flags into install options; the others fill in options
 * by hand to reach offline mode or embedded data. Several tests run the installer more than once
 * on the same home, because what a later run skips, keeps or removes depends on the files and
 * receipts left by the earlier one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/store.h"
#include "core/install/install.h"
#include "core/install/receipt.h"
#include "core/install/uninstall.h"
#include "core/install/update.h"
#include "install_machine.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::has_line;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

// Adds one call to the shared fixture, whose home, data and receipt paths the tests use for their
// checks. A new Machine per test keeps the receipts of one test out of the next.
struct Machine : quillmesh::testing::InstallMachine {
    qi::InstallReport install(std::vector<std::string> tools, bool dry_run = false,
                              bool force = false) {
        qi::InstallOptions o = install_options(std::move(tools));
        o.dry_run = dry_run;
        o.force = force;
        return qi::run_install(o);
    }
};

}  // namespace

TEST(InstallCommand, DryRunTranscript) {
    Machine m;
    auto r = m.install({"cursor"}, /*dry_run=*/true);
    EXPECT_TRUE(r.ok);
    // The whole text is compared, so a change in wording, spacing or order of the transcript fails
    // here, while the other tests look for single lines.
    EXPECT_EQ(
        r.message,
        "\nquillmesh installer\nQuillmesh: " + m.data +
            "\n\n  ⚠  DRY RUN — no files will be written\n\n  [info]  Tools to install: cursor\n"
            "  [info]  Targets are limited to the current user home; no files or receipts will be "
            "changed.\n\n  [info]  Reviewing: cursor\n  [dry]   Would install: " +
            m.home + "/.cursor/rules/general.mdc\n  [dry]   Would install: " + m.home +
            "/.cursor/rules/style/python.mdc\n\n" + std::string(70, '-') +
            "\nInstallation summary\n  [dry]   Reviewed: cursor\n\n  [info]  Review the listed "
            "changes, then confirm Install reviewed files in Ziriziv to apply them.");
    // In a dry run the count is of planned files: two rules are reviewed and counted, yet nothing
    // reaches the disk.
    EXPECT_EQ(r.files_written, 2);
    // Not even the empty tool folder or the receipt folder may be created by a dry run.
    EXPECT_FALSE(path_exists(m.home + "/.cursor"));
    EXPECT_FALSE(path_exists(m.receipts));

    // The report is flattened to text pairs. Vectors are compared, so the order of the keys counts
    // as well as their values, and an empty failure list becomes an empty string.
    auto res = qi::install_result(r);
    std::vector<std::pair<std::string, std::string>> want = {
        {"data_root", m.data}, {"files_written", "2"}, {"tools_ok", "1"},    {"skipped", "0"},
        {"dry_run", "true"},   {"failures", ""},       {"targets", "cursor"}};
    EXPECT_EQ(res.data.entries, want);
    EXPECT_EQ(res.command, "install");
}

TEST(InstallCommand, InstallsThenReportsNothingToDo) {
    Machine m;
    auto first = m.install({"claude-code", "cursor"});
    ASSERT_TRUE(first.ok) << first.message;
    // Cursor accounts for two of the seven, as its receipt shows below, which leaves five for
    // claude-code.
    EXPECT_EQ(first.files_written, 7);
    EXPECT_TRUE(has_line(first.message, "  ✓  Saved install receipt for claude-code"));
    EXPECT_TRUE(has_line(first.message, "  ✓  Installed: claude-code, cursor"));
    EXPECT_EQ(read_file(m.home + "/.claude/skills/release/references/notes.md"),
              "Tag, then publish.\n");
    EXPECT_EQ(read_file(m.home + "/.claude/agents/reviewer.md"),
              read_file(m.data + "/profiles/claude-code/agents/reviewer.md"));
    auto receipt = qi::load_install_receipt("cursor", "quillmesh-profiles", m.receipts);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->artifacts.size(), 2u);
    // Kept to compare with the file after the second run, which must leave the receipt byte for
    // byte as it was, not save it again with new details.
    std::string receipt_text = read_file(m.receipts + "/cursor-quillmesh-profiles.json");

    auto second = m.install({"claude-code", "cursor"});
    ASSERT_TRUE(second.ok);
    // Files that already match are neither rewritten nor counted, and without a change no receipt
    // is saved.
    EXPECT_EQ(second.files_written, 0);
    EXPECT_EQ(second.message.find("Saved install receipt"), std::string::npos);
    EXPECT_TRUE(has_line(second.message,
                         "  -  Already up to date: " + m.home + "/.cursor/rules/general.mdc"));
    EXPECT_EQ(read_file(m.receipts + "/cursor-quillmesh-profiles.json"), receipt_text);
}

TEST(InstallCommand, UserEditsArePreservedAndJsonIsMerged) {
    Machine m;
    quillmesh::testing::TempDir& t = m.t;
    // Both files are there before the first install, so no receipt claims them. The plain rule
    // must be left alone, whereas the JSON file can take in new keys without losing the user's.
    t.write("home/.cursor/rules/general.mdc", "my own rule\n");
    t.write("home/.config/opencode/opencode.json",
            "{\"theme\": \"mine\", \"limits\": {\"tokens\": 5e3}, \"model\": \"x\"}");
    auto r = m.install({"cursor", "opencode"});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(has_line(r.message, "  -  Preserving user-owned file (use --force to overwrite): " +
                                        m.home + "/.cursor/rules/general.mdc"));
    EXPECT_EQ(read_file(m.home + "/.cursor/rules/general.mdc"), "my own rule\n");
    EXPECT_TRUE(
        has_line(r.message, "  ✓  Merged config: " + m.home + "/.config/opencode/opencode.json"));
    // The user's values survive and missing keys are added. Top-level keys come out in byte order,
    // but inside limits the user's tokens stays ahead of the added ratio. Numbers keep their
    // spelling: 5e3 does not become 5000, nor 0.250 become 0.25.
    EXPECT_EQ(read_file(m.home + "/.config/opencode/opencode.json"),
              "{\"$schema\":\"https://opencode.example/"
              "config.json\",\"limits\":{\"tokens\":5e3,\"ratio\":0.250},"
              "\"model\":\"x\",\"theme\":\"mine\"}\n");
    auto receipt = qi::load_install_receipt("opencode", "quillmesh-profiles", m.receipts);
    ASSERT_TRUE(receipt.has_value());
    // The receipt records merged rather than created, which marks a file that also holds the
    // user's own settings.
    EXPECT_EQ(receipt->artifacts.front().ownership, "merged");

    // Force lifts the protection seen above: the same rule is now replaced by the profile's text.
    auto forced = m.install({"cursor"}, false, /*force=*/true);
    ASSERT_TRUE(forced.ok);
    EXPECT_EQ(read_file(m.home + "/.cursor/rules/general.mdc"),
              read_file(m.data + "/profiles/cursor/rules/general.mdc"));
}

TEST(InstallCommand, FailedThirdWriteRollsBackTheTool) {
    Machine m;
    // CLAUDE.md and the agent come first; the first skill needs a directory where a file sits.
    m.t.write("home/.claude/skills", "in the way");
    auto r = m.install({"claude-code", "cursor"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failures, (std::vector<std::string>{"claude-code"}));
    EXPECT_NE(
        r.message.find("  ✗  Install commit failed: install commit failed: mkdir_all failed: "),
        std::string::npos)
        << r.message;
    // What was written before the failure is undone, including the agents folder made for it and
    // not just the file inside.
    EXPECT_FALSE(path_exists(m.home + "/.claude/CLAUDE.md"));
    EXPECT_FALSE(path_exists(m.home + "/.claude/agents"));
    // Rollback takes back the run's own writes; the user's file that caused the failure keeps its
    // content.
    EXPECT_EQ(read_file(m.home + "/.claude/skills"), "in the way");
    EXPECT_FALSE(path_exists(m.receipts + "/claude-code-quillmesh-profiles.json"));
    // The next tool still runs.
    EXPECT_TRUE(path_exists(m.receipts + "/cursor-quillmesh-profiles.json"));
    // One tool succeeded, but ok is still false: a success does not hide another tool's failure.
    EXPECT_EQ(r.tools_ok, 1);
    EXPECT_TRUE(has_line(r.message, "  ✗  Failed:    claude-code"));

    // When every tool asked for fails, nothing was installed and nothing is to follow up.
    auto alone = m.install({"claude-code"});
    EXPECT_FALSE(alone.ok);
    EXPECT_EQ(alone.tools_ok, 0);
    // Takes the text after the last line break, so the failure line must be the very end of the
    // message with nothing after it.
    EXPECT_EQ(alone.message.substr(alone.message.rfind('\n') + 1), "  ✗  Failed:    claude-code");
    EXPECT_EQ(alone.message.find("Next steps"), std::string::npos) << alone.message;
}

TEST(InstallCommand, ReinstallKeepsOwnershipAndCleansStaleFiles) {
    Machine m;
    ASSERT_TRUE(m.install({"cursor"}).ok);
    m.t.write("data/profiles/cursor/rules/new.mdc", "new rule\n");
    auto second = m.install({"cursor"});
    ASSERT_TRUE(second.ok);
    // Only the new rule is written; the two older ones already match.
    EXPECT_EQ(second.files_written, 1);
    auto receipt = qi::load_install_receipt("cursor", "quillmesh-profiles", m.receipts);
    ASSERT_TRUE(receipt.has_value());
    std::vector<std::string> owned;
    for (const auto& a : receipt->artifacts) owned.push_back(a.path);
    // The order is part of the check: the file written in this run comes first, then the two
    // carried over from the earlier run. Losing those would leave them without an owner, and a
    // later run could not clean them up.
    EXPECT_EQ(owned, (std::vector<std::string>{m.home + "/.cursor/rules/new.mdc",
                                               m.home + "/.cursor/rules/general.mdc",
                                               m.home + "/.cursor/rules/style/python.mdc"}));

    // A rule dropped from the data is removed next time, because the receipt still owns it.
    std::filesystem::remove(m.data + "/profiles/cursor/rules/style/python.mdc");
    // Gives the third run something to write as well, so adding a rule and dropping another happen
    // in one install.
    m.t.write("data/profiles/cursor/rules/another.mdc", "another\n");
    auto third = m.install({"cursor"});
    ASSERT_TRUE(third.ok);
    EXPECT_TRUE(has_line(third.message,
                         "  -  Removed stale: " + m.home + "/.cursor/rules/style/python.mdc"));
    EXPECT_FALSE(path_exists(m.home + "/.cursor/rules/style/python.mdc"));
}

TEST(InstallCommand, RequestLists) {
    Machine m;
    // Only unknown names: nothing could be installed, and the run says so and fails.
    auto invalid = m.install({"nope", ""});
    EXPECT_FALSE(invalid.ok);
    // The empty string counts as a name of its own, so two names are skipped and both are listed
    // as failures.
    EXPECT_EQ(invalid.skipped, 2);
    EXPECT_EQ(invalid.failures, (std::vector<std::string>{"nope", ""}));
    EXPECT_TRUE(has_line(
        invalid.message,
        "  ⚠  Unknown tool: nope (valid: claude-code, cursor, opencode, copilot, windsurf, "
        "pi, muse-code, muse)"));
    EXPECT_TRUE(has_line(invalid.message, "  [info]  Tools to install: "));
    // The names are joined with a comma and a space. The second one is empty, so the line ends in
    // that separator.
    EXPECT_EQ(invalid.message.substr(invalid.message.rfind('\n') + 1), "  ✗  Failed:    nope, ");
    EXPECT_EQ(invalid.message.find("Restart your AI tool(s)"), std::string::npos);

    // Beside a known tool an unknown one is skipped, as before.
    auto mixed = m.install({"nope", "cursor"});
    EXPECT_TRUE(mixed.ok) << mixed.message;
    EXPECT_TRUE(has_line(mixed.message, "  -  Skipped:   nope"));
    EXPECT_TRUE(has_line(mixed.message,
                         "  [info]    2. Run 'quillmesh doctor' to verify the installation"));

    auto copilot = m.install({"copilot"});
    EXPECT_TRUE(copilot.ok);
    // Copilot is installed per project, so here it is skipped but remains a target, and the run
    // still succeeds. That differs from an unknown name standing alone, which fails.
    EXPECT_EQ(copilot.skipped, 1);
    EXPECT_EQ(copilot.targets, (std::vector<std::string>{"copilot"}));

    // Covers a repeated name, an alias and a tool without data in one request: muse becomes
    // muse-code, and targets lists cursor once.
    auto twice = m.install({"cursor", "cursor", "muse", "pi"});
    EXPECT_FALSE(twice.ok);  // the fixture has nothing for pi
    EXPECT_EQ(twice.targets, (std::vector<std::string>{"cursor", "muse-code", "pi"}));
    // Successes are counted per request, not per distinct tool: cursor, cursor and muse-code make
    // 3 although targets names only two of them plus pi.
    EXPECT_EQ(twice.tools_ok, 3);
    EXPECT_EQ(twice.failures, (std::vector<std::string>{"pi"}));
    EXPECT_TRUE(has_line(twice.message, "  ✓  Installed: cursor, cursor, muse-code"));
    EXPECT_TRUE(has_line(twice.message, "  ⚠  Profile source not found for pi"));
    // The domain folder core is kept in this destination, while claude-code places a skill
    // directly under its name.
    EXPECT_EQ(read_file(m.home + "/.agents/skills/core/assistant/SKILL.md"),
              read_file(m.data + "/skills/core/assistant/SKILL.md"));
}

TEST(InstallCommand, DetectionWithAHomeOverrideLooksAtDirectoriesOnly) {
    Machine m;
    // An empty tool list starts detection, and the fresh home has no tool folder to find.
    auto none = m.install({});
    EXPECT_FALSE(none.ok);
    // Cuts off the heading, which is checked elsewhere. If the detection line were absent, find
    // would return npos and substr would throw, failing the test.
    EXPECT_EQ(
        none.message.substr(none.message.find("  [info]  Auto-detecting")),
        "  [info]  Auto-detecting installed AI tools...\n"
        "  [info]  Copilot: use --tools copilot to install per-project\n"
        "  ⚠  No AI tools detected. Install at least one supported tool and re-run,\n"
        "  ⚠  or specify with: --tools claude-code,cursor,opencode,copilot,windsurf,pi,muse-code");

    // An empty folder is enough to count as an installed tool.
    quillmesh::testing::make_dirs(m.home + "/.windsurf");
    auto found = m.install({});
    EXPECT_TRUE(found.ok) << found.message;
    EXPECT_TRUE(has_line(found.message, "  [info]    Detected: windsurf"));
    EXPECT_EQ(read_file(m.home + "/.windsurf/rules/base.md"), "Windsurf rule.\n");
}

TEST(InstallCommand, BuiltInDataPlanThenInstallThenNothingToDo) {
    namespace base = quillmesh::core::base;
    // The catalogue entry is needed for the skill: it ties skills/core/assistant to the name
    // assistant, under which claude-code receives it.
    auto store = base::EmbeddedStore::owning({
        {"catalogs/skills-layout.json",
         R"({"skills":[{"id":"core/assistant","name":"assistant","domain":"core"}]})"},
        {"profiles/claude-code/CLAUDE.md", "claude\n"},
        {"profiles/cursor/rules/general.mdc", "rule\n"},
        {"skills/core/assistant/SKILL.md", "skill\n"},
    });
    // Declared after the store it makes current, so it is also destroyed first.
    base::ScopedEmbeddedStore scoped(store);
    TempDir t;
    // The same options object serves plan, install and repeat, so between the first two calls only
    // dry_run differs and between the last two nothing does.
    qi::InstallOptions o;
    o.tools = {"claude-code", "cursor"};
    o.dry_run = true;
    o.home = t("home");
    o.data_root = "embedded";
    o.receipt_dir = t("receipts");
    auto plan = qi::run_install(o);
    ASSERT_TRUE(plan.ok) << plan.message;
    for (const std::string dest :
         {"/.claude/CLAUDE.md", "/.claude/skills/assistant/SKILL.md", "/.cursor/rules/general.mdc"})
        EXPECT_TRUE(has_line(plan.message, "  [dry]   Would install: " + t("home") + dest)) << dest;
    // The home folder itself does not exist yet, so the install that follows must create it.
    EXPECT_FALSE(path_exists(t("home")));

    o.dry_run = false;
    auto done = qi::run_install(o);
    ASSERT_TRUE(done.ok) << done.message;
    // Matches the plan: one CLAUDE.md, one skill and one rule.
    EXPECT_EQ(done.files_written, 3);
    EXPECT_EQ(read_file(t("home/.cursor/rules/general.mdc")), "rule\n");
    auto receipt = qi::load_install_receipt("claude-code", "quillmesh-profiles", t("receipts"));
    ASSERT_TRUE(receipt.has_value());
    // The two fields hold the same value when the data is built in.
    EXPECT_EQ(receipt->source_digest, receipt->version);  // no profiles directory on disk

    auto again = qi::run_install(o);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.files_written, 0);
    EXPECT_EQ(again.message.find("Saved install receipt"), std::string::npos);
}

TEST(InstallCommand, OfflineIsAnnouncedAndLeftSetForTheProcess) {
    Machine m;
    ::unsetenv("QUILLMESH_OFFLINE");
    qi::InstallOptions o;
    o.tools = {"cursor"};
    o.dry_run = true;
    // The run puts this choice into the process environment, so the variable is cleared before the
    // call to make sure that a value seen afterwards came from it.
    o.offline = true;
    o.home = m.home;
    o.data_root = m.data;
    o.receipt_dir = m.receipts;
    auto r = qi::run_install(o);
    const char* flag = std::getenv("QUILLMESH_OFFLINE");
    // Copied before the variable is cleared, because the pointer from getenv may not stay valid
    // after unsetenv.
    std::string seen = flag ? flag : "";
    ::unsetenv("QUILLMESH_OFFLINE");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(seen, "1");
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text. The rest of the transcript is left open.
    EXPECT_EQ(r.message.rfind("\nquillmesh installer\nQuillmesh: " + m.data +
                                  "\n  [info]  Offline mode — using bundled data only\n\n"
                                  "  ⚠  DRY RUN — no files will be written\n",
                              0),
              0u)
        << r.message;
}

// A name from the catalogue or the command line never starts a status line of its own.
TEST(StatusLines, NamesAndPathsHaveTheirControlBytesEscaped) {
    Machine m;
    // The line break would make the remainder look like a success line of the installer.
    const std::string evil = "evil\n  ✓  Installed: forged";
    // The line break is shown as the four characters \x0a, while the check mark, which is no
    // control byte, stays readable.
    const std::string shown = "evil\\x0a  ✓  Installed: forged";
    // Inside the raw string \n is a JSON escape, so the parser turns it into a real line break and
    // the name equals evil.
    m.t.write("data/catalogs/skills-layout.json",
              R"({"layout":"skills/<domain>/<name>/SKILL.md","skills":[{"id":"core/evil",)"
              R"("name":"evil\n  ✓  Installed: forged","domain":"core"}]})");
    // The folder carries the real line break too, since the source is looked up under the
    // unescaped name.
    m.t.write("data/skills/core/" + evil + "/SKILL.md", "evil\n");
    // An escape byte followed by a terminal sequence, here arriving as a tool name instead of
    // through the catalogue.
    const std::string tool = "cur\x1b[2Jsor";
    const std::string tool_shown = "cur\\x1b[2Jsor";

    auto installed = m.install({"claude-code", tool});
    // Escaping affects the report only: the file is installed under its real name, and the
    // uninstall below finds it there.
    EXPECT_TRUE(has_line(installed.message,
                         "  ✓  Installed: " + m.home + "/.claude/skills/" + shown + "/SKILL.md"))
        << installed.message;
    EXPECT_TRUE(has_line(installed.message, "  ⚠  Unknown tool: " + tool_shown +
                                                " (valid: claude-code, cursor, opencode, "
                                                "copilot, windsurf, pi, muse-code, muse)"))
        << installed.message;

    // Update prints its own warning for an unknown tool, without the list of valid names, so its
    // escaping is checked separately.
    qi::UpdateOptions u;
    u.tools = {tool};
    u.home = m.home;
    u.data_root = m.data;
    u.receipt_dir = m.receipts;
    auto updated = qi::run_update(u);
    EXPECT_TRUE(has_line(updated.message, "  ⚠  Unknown tool: " + tool_shown)) << updated.message;

    // No data root is set for the uninstall, so the odd path it reports comes back by way of the
    // receipt written by the install.
    qi::UninstallOptions x;
    x.tools = {"claude-code", tool};
    x.home = m.home;
    x.receipt_dir = m.receipts;
    auto removed = qi::run_uninstall(x);
    EXPECT_TRUE(has_line(removed.message, "  ✗  Unknown tool: " + tool_shown)) << removed.message;
    EXPECT_TRUE(has_line(removed.message,
                         "  ✓  Removed: " + m.home + "/.claude/skills/" + shown + "/SKILL.md"))
        << removed.message;
    // Looks for the forged text at the start of a line, where it would pass for a real status, and
    // for a raw escape byte anywhere in the three messages.
    for (const auto* message : {&installed.message, &updated.message, &removed.message}) {
        EXPECT_EQ(message->find("\n  ✓  Installed: forged"), std::string::npos);
        EXPECT_EQ(message->find('\x1b'), std::string::npos);
    }
}
