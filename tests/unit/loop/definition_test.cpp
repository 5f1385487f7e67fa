// The definition scanner: keys, sections, lists, block scalars and lenient numbers.
#include <gtest/gtest.h>

#include "core/loop/loop.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// The first folder exists but holds no file and the second does not exist at all; both must give
// the same defaults. The name falls back to the last part of the path: 'loops/nightly' gives
// 'nightly' and 'absent/x' gives 'x'.
TEST(LoopDefinition, EmptyAndMissingGiveTheDefaults) {
    quillmesh::testing::TempDir t;
    quillmesh::testing::make_dirs(t("loops/nightly"));
    for (const LoopMeta& m :
         {parse_loop_meta(t("loops/nightly")), parse_loop_meta(t("absent/x"))}) {
        EXPECT_TRUE(m.name == "nightly" || m.name == "x");
        EXPECT_EQ(m.tier, "L1");
        EXPECT_EQ(m.cadence, "?");
        EXPECT_EQ(m.goal + m.request + m.verifier, "");
        EXPECT_EQ(m.budget.max_tokens, 0);
        EXPECT_EQ(m.budget.max_runs_per_day, 10);
        EXPECT_EQ(m.budget.max_wall_seconds, 900);
        EXPECT_TRUE(m.allowlist.empty() && m.deny.empty());
        EXPECT_TRUE(m.attribution.enabled);
        EXPECT_EQ(m.attribution.template_text, "");
    }
}

TEST(LoopDefinition, LoopYamlWinsOverLoopMdWhichMayHoldProse) {
    quillmesh::testing::TempDir t;
    t.write("a/LOOP.md", "# A loop\n\nSome prose here.\ntier: L2\ncadence: 1h\n");
    EXPECT_EQ(parse_loop_meta(t("a")).tier, "L2");
    EXPECT_EQ(parse_loop_meta(t("a")).cadence, "1h");
    t.write("a/loop.yaml", "tier: L3\n");
    EXPECT_EQ(parse_loop_meta(t("a")).tier, "L3");
    EXPECT_EQ(parse_loop_meta(t("a")).cadence, "?");
}

TEST(LoopDefinition, ScalarKeys) {
    struct Case {
        const char* text;
        std::string LoopMeta::*field;
        std::string want;
    };
    // Quotes are handled per key: cadence and verifier lose them, even both layers around 15m,
    // while tier, name and goal keep theirs. A trailing '# note' stays in the value, and the last
    // of two equal keys wins.
    const Case cases[] = {
        {"tier: 'L2'", &LoopMeta::tier, "'L2'"},
        {"tier: L2 # note", &LoopMeta::tier, "L2 # note"},
        {"cadence: 'daily'", &LoopMeta::cadence, "daily"},
        {"cadence: \"'15m'\"", &LoopMeta::cadence, "15m"},
        {"verifier: \"a person\"", &LoopMeta::verifier, "a person"},
        {"verifier: null", &LoopMeta::verifier, "null"},
        {"name:", &LoopMeta::name, ""},
        {"name: \"q\"", &LoopMeta::name, "\"q\""},
        {"  tier: L4", &LoopMeta::tier, "L4"},
        {"tier: L2\ntier: L3", &LoopMeta::tier, "L3"},
        {"goal: | Fix things", &LoopMeta::goal, "Fix things"},
        {"goal: tidy up # soon", &LoopMeta::goal, "tidy up # soon"},
        {"goal: 'quoted'", &LoopMeta::goal, "'quoted'"},
        {"request: |x", &LoopMeta::request, "x"},
    };
    // 'd' is the fallback name. The bare 'name:' case wants an empty string, so a key without a
    // value still replaces the fallback.
    for (const auto& c : cases)
        EXPECT_EQ(parse_loop_meta_text(c.text, "d").*(c.field), c.want) << c.text;
}

