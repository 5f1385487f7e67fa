// How hook commands reach the Cursor plugin: script references rewritten and copied, every
// other element kept as written, and hooks.json grouped by lifecycle event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cJSON.h>

#include "core/emit/cursor_hooks.h"
#include "emit_support.h"
#include "test_support.h"

namespace quillmesh::testing::emit {
namespace {

using core::bundle::CompilationResult;
using Notes = std::vector<std::string>;

// One row of the command table. The expected text is the whole command, its elements joined by
// single spaces. "@ABS" in command stands for an element whose path is known only once the
// temporary directory exists, and in expected for that same element left unchanged.
struct HookCommandCase {
    const char* name;
    std::vector<std::string> command;
    std::string expected;
    std::vector<std::string> copied;  // relative to <out>/hooks/scripts
    bool refused;                     // a warning names the element
};

class HookCommand : public ::testing::TestWithParam<HookCommandCase> {};

TEST_P(HookCommand, RewritesOnlyContainedScriptsThatExist) {
    const auto& c = GetParam();
    TempDir tmp;
    tmp.write("repo/capabilities/hooks/scripts/run.sh", "#!/bin/sh\necho run\n");
    tmp.write("repo/capabilities/hooks/scripts/sub/inner.sh", "inner\n");
    // The file that "capabilities/hooks/scripts/../../secret" resolves to, since two steps up from
    // scripts is capabilities. Because it exists, that row shows a refusal by path and not merely
    // a missing file.
    tmp.write("repo/capabilities/secret", "not a hook script\n");
    make_dirs(tmp("repo/capabilities/hooks/scripts/dir"));
    make_dirs(tmp("out"));

    CompilationResult result;
    auto tree = core::bundle::OutputTree::on_disk(tmp("out"));
    std::vector<std::string> command;
    // For "@ABS" the part after the prefix starts with a slash. That matters because
    // std::filesystem drops the left side when an absolute path is joined to it.
    for (const auto& element : c.command)
        command.push_back(element == "@ABS"
                              ? "capabilities/hooks/scripts/" + tmp("repo/capabilities/secret")
                              : element);
    std::string text =
        core::emit::hook_command_for_target(command, tmp("repo"), tmp("out"), tree, result);

    std::string expected = c.expected;
    if (expected == "@ABS") expected = command.front();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(result.errors, Notes{});
    EXPECT_TRUE(result.written_files.empty()) << "script copies are not artifacts";
    // Only a refused element warns. A missing script or a directory stays in the text as written,
    // without a note, so those rows expect 0.
    EXPECT_EQ(result.warnings.size(), c.refused ? 1u : 0u);
    for (const auto& rel : c.copied)
        EXPECT_EQ(read_file(tmp("out/hooks/scripts/" + rel)),
                  read_file(tmp("repo/capabilities/hooks/scripts/" + rel)));
    if (c.copied.empty()) {
        EXPECT_FALSE(path_exists(tmp("out/hooks"))) << "nothing to copy";
    }
    // Where "../../secret" would land if applied to the output side:
    // out/hooks/scripts/../../secret is out/secret. The next check covers one level higher.
    EXPECT_FALSE(path_exists(tmp("out/secret")));
    EXPECT_FALSE(path_exists(tmp("secret")));
}

// An empty path component is refused wherever it falls: in the middle of "sub//inner.sh", at the
// end of "sub/", or as all that follows the bare prefix. The prefix counts only at the start of an
// element, so "./capabilities/hooks/scripts/run.sh" is kept and not copied. Joining adds no
// quotes: "echo", "a b" and "" become "echo a b ", whose last space comes from the empty element.
const HookCommandCase kHookCommandCases[] = {
    {"script",
     {"bash", "capabilities/hooks/scripts/run.sh"},
     "bash hooks/scripts/run.sh",
     {"run.sh"},
     false},
    {"nested_script",
     {"capabilities/hooks/scripts/sub/inner.sh", "--flag"},
     "hooks/scripts/sub/inner.sh --flag",
     {"sub/inner.sh"},
     false},
    {"missing_script",
     {"bash", "capabilities/hooks/scripts/missing.sh"},
     "bash capabilities/hooks/scripts/missing.sh",
     {},
     false},
    {"directory", {"capabilities/hooks/scripts/dir"}, "capabilities/hooks/scripts/dir", {}, false},
    {"parent_component",
     {"cat", "capabilities/hooks/scripts/../../secret"},
     "cat capabilities/hooks/scripts/../../secret",
     {},
     true},
    {"absolute_name", {"@ABS"}, "@ABS", {}, true},
    {"empty_component",
     {"capabilities/hooks/scripts/sub//inner.sh"},
     "capabilities/hooks/scripts/sub//inner.sh",
     {},
     true},
    {"trailing_slash",
     {"capabilities/hooks/scripts/sub/"},
     "capabilities/hooks/scripts/sub/",
     {},
     true},
    {"bare_prefix", {"capabilities/hooks/scripts/"}, "capabilities/hooks/scripts/", {}, true},
    {"prefix_further_in",
     {"bash", "./capabilities/hooks/scripts/run.sh"},
     "bash ./capabilities/hooks/scripts/run.sh",
     {},
     false},
    {"empty_command", {}, "", {}, false},
    {"elements_joined_unquoted", {"echo", "a b", ""}, "echo a b ", {}, false},
};

// GoogleTest builds the test names from this field, so each one must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HookCommand, ::testing::ValuesIn(kHookCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HookCommand, CopyFailureEndsTheTextAtThatElement) {
    TempDir tmp;
    tmp.write("repo/capabilities/hooks/scripts/run.sh", "run\n");
    // A regular file in this place makes creating the scripts directory fail before anything can
    // be copied.
    tmp.write("out/hooks/scripts", "a file where the scripts directory belongs\n");
    CompilationResult result;
    auto tree = core::bundle::OutputTree::on_disk(tmp("out"));
    std::string text = core::emit::hook_command_for_target(
        {"bash", "capabilities/hooks/scripts/run.sh", "--later"}, tmp("repo"), tmp("out"), tree,
        result);
    // The text is the failing element alone, as written: both the "bash" before it and the
    // "--later" after it are gone. The failure therefore shows in result.errors and not as an
    // empty text.
    EXPECT_EQ(text, "capabilities/hooks/scripts/run.sh");
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("mkdir hooks scripts failed: ", 0), 0u) << result.errors[0];
}

