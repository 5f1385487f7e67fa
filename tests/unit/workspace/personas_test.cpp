// Personas: the listing, activation and handoff along the front-matter rules, and the
// history of every change.
#include "core/workspace/personas.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/workspace/text_fields.h"
#include "platform/fs/beneath.h"
#include "workspace_fixture.h"

namespace quillmesh::core::workspace {
namespace {

// Runs the persona commands on temporary workspaces and checks that the reply, the
// `.active-persona` marker and the lines of `.persona-history` agree. Activation needs only an
// existing document, whereas a handoff starts from the persona in the marker and follows the
// targets in that persona's front matter. Refused commands are checked by reading marker and
// history back. Further tests cover the listing, the history view and what happens when marker or
// history is a link or cannot be opened.
const std::string kArrow = "\xE2\x86\x92";

TEST(Personas, ActivateTransitionAndHandoffRecordHistory) {
    Workspace w;
    // With no marker yet the change is an `activate` whose left side is empty; once a persona is
    // set the same command records a `transition`.
    auto r = w.run("use-persona", "reviewer");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Activated persona: reviewer");
    EXPECT_EQ(data_of(r), "subcommand=use-persona;persona=reviewer;");
    EXPECT_EQ(w.read(".active-persona"), "reviewer\n");

    EXPECT_TRUE(w.run("use-persona", "architect").ok);
    r = w.run("use-persona", "architect");  // the active one again: no history line
    EXPECT_EQ(r.message, "Activated persona: architect");

    r = w.run("handoff", "reviewer");  // architect hands off to implementer or reviewer
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Handoff: architect " + kArrow + " reviewer");
    EXPECT_EQ(data_of(r), "subcommand=handoff;persona=reviewer;");

    r = w.run("handoff", "researcher");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "Invalid handoff from 'reviewer' to 'researcher'. Allowed targets: architect, "
              "implementer");
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(w.read(".active-persona"), "reviewer\n");