TEST(LoopDefinition, BudgetNumbersAreLenient) {
    struct Case {
        const char* text;
        LoopBudget want;
    };
    // The leading number counts: '80k' is 80 and '1.5' is 1. 0x10 is read as hex, yet 010 is 10
    // and not octal. One underscore between digits is skipped, two in a row give 0, and a number
    // too big for an int stops at 2147483647.
    const Case cases[] = {
        {"budget:\n  max_tokens: 80k\n  max_runs_per_day: 0\n  max_wall_seconds: 1.5", {80, 0, 1}},
        {"max_tokens: none", {0, 10, 900}},
        {"max_tokens: 0x10\nmax_runs_per_day: -3\nmax_wall_seconds: 1_000", {16, -3, 1000}},
        {"max_tokens: 99999999999", {2147483647, 10, 900}},
        {"max_tokens: 1__0", {0, 10, 900}},
        {"max_tokens: 010", {10, 10, 900}},
    };
    for (const auto& c : cases) {
        const auto b = parse_loop_meta_text(c.text, "d").budget;
        EXPECT_EQ(b.max_tokens, c.want.max_tokens) << c.text;
        EXPECT_EQ(b.max_runs_per_day, c.want.max_runs_per_day) << c.text;
        EXPECT_EQ(b.max_wall_seconds, c.want.max_wall_seconds) << c.text;
    }
}

TEST(LoopDefinition, Lists) {
    struct Case {
        const char* text;
        Strings allow, deny;
    };
    // Items on their own lines keep their quotes, items in brackets lose them. A blank line or
    // another key ends the list, a '# note' line does not. 'allowlist: comment' drops the word but
    // still opens the list, and a second 'allowlist' adds to the first.
    const Case cases[] = {
        {"allowlist:\n  - comment\n  - 'label'\ndeny:\n  - merge",
         {"comment", "'label'"},
         {"merge"}},
        {"allowlist: []\ndeny: [merge, 'close', ]", {}, {"merge", "close"}},
        {"allowlist: [comment, 'label', ]", {"comment", "label"}, {}},
        {"allowlist:\n  - a\n\n  - b", {"a"}, {}},
        {"allowlist:\n  - a\n  # note\n  - b", {"a", "b"}, {}},
        {"- stray\nallowlist: comment\n  - a", {"a"}, {}},
        {"allowlist:\n  - a\ntier: L2\n  - b", {"a"}, {}},
        {"allowlist: [a]\nallowlist:\n  - b", {"a", "b"}, {}},
    };
    for (const auto& c : cases) {
        const auto m = parse_loop_meta_text(c.text, "d");
        EXPECT_EQ(m.allowlist, c.allow) << c.text;
        EXPECT_EQ(m.deny, c.deny) << c.text;
    }
}

TEST(LoopDefinition, Attribution) {
    struct Case {
        const char* text;
        bool enabled;
        std::string templ;
    };
    // 'enabled' counts only inside the section, which 'tier: L2' at column zero closes. A template
    // after 'enabled: false' switches attribution back on, so the order of the two keys matters.
    // On the header line itself 'no' and 'None' switch it off, 'Yes' leaves it on, and other text
    // becomes the template.
    const Case cases[] = {
        {"enabled: false", true, ""},
        {"attribution:\n  enabled: false", false, ""},
        {"attribution:\n  enabled: 'OFF'", false, ""},
        {"attribution:\n  enabled:", true, ""},
        {"attribution:\n  enabled: false\n  template: \"by {actor}\"", true, "by {actor}"},
        {"attribution:\n  template: 'x\"", true, "'x\""},
        {"attribution: no", false, ""},
        {"attribution: \"None\"", false, ""},
        {"attribution: Yes", true, ""},
        {"attribution: Made by a loop", true, "Made by a loop"},
        {"attribution: 'Made by a loop'", true, "Made by a loop"},
        {"attribution:\ntier: L2\n  enabled: false", true, ""},
    };
    for (const auto& c : cases) {
        const auto a = parse_loop_meta_text(c.text, "d").attribution;
        EXPECT_EQ(a.enabled, c.enabled) << c.text;
        EXPECT_EQ(a.template_text, c.templ) << c.text;
    }
}