// A script that is a link would ship whatever it points at; it is refused and not copied.
TEST(HookCommand, AScriptLinkLeadingOutsideTheScriptsIsRefused) {
    TempDir tmp;
    tmp.write("secret.txt", "token\n");
    tmp.write("repo/capabilities/hooks/scripts/ok.sh", "ok\n");
    ASSERT_EQ(::symlink(tmp("secret.txt").c_str(),
                        tmp("repo/capabilities/hooks/scripts/leak.sh").c_str()),
              0);
    CompilationResult result;
    auto tree = core::bundle::OutputTree::on_disk(tmp("out"));
    std::string text = core::emit::hook_command_for_target(
        {"bash", "capabilities/hooks/scripts/leak.sh", "capabilities/hooks/scripts/ok.sh"},
        tmp("repo"), tmp("out"), tree, result);
    // The refused link keeps its original text, and the element after it is still rewritten and
    // copied.
    EXPECT_EQ(text, "bash capabilities/hooks/scripts/leak.sh hooks/scripts/ok.sh");
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"hook script refused, its link leads outside "
                                       "capabilities/hooks/scripts/: "
                                       "capabilities/hooks/scripts/leak.sh"});
    EXPECT_FALSE(quillmesh::testing::path_exists(tmp("out/hooks/scripts/leak.sh")));
    EXPECT_EQ(read_file(tmp("out/hooks/scripts/ok.sh")), "ok\n");
}

struct HookFixture : EmitFixture {
    HookFixture() : EmitFixture("p") {}
    void add(const std::string& id, const std::string& event, const std::string& cursor_event,
             std::vector<std::string> command, int32_t timeout_ms) {
        // The hook's fields come in another order than the parameters: cursor_event goes last,
        // after the timeout. An empty cursor_event marks a hook that has no Cursor event.
        graph.hooks.set(id, {id, event, std::move(command), timeout_ms, cursor_event});
    }
    void emit() { core::emit::emit_cursor_hooks(request()); }
    std::string hooks_json() { return read_file(out("hooks/hooks.json")); }
};

