// Pack files: the three shapes, the merge of only what a pack names, and the loop.yaml patch.
#include <gtest/gtest.h>

#include "core/loop/pack.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;

// Parses pack texts into overrides for one loop and applies them in two ways: merge_pack_overrides
// changes a parsed LoopMeta in memory, while patch_loop_yaml_with_overrides rewrites the yaml
// text. This template is the common starting point, so a key that a pack leaves alone must come
// out with the value it has here. The last test looks packs up on disk, where PackUse decides how
// a name is tried.
const char* const kTemplate =
    "name: triage\ntier: L2\ncadence: 1h\nverifier: owner\nbudget:\n  max_tokens: 150000\n"
    "  max_runs_per_day: 1\n  max_wall_seconds: 1200\nallowlist:\n  - comment\n  - label\n"
    "deny:\n  - merge\n";

// Parses anew on each call, so what one case merges cannot carry over into the next.
LoopMeta template_meta() {
    return parse_loop_meta_text(kTemplate, "triage");
}

TEST(LoopPack, Shapes) {
    struct Case {
        const char* name;
        const char* pack;
        const char* cadence;
        const char* tier;
    };
    // In the first row the top-level cadence of 9h loses to the 5m inside loop_overrides, and the
    // tab-indented tier still counts. In the last row the triage line under skills opens the
    // entry, so its 7m wins over the 8m under loops. A result of 1h or L2 is the template's own
    // value.
    const Case cases[] = {
        {"overrides section for every loop",
         "title: x\nloop_overrides:\n  cadence: 5m\n\t\ttier: L3\n  # note\nnext: 1\ncadence: 9h\n",
         "5m", "L3"},
        {"per-loop entry",
         "name: pack\nloops:\n  other:\n    cadence: 1d\n  triage:\n    enabled: true\n"
         "    cadence: 15m\n  later:\n    cadence: 2d\n",
         "15m", "L2"},
        {"entry header with a value", "loops:\n  triage: {x}\n    cadence: 3m\n", "3m", "L2"},
        // Another loop's entry lends this one nothing, its rights least of all.
        {"no entry for the loop: nothing applied",
         "loops:\n  a:\n    cadence: 1d\n  b:\n    cadence: 2d\n    tier: L3\n", "1h", "L2"},
        {"a flat file of loop keys", "tier: L4\ncadence: 'weekly'\n", "weekly", "L4"},
        {"any line carrying the name opens the entry",
         "skills:\n  triage: yes\n    cadence: 7m\nloops:\n  triage:\n    cadence: 8m\n", "7m",
         "L2"},
    };
    for (const auto& c : cases) {
        LoopMeta m = template_meta();
        merge_pack_overrides(m, parse_pack_overrides(c.pack, "triage"));
        EXPECT_EQ(m.cadence, c.cadence) << c.name;
        EXPECT_EQ(m.tier, c.tier) << c.name;
    }
}

TEST(LoopPack, MergeChangesOnlyNamedKeys) {
    LoopMeta m = template_meta();
    merge_pack_overrides(m,
                         parse_pack_overrides("loops:\n  triage:\n    cadence: 15m\n", "triage"));
    EXPECT_EQ(m.tier, "L2");
    EXPECT_EQ(m.cadence, "15m");
    EXPECT_EQ(m.budget.max_tokens, 150000);
    EXPECT_EQ(m.budget.max_runs_per_day, 1);
    EXPECT_EQ(m.budget.max_wall_seconds, 1200);
    EXPECT_EQ(m.allowlist, (Strings{"comment", "label"}));
    EXPECT_EQ(m.verifier, "owner");

    // Starts again from the template, so the second pack is judged alone.
    m = template_meta();
    // The budget keys stand at the top level here, without a budget header, and still reach the
    // budget: 60 replaces 1200 wall seconds.
    merge_pack_overrides(
        m, parse_pack_overrides("tier: L1\nmax_runs_per_day: 0\nmax_wall_seconds: 60\n"
                                "allowlist: [push]\ndeny: []\ngoal: |\n  new goal\nverifier: ''\n",
                                "triage"));
    EXPECT_EQ(m.tier, "L1");
    EXPECT_EQ(m.budget.max_runs_per_day, 1);  // 0 means nothing here
    EXPECT_EQ(m.budget.max_wall_seconds, 60);
    EXPECT_EQ(m.allowlist, Strings{"push"});
    // An empty list does not clear the loop's own, so a pack cannot lift the deny on merge this
    // way. The empty verifier below is passed over in the same manner.
    EXPECT_EQ(m.deny, Strings{"merge"});
    // The block scalar keeps its final newline.
    EXPECT_EQ(m.goal, "new goal\n");
    EXPECT_EQ(m.verifier, "owner");
}