TEST(LoopDefinition, BlockScalars) {
    struct Case {
        const char* text;
        std::string goal;
        std::string tier = "L1";
    };
    // '|' leaves one newline at the end, '|-' none, and '|+' also keeps those of the blank lines.
    // With '>' a line break becomes a space, so 'deeper' with its two extra spaces ends up after
    // three. Without a digit the first line with text sets the indent: after four spaces, a line
    // with three ends the block and is read as a key, hence 'L5'. '|0' and '|--' are no headers,
    // so the rest after the bar is the value.
    const Case cases[] = {
        {"goal: |\n  line one\n  line two\n\ntier: L2", "line one\nline two\n", "L2"},
        {"goal: |-\n  one\n  two\n", "one\ntwo"},
        {"goal: |+\n  one\n\n\ntier: L2", "one\n\n\n", "L2"},
        {"goal: >\n  one\n  two\n\n  three\n", "one two\nthree\n"},
        {"goal: >\n  one\n    deeper\n", "one   deeper\n"},
        {"goal:\n  implicit literal\n", "implicit literal\n"},
        {"goal: |\n\n\n", ""},
        {"goal: |\n\n  after blanks\n", "after blanks\n"},
        {"goal: | # comment\n  x\n", "x\n"},
        {"goal: |\n    deep\n   shallower: tier\ntier: L2", "deep\n", "L2"},
        {"goal: |\n    deep\n   tier: L5", "deep\n", "L5"},
        {"goal: |2\n   three\n", " three\n"},
        {"goal: |2\n one\n", "", "L1"},
        {"goal: |0\n  x", "0"},
        {"goal: |--\n  x", "--"},
        {"goal: |-+\n  x", "-+"},
        {"  goal: |\n    nested\n  tier: L2", "nested\n", "L2"},
        {"goal: |\n  tier: inside\n", "tier: inside\n"},
        {"goal: |\r\n  one\r\n  two\r\ntier: L2\r\n", "one\ntwo\n", "L2"},
        {"goal: |\r  one\r", "one\n"},
    };
    for (const auto& c : cases) {
        const auto m = parse_loop_meta_text(c.text, "d");
        EXPECT_EQ(m.goal, c.goal) << c.text;
        EXPECT_EQ(m.tier, c.tier) << c.text;
    }
}

// A tab counts as one column, and '#' starts a comment only after a blank, so '|#x' stays whole.
// The indent is a single digit, which is why '|12' fails. Blank lines alone give an empty text
// even when '+' asks to keep them.
TEST(LoopDefinition, BlockHelpers) {
    EXPECT_EQ(block_scalar_indent(""), 0);
    EXPECT_EQ(block_scalar_indent(" \t "), 3);
    EXPECT_EQ(block_scalar_indent("  x"), 2);
    EXPECT_EQ(block_header_token(" |- # c "), "|-");
    EXPECT_EQ(block_header_token("|#x"), "|#x");
    EXPECT_TRUE(parse_block_header("").valid);
    EXPECT_TRUE(parse_block_header(">9+").valid);
    EXPECT_EQ(parse_block_header(">9+").indent, 9);
    EXPECT_FALSE(parse_block_header("|12").valid);
    EXPECT_FALSE(parse_block_header("x").valid);
    EXPECT_EQ(finalize_block_scalar(BlockStyle::folded, BlockChomping::keep, {"", ""}), "");
}

TEST(LoopDefinition, BuiltInTemplatesRead) {
    const std::string text = quillmesh::testing::read_file(std::string(QUILLMESH_SOURCE_DIR) +
                                                           "/loops/pr-babysitter/loop.yaml");
    // The fallback 'x' differs from the real name, so 'pr-babysitter' can only come from the file.
    // The values below mirror the shipped template and have to change with it.
    const auto m = parse_loop_meta_text(text, "x");
    EXPECT_EQ(m.name, "pr-babysitter");
    EXPECT_EQ(m.tier, "L3");
    EXPECT_EQ(m.cadence, "2h");
    EXPECT_EQ(m.verifier, "the pull request author");
    EXPECT_EQ(m.budget.max_tokens, 120000);
    EXPECT_EQ(m.budget.max_runs_per_day, 8);
    EXPECT_EQ(m.budget.max_wall_seconds, 1200);
    EXPECT_EQ(m.allowlist, (Strings{"comment", "push"}));
    EXPECT_EQ(m.deny, (Strings{"merge", "approve", "close", "delete"}));
    EXPECT_EQ(m.goal.rfind("Your own pull requests", 0), 0u);
    EXPECT_EQ(m.goal.back(), '\n');
}

}  // namespace
}  // namespace quillmesh::core::loop