TEST(CursorHooks, GroupsByEventInByteOrderAndKeepsProductOrderWithinAnEvent) {
    HookFixture f;
    f.add("start-b", "session.start", "SessionStart", {"b"}, 0);
    f.add("guard", "tool.before", "BeforeFileWrite", {"g"}, -7);
    f.add("start-a", "session.start", "SessionStart", {"a"}, 1200);
    f.product.hooks = {"start-b", "guard", "start-a"};
    f.emit();
    // BeforeFileWrite comes ahead of SessionStart although start-b is listed first, and "b" stays
    // ahead of "a" because product.hooks has them so. Timeouts of 0 and -7 both become 5000, while
    // 1200 is kept.
    EXPECT_EQ(f.hooks_json(),
              "{\n  \"hooks\": {\n    \"BeforeFileWrite\": [\n      {\n"
              "        \"type\": \"command\",\n        \"command\": \"g\",\n"
              "        \"timeout\": 5000\n      }\n    ],\n"
              "    \"SessionStart\": [\n      {\n        \"type\": \"command\",\n"
              "        \"command\": \"b\",\n        \"timeout\": 5000\n      },\n      {\n"
              "        \"type\": \"command\",\n        \"command\": \"a\",\n"
              "        \"timeout\": 1200\n      }\n    ]\n  }\n}\n");
    EXPECT_EQ(f.result.emitted, Notes{"hooks"});
    ASSERT_EQ(f.staged.size(), 1u);
    EXPECT_EQ(f.staged[0].path, "p/hooks/hooks.json");
    // The file is composed from the graph, not copied, and its staged entry carries this marker in
    // place of a source digest.
    EXPECT_EQ(f.staged[0].source_digest, "n/a");
}

TEST(CursorHooks, CommandTextIsAlwaysValidJson) {
    HookFixture f;
    // The space after \x1f keeps the e of "end" from being read as part of the hex escape.
    f.add("odd", "session.start", "SessionStart", {"say", "\"q\" \\ \t\n\x01\x1f end"}, 10);
    f.product.hooks = {"odd"};
    f.emit();
    std::string text = f.hooks_json();
    cJSON* doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    const cJSON* entry =
        cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(
                               cJSON_GetObjectItemCaseSensitive(doc, "hooks"), "SessionStart"),
                           0);
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(entry, "command")->valuestring,
                 "say \"q\" \\ \t\n\x01\x1f end");
    cJSON_Delete(doc);
}

TEST(CursorHooks, NothingMapsToCursorGivesNotesAndNoFile) {
    HookFixture f;
    // The empty Cursor event leaves this hook out. Its script does exist in the checkout, so the
    // absent hooks directory checked below shows that nothing was copied for it.
    f.add("after", "tool.after", "", {"bash", "capabilities/hooks/scripts/x.sh"}, 0);
    f.tmp.write("repo/capabilities/hooks/scripts/x.sh", "x\n");
    f.product.hooks = {"ghost", "after"};
    f.emit();
    EXPECT_EQ(f.result.warnings, Notes{"Hook 'ghost' not found \u2014 skipping"});
    EXPECT_EQ(f.result.unsupported,
              (Notes{"hook:after (event tool.after not supported by Cursor lifecycle)",
                     "hooks (no included hook maps to a Cursor lifecycle event)"}));
    EXPECT_TRUE(f.result.emitted.empty());
    EXPECT_FALSE(path_exists(f.out("hooks")));
}

TEST(CursorHooks, NoHooksMeansNoNotes) {
    HookFixture f;
    f.emit();
    EXPECT_TRUE(f.result.unsupported.empty());
    EXPECT_TRUE(f.result.warnings.empty());
    EXPECT_FALSE(path_exists(f.out("hooks")));
}

TEST(CursorHooks, FailedHooksFileWriteIsAnErrorButStillNoted) {
    HookFixture f;
    f.add("s", "session.start", "SessionStart", {"s"}, 0);
    f.product.hooks = {"s"};
    // A directory under the file's own name makes the write fail. "hooks" is still noted as
    // emitted but nothing is staged, so the notes alone do not tell a failed write from a good
    // one.
    make_dirs(f.out("hooks/hooks.json"));
    f.emit();
    ASSERT_EQ(f.result.errors.size(), 1u);
    EXPECT_EQ(f.result.errors[0].rfind("write " + f.out("hooks/hooks.json") + " failed: ", 0), 0u);
    EXPECT_EQ(f.result.emitted, Notes{"hooks"});
    EXPECT_TRUE(f.staged.empty());
}

}  // namespace
}  // namespace quillmesh::testing::emit