TEST(LoopPack, PatchReplacesAndAppends) {
    struct Case {
        const char* name;
        const char* yaml;
        const char* pack;
        const char* want;
    };
    // In the third row both limit lines present are rewritten in place, the indented one from
    // three spaces to two. With no max_tokens line to replace, a whole budget block is then
    // appended, so the two limits appear twice. In the last row both tier lines change, lose their
    // indent and end in a plain LF.
    const Case cases[] = {
        {"cadence only", kTemplate, "cadence: 15m",
         "name: triage\ntier: L2\ncadence: 15m\nverifier: owner\nbudget:\n  max_tokens: 150000\n"
         "  max_runs_per_day: 1\n  max_wall_seconds: 1200\nallowlist:\n  - comment\n  - label\n"
         "deny:\n  - merge\n"},
        {"lists become inline and their items go", kTemplate,
         "allowlist: [push, comment]\ndeny:\n  - close\nmax_tokens: 9",
         "name: triage\ntier: L2\ncadence: 1h\nverifier: owner\nbudget:\n  max_tokens: 9\n"
         "  max_runs_per_day: 1\n  max_wall_seconds: 1200\nallowlist: [push, comment]\n"
         "deny: [close]\n"},
        {"missing keys are appended", "name: x\n   max_runs_per_day: 4\nmax_wall_seconds: 5",
         "tier: L3\ncadence: 2h\nverifier: v\nmax_tokens: 7\nmax_runs_per_day: 3\n"
         "max_wall_seconds: 60",
         "name: x\n  max_runs_per_day: 3\nmax_wall_seconds: 60\ntier: L3\ncadence: 2h\n"
         "verifier: v\nbudget:\n  max_tokens: 7\n  max_runs_per_day: 3\n  max_wall_seconds: 60\n"},
        {"every matching key line, CR LF in", "tier: a\r\n  tier: b\r\n", "tier: L3",
         "tier: L3\ntier: L3\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(patch_loop_yaml_with_overrides(c.yaml, parse_pack_overrides(c.pack, "triage")),
                  c.want)
            << c.name;
    // A goal is merged in memory but never patched into the yaml, so a pack with only enabled and
    // goal yields no patch.
    EXPECT_FALSE(pack_overrides_patch(parse_pack_overrides("enabled: true\ngoal: x", "t")));
    EXPECT_TRUE(pack_overrides_patch(parse_pack_overrides("verifier: v", "t")));
}

TEST(LoopPack, FileLookup) {
    quillmesh::testing::TempDir ws;
    ws.write("packs/team.yaml", "cadence: 1d\n");
    ws.write("own.yaml", "cadence: 2d\n");
    quillmesh::testing::make_dirs(ws("packs/dir"));
    EXPECT_EQ(find_pack_file("team", ws.path(), PackUse::init), ws("packs/team.yaml"));
    EXPECT_EQ(find_pack_file("own.yaml", ws.path(), PackUse::run), ws("own.yaml"));
    // A run also tries the path with .yaml added; init takes the path as given and finds nothing.
    EXPECT_EQ(find_pack_file(ws("own"), ws.path(), PackUse::run), ws("own") + ".yaml");
    EXPECT_EQ(find_pack_file(ws("own"), ws.path(), PackUse::init), "");
    // packs/dir is a directory, which does not count as a pack file.
    EXPECT_EQ(find_pack_file("dir", ws.path(), PackUse::run), "");
    EXPECT_EQ(read_pack_text("team", ws.path(), PackUse::run), "cadence: 1d\n");
    EXPECT_EQ(read_pack_text("", ws.path(), PackUse::run), "");
}

}  // namespace
}  // namespace quillmesh::core::loop