    const std::string s = kStamp;
    // Five commands ran and three lines remain: repeating architect and the refused handoff add
    // none.
    EXPECT_EQ(w.read(".persona-history"), s + " activate: " + kArrow + " reviewer\n" + s +
                                              " transition: reviewer " + kArrow + " architect\n" +
                                              s + " handoff: architect " + kArrow + " reviewer\n");
}

TEST(Personas, OnlyTheMarkersFirstLineNamesTheActivePersona) {
    Workspace w;
    // If the whole marker were copied into the history as the old name, its second line would
    // appear there as an entry of its own.
    w.write(".active-persona", "architect\n2099-01-01 forged: x\n");
    EXPECT_TRUE(w.run("handoff", "reviewer").ok);
    EXPECT_EQ(w.read(".persona-history"),
              std::string(kStamp) + " handoff: architect " + kArrow + " reviewer\n");
    w.write(".active-persona", "reviewer\nsecond\n");
    EXPECT_TRUE(w.run("use-persona", "architect").ok);
    EXPECT_EQ(w.read(".persona-history"), std::string(kStamp) + " handoff: architect " + kArrow +
                                              " reviewer\n" + kStamp + " transition: reviewer " +
                                              kArrow + " architect\n");
}

TEST(Personas, RefusalsWriteNothing) {
    Workspace w;
    // reviewer exists, but a handoff needs an active persona to start from.
    auto r = w.run("handoff", "reviewer");
    EXPECT_EQ(r.message,
              "No active persona to handoff from. Use 'workspace use-persona <name>' first.");
    EXPECT_EQ(w.run("use-persona").message, "Usage: quillmesh workspace use-persona <name>");
    EXPECT_EQ(w.run("handoff").message, "Usage: quillmesh workspace handoff <name>");

    r = w.run("use-persona", "ghost");
    EXPECT_FALSE(r.ok);
    // The refusal ends with the same listing that `personas` prints, and with the JSON option the
    // listing part becomes an array after the plain first line.
    EXPECT_EQ(r.message, "Persona not found: ghost\n" + personas_listing(w.root, false).message);
    auto o = w.options("use-persona", "ghost");
    o.json = true;
    EXPECT_TRUE(run_workspace(o).message.starts_with("Persona not found: ghost\n[{\"name\":"));

    // Names that would leave personas/ are refused although the files exist.
    w.write("x.md", "---\nallow:\n  - all\n---\n");
    w.write("personas/sub/y.md", "");
    for (const char* name : {"../x", "sub/y", "sub\\y", "..x"}) {
        r = w.run("use-persona", name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(r.message.starts_with(std::string("Persona not found: ") + name + "\n"));
    }
    EXPECT_FALSE(testing::path_exists(w(".active-persona")));
    EXPECT_FALSE(testing::path_exists(w(".persona-history")));

    w.write(".active-persona", "reviewer\n");
    r = w.run("handoff", "../x");
    EXPECT_TRUE(r.message.starts_with("Target persona not found: ../x\n")) << r.message;
    EXPECT_EQ(w.read(".active-persona"), "reviewer\n");
}

// The marker is read only where it resolves inside the workspace, as it is written.
TEST(Personas, AMarkerLinkLeadingOutOfTheWorkspaceIsNotRead) {
    Workspace w;
    testing::TempDir elsewhere;
    std::filesystem::create_symlink(elsewhere.write("secret", "architect\n"), w(".active-persona"));
    // A link out of the workspace reads as no active persona, not as `architect`.
    EXPECT_EQ(read_active_persona(w.root), "");
    // The handoff names the link it refuses.
    const std::string said = w.run("handoff", "reviewer").message;
    EXPECT_NE(said.find("/.active-persona: a link leading outside "), std::string::npos) << said;
    EXPECT_EQ(testing::read_file(elsewhere("secret")), "architect\n");

    std::filesystem::remove(w(".active-persona"));
    std::filesystem::create_symlink(w.write("state/persona", "architect\n"), w(".active-persona"));
    EXPECT_EQ(read_active_persona(w.root), "architect");
}

TEST(Personas, HandoffTargetsFromFrontMatter) {
    using L = std::vector<std::string>;
    // Each case pairs a document with the targets expected from it. Double quotes are stripped and
    // single ones kept; `to` counts on a line of its own, indented by spaces or a tab, but not
    // after the dash. A new unindented key ends the block, so `to: two` after `output_format` is
    // dropped. Text behind `handoffs:` and a blank line do not end it, and a `to` under `allow` is
    // no target.
    struct Case {
        const char* doc;
        L targets;
    } cases[] = {
        {"---\nhandoffs:\n  - when: \"a\"\n    to: \"implementer\"\n  - when: b\n    to: "
         "'x'\n---\n",
         {"implementer", "'x'"}},
        {"---\nhandoffs:\n  - to: inline\n---\n", {}},
        {"---\nhandoffs:\n  - when: a\n    to: one\noutput_format: x\n  to: two\n---\n", {"one"}},
        {"---\nhandoffs: ignored\n\n  - when: a\n\tto: tabbed\n---\n", {"tabbed"}},
        {"---\nallow:\n  - to: not-a-handoff\n---\n", {}},
        {"no front matter\n", {}},
    };
    for (const auto& c : cases) {
        Workspace w(true);
        w.write("personas/p.md", c.doc);
        EXPECT_EQ(load_persona_meta(w.root, "p").handoffs, c.targets) << c.doc;
    }
}

TEST(Personas, HandoffWithoutRulesGoesAnywhere) {
    Workspace w;
    w.write("personas/free.md", "# no front matter\n");
    // The name is trimmed before use, so the history says `free` and the rewritten marker has no
    // padding.
    w.write(".active-persona", "  free  \n\n");
    auto r = w.run("handoff", "free");  // to itself: allowed, recorded, marker rewritten
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(w.read(".active-persona"), "free\n");
    // Without a document there are no rules either, so the handoff is allowed, whereas the target
    // must still exist.
    w.write(".active-persona", "gone\n");  // no document at all
    EXPECT_TRUE(w.run("handoff", "architect").ok);
    EXPECT_EQ(w.read(".persona-history"), std::string(kStamp) + " handoff: free " + kArrow +
                                              " free\n" + kStamp + " handoff: gone " + kArrow +
                                              " architect\n");
}

TEST(Personas, Listing) {
    Workspace w(true);
    auto r = w.run("personas");
    EXPECT_EQ(r.message,
              "── Available Personas ─────────────────────────────────────\n"
              "  (no personas directory)\n");
    EXPECT_EQ(data_of(r), "subcommand=personas;");
    auto o = w.options("personas");
    o.json = true;
    // JSON output stays a valid array when the directory is missing, and it carries count=0 where
    // the text form has no count.
    EXPECT_EQ(run_workspace(o).message, "[]");
    EXPECT_EQ(data_of(run_workspace(o)), "subcommand=personas;count=0;");

    testing::make_dirs(w("personas"));
    EXPECT_EQ(w.run("personas").message,
              "── Available Personas ─────────────────────────────────────\n"
              "  (no personas defined)\n\nUsage: quillmesh workspace use-persona <name>");

    w.write("personas/b.md",
            "---\nallow:\n  - read\n  - \"write\"\ndeny:\n  - push\noutput_format: terse\n"
            "handoffs:\n  - when: x\n    to: A\n---\n");
    w.write("personas/A.md", "plain \"text\"\n");
    w.write("personas/notes.txt", "");
    // The extension is matched with its case, so c.MD is skipped like notes.txt and the count
    // stays 2.
    w.write("personas/c.MD", "");
    r = w.run("personas");
    EXPECT_EQ(r.message,
              "── Available Personas ─────────────────────────────────────\n"
              "  A allow=[-] deny=[-] format=-\n"
              "  b allow=[read, write] deny=[push] format=terse\n"
              "\nUsage: quillmesh workspace use-persona <name>");
    EXPECT_EQ(data_of(r), "subcommand=personas;count=2;");
    // JSON gives empty arrays and strings where the text prints `-`, and it also carries the
    // handoff targets, which the text leaves out.
    EXPECT_EQ(run_workspace(o).message,
              "[{\"name\":\"A\",\"allow\":[],\"deny\":[],\"format\":\"\",\"handoffs\":[]},"
              "{\"name\":\"b\",\"allow\":[\"read\",\"write\"],\"deny\":[\"push\"],"
              "\"format\":\"terse\",\"handoffs\":[\"A\"]}]");
}

TEST(Personas, HistoryCountsAndForms) {
    Workspace w(true);
    EXPECT_EQ(w.run("history").message, "No persona transitions recorded yet.");
    EXPECT_EQ(data_of(w.run("history")), "subcommand=history;");
    std::string text;
    // Blank lines between entries must not count: the file has 40 lines but 20 entries.
    for (int i = 1; i <= 20; ++i) text += "line " + std::to_string(i) + "\n\n";
    w.write(".persona-history", text);
    // The argument is read as a leading integer with its base taken from the prefix: `3abc` gives
    // 3 and `0x10` gives 16. Empty, zero, negative or non-numeric text falls back to 10, and 99 is
    // cut to the 20 entries there are.
    struct Case {
        const char* arg;
        int shown;
    } cases[] = {{"", 10},    {"3abc", 3},  {"0", 10}, {"-5", 10},
                 {"abc", 10}, {"0x10", 16}, {"99", 20}};
    for (const auto& c : cases) {
        auto r = w.run("history", c.arg);
        EXPECT_TRUE(r.message.starts_with("Recent persona transitions (last " +
                                          std::to_string(c.shown) + "):\n\n  line " +
                                          std::to_string(21 - c.shown) + "\n"))
            << c.arg;
        EXPECT_TRUE(r.message.ends_with("\n  line 20")) << c.arg;
        EXPECT_EQ(data_of(r), "subcommand=history;count=" + std::to_string(c.shown) + ";");
    }

    w.write(".persona-history", "t activate: " + kArrow + " \"x\"\n");
    auto o = w.options("history");
    o.json = true;
    EXPECT_EQ(run_workspace(o).message, "[\"t activate: \\u2192 \\\"x\\\"\"]");
    w.write(".persona-history", "");
    // An empty history file is not the same as a missing one: it reports zero entries.
    EXPECT_EQ(w.run("history").message, "Recent persona transitions (last 0):\n");
}

TEST(Personas, UnopenableHistoryKeepsItsLinesAndTheCommandGoesOn) {
    Workspace w;
    // A directory under the history's name cannot be opened for appending, whoever runs the test.
    // This failure only warns on stderr, unlike a link leading out, which fails the command.
    testing::make_dirs(w(".persona-history"));
    w.write(".persona-history/kept", "old");
    ::testing::internal::CaptureStderr();
    auto r = w.run("use-persona", "reviewer");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(w.read(".active-persona"), "reviewer\n");
    EXPECT_EQ(w.read(".persona-history/kept"), "old");
    EXPECT_NE(err.find("[workspace] warning: persona history not recorded"), std::string::npos)
        << err;
}

// A persona name from a file reaches the history as one line, its control bytes escaped, so
// no name can forge a line of its own.
TEST(Personas, ANameWithControlBytesIsOneEscapedHistoryLine) {
    Workspace w;
    w.write("personas/x\necho INJECTED\r.md", "# x\n");
    // The document's file name holds the same control bytes, so the name is accepted and the
    // escaping alone keeps the history to one line.
    auto r = w.run("use-persona", "x\necho INJECTED\r");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(w.read(".persona-history"),
              std::string(kStamp) + " activate: " + kArrow + " x\\x0aecho INJECTED\\x0d\n");
}

// The history is appended through the workspace's handle: a link leading out fails the
// command, naming it, and nothing is changed; one inside is appended through.
TEST(Personas, AHistoryLinkLeadingOutFailsTheCommand) {
    Workspace w;
    const std::string victim = w.t.write("bashrc", "# mine\n");
    // The workspace root lies directly in the temporary directory, so `..` leads from it to the
    // file written above.
    std::filesystem::create_symlink("../bashrc", w(".persona-history"));
    auto r = w.run("use-persona", "reviewer");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "failed to record persona history: cannot append to " +
                             w(".persona-history") + ": a link leading outside " + w.root);
    EXPECT_EQ(testing::read_file(victim), "# mine\n");
    // This refusal must come before the marker is written, or the persona would be active after a
    // failed command.
    EXPECT_FALSE(testing::path_exists(w(".active-persona")));

    std::filesystem::remove(w(".persona-history"));
    w.write("state/history", "old\n");
    std::filesystem::create_symlink("state/history", w(".persona-history"));
    {
        // Where the kernel cannot keep a lookup below the workspace, every link is refused.
        platform::fs::set_beneath_available(false);
        auto strict = w.run("use-persona", "reviewer");
        // The switch stays as set until changed, so it is turned back on before the checks; left
        // off, it would make the next activation, through the same link, fail.
        platform::fs::set_beneath_available(true);
        EXPECT_FALSE(strict.ok);
        EXPECT_NE(strict.message.find(w(".persona-history") + ": a link, refused"),
                  std::string::npos)
            << strict.message;
        EXPECT_EQ(w.read("state/history"), "old\n");
    }
    ASSERT_TRUE(w.run("use-persona", "reviewer").ok);
    EXPECT_EQ(w.read("state/history"),
              "old\n" + std::string(kStamp) + " activate: " + kArrow + " reviewer\n");
}

}  // namespace
}  // namespace quillmesh::core::workspace
