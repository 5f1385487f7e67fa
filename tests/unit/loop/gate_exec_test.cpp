// The gate at work: forwarding to a fake gh, attribution, the denial log and the two verbs.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/loop/loop.h"
#include "loop_fixture.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

const std::string kMarker = "> \xF0\x9F\xA4\x96 AI-assisted";

// A fake gh that stores each call's arguments NUL-separated, one file per call, says
// something on both streams and exits with $FAKE_GH_EXIT.
struct GateFixture {
    TempDir t;
    quillmesh::testing::EnvGuard env;
    platform::clock::ScopedFixedTime clock{fixture_time()};
    std::string gh = t("bin/gh");
    std::string calls = t("calls");
    std::string run = t("run");

    GateFixture() {
        quillmesh::testing::make_dirs(calls);
        quillmesh::testing::make_dirs(run);
        quillmesh::testing::write_fake_gh(gh, calls,
                                          "printf \"${FAKE_GH_OUT-gh out}\"\n[ -n \"$FAKE_GH_ERR\" "
                                          "] && printf \"$FAKE_GH_ERR\" >&2\n"
                                          "exit ${FAKE_GH_EXIT:-0}\n");
        for (const char* v :
             {"QMX_GATE_TIER", "QMX_GATE_ALLOW", "QMX_GATE_DENY", "QMX_GATE_RUNDIR",
              "QMX_GATE_RUNID", "QMX_GATE_SECRET", "QMX_GATE_ACTOR", "GH_ARGV", "QMX_GH_ARGC",
              "FAKE_GH_EXIT", "FAKE_GH_OUT", "FAKE_GH_ERR", "GH_HOST"})
            env.unset(v);
        env.set("QMX_REAL_GH", gh);
    }
    GatePolicy policy(const std::string& tier, Strings allow) const {
        return GatePolicy{tier, std::move(allow), {}, run, "r1"};
    }
    // The arguments of every call so far, in order.
    std::vector<Strings> gh_calls() const {
        std::vector<Strings> out;
        for (int i = 0; quillmesh::testing::path_exists(calls + "/call-" + std::to_string(i)); ++i)
            out.push_back(quillmesh::testing::fake_gh_call(calls, i));
        return out;
    }
    std::string denials() const { return read_file(run + "/gate-denials.jsonl"); }
    // A verifier's receipt, issued from outside the gated run.
    VerbReport issue_receipt(const Strings& words) {
        quillmesh::testing::EnvGuard outside;
        outside.unset("QMX_GATE_RUNDIR");
        outside.unset("QMX_GATE_RUNID");
        return loop_gate_issue_receipt_cmd(words);
    }
};

TEST(GateForward, ShQuote) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "''"},
        {"abc-1.2/x:y=z@w_%+,", "abc-1.2/x:y=z@w_%+,"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sh_quote(in), out) << in;
}

TEST(GateForward, AttributionGoesFirstAndOnlyOnce) {
    const std::string once = gate_apply_attribution("body", "bot", "r1");
    EXPECT_EQ(once, "\n\n" + kMarker + " by @bot in run `r1`\n\nbody");
    EXPECT_EQ(gate_apply_attribution(once, "bot", "r1"), once);
    EXPECT_EQ(gate_apply_attribution("", "a", ""), "\n\n" + kMarker + " by @a in run ``\n\n");
}

TEST(GateForward, CommentsReachGhWithAttributionAndBodiesUnchangedOtherwise) {
    GateFixture f;
    f.env.set("QMX_GATE_RUNID", "run-9");
    const std::string body_file = f.t.write("body.md", "from file");
    const std::string empty_file = f.t.write("empty.md", "");
    // Every form gh reads as the body: separate, attached, after "=", inside a cluster.
    const Strings argv = {"pr",          "comment",  "5",   "--body",   "line one\n\nline 3",
                          "--body-file", body_file,  "-F",  empty_file, "--body",
                          "--body",      "-b",       "x",   "-bY",      "-eb",
                          "z",           "--body=w", "-b=v"};
    auto r = gate_forward(f.policy("L2", {"comment"}), argv, "comment", false);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "[gate] allowed: comment (exit 0)");
    EXPECT_EQ(field(r.data, "status"), "allowed");
    const std::string block = "\n\n" + kMarker + " by @loop-agent in run `run-9`\n\n";
    ASSERT_EQ(f.gh_calls().size(), 1u);
    EXPECT_EQ(f.gh_calls()[0],
              (Strings{"pr", "comment", "5", "--body", block + "line one\n\nline 3", "--body-file",
                       body_file, "-F", empty_file, "--body", block + "--body", "-b", block + "x",
                       "-b" + block + "Y", "-eb", block + "z", "--body=" + block + "w",
                       "-b=" + block + "v"}));
    EXPECT_EQ(read_file(body_file), block + "from file");
    EXPECT_EQ(read_file(empty_file), "");
    // Other actions pass their arguments untouched.
    gate_forward(f.policy("L3", {"label"}), {"pr", "edit", "5", "--body", "b"}, "label", false);
    EXPECT_EQ(f.gh_calls()[1], (Strings{"pr", "edit", "5", "--body", "b"}));
}

TEST(GateForward, GhOutcomeBecomesTheReport) {
    // gh speaks to the agent itself; the report carries only how it ended.
    struct Case {
        const char* exit;
        bool ok;
        const char* status;
        const char* message;
    };
    const Case cases[] = {
        {"0", true, "allowed", "[gate] allowed: label (exit 0)"},
        {"1", false, "gh_error", "[gate] allowed: label (exit 1)"},
        {"4", false, "gh_error", "[gate] allowed: label (exit 4)"},
    };
    for (const auto& c : cases) {
        GateFixture f;
        f.env.set("FAKE_GH_OUT", "");
        f.env.set("FAKE_GH_EXIT", c.exit);
        auto r = gate_forward(f.policy("L3", {"label"}), {"issue", "edit", "1"}, "label", false);
        EXPECT_EQ(r.ok, c.ok) << c.message;
        EXPECT_EQ(field(r.data, "status"), c.status);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(GateForward, DenialsAreLoggedRedactedOneLineEach) {
    GateFixture f;
    const GatePolicy p = f.policy("L1", {});
    auto r = gate_forward(p, {"pr", "merge", "--subject", "my-token", "--body=Secret1", "q\"\n"},
                          "merge", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "[gate] denied (tier L1 is read-only; mutating action 'merge' denied): tier=L1 "
              "action='merge' (exit 2)");
    EXPECT_EQ(field(r.data, "status"), "denied");
    gate_deny(p, {"secret", "x", "y"}, "push", "because");
    gate_deny(p, {}, "", "r");
    EXPECT_EQ(f.denials(),
              "{\"ts\":\"2026-05-02T12:00:00.000Z\",\"action\":\"merge\",\"tier\":\"L1\",\"argv\":"
              "[\"pr\",\"merge\",\"--subject\",\"[redacted]\",\"[redacted]\",\"[redacted]\"],"
              "\"reason\":\"tier L1 is read-only; mutating action 'merge' denied\"}\n"
              "{\"ts\":\"2026-05-02T12:00:00.000Z\",\"action\":\"push\",\"tier\":\"L1\",\"argv\":"
              "[\"[redacted]\",\"[redacted]\",\"y\"],\"reason\":\"because\"}\n"
              "{\"ts\":\"2026-05-02T12:00:00.000Z\",\"action\":\"\",\"tier\":\"L1\",\"argv\":[],"
              "\"reason\":\"r\"}\n");
    EXPECT_TRUE(f.gh_calls().empty());
    // Without a run directory nothing is written, and the answer is the same.
    GatePolicy no_dir = p;
    no_dir.run_dir.clear();
    EXPECT_EQ(gate_deny(no_dir, {"pr"}, "push", "x").message,
              "[gate] denied (x): tier=L1 action='push' (exit 2)");
}

TEST(GateForward, NoRealGhIsADenial) {
    for (const char* real : {"", "dir", "missing"}) {
        GateFixture f;
        quillmesh::testing::make_dirs(f.t("dir"));
        if (std::string(real).empty())
            f.env.unset("QMX_REAL_GH");
        else
            f.env.set("QMX_REAL_GH", f.t(real));
        auto r = gate_forward(f.policy("L3", {"label"}), {"pr", "edit"}, "label", false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(field(r.data, "status"), "denied");
        EXPECT_NE(r.message.find("QMX_REAL_GH unset \xE2\x80\x94 refusing to recurse"),
                  std::string::npos);
        EXPECT_TRUE(f.gh_calls().empty());
    }
}

TEST(GateExec, ArgumentsComeFromTheShimLosslessFormThenGhArgvThenTheCommandLine) {
    GateFixture f;
    f.env.set("QMX_GATE_TIER", "L3");
    f.env.set("QMX_GATE_ALLOW", "label, comment");
    f.env.set("QMX_GATE_RUNDIR", f.run);
    f.env.set("GH_ARGV", "issue\n\nedit\n1\n--add-label\nx\n");
    EXPECT_TRUE(loop_gate_exec({"ignored"}).ok);
    const Strings lossless = {"issue", "edit", "1", "--add-label", "a\nb", ""};
    f.env.set("QMX_GH_ARGC", "6");
    for (std::size_t i = 0; i < lossless.size(); ++i)
        f.env.set("QMX_GH_ARG_" + std::to_string(i + 1), lossless[i]);
    EXPECT_TRUE(loop_gate_exec({}).ok);
    f.env.unset("QMX_GH_ARGC");
    f.env.unset("GH_ARGV");
    EXPECT_TRUE(loop_gate_exec({"issue", "edit", "--add-label", "x"}).ok);
    EXPECT_EQ(f.gh_calls(), (std::vector<Strings>{{"issue", "edit", "1", "--add-label", "x"},
                                                  lossless,
                                                  {"issue", "edit", "--add-label", "x"}}));
}

TEST(GateExec, MergeNeedsASignedReceipt) {
    GateFixture f;
    f.env.set("QMX_GATE_TIER", "L3");
    f.env.set("QMX_GATE_ALLOW", "merge");
    f.env.set("QMX_GATE_RUNDIR", f.run);
    const Strings merge = {"pr", "merge", "12", "--repo", "o/r"};
    auto unsigned_gate = loop_gate_exec(merge);
    EXPECT_FALSE(unsigned_gate.ok);
    EXPECT_EQ(unsigned_gate.message,
              "[gate] denied (no verifier receipt can be verified: QMX_GATE_SECRET is not set): "
              "tier=L3 action='merge' (exit 2)");
    f.env.set("QMX_GATE_SECRET", "k");
    auto no_receipt = loop_gate_exec(merge);
    EXPECT_NE(
        no_receipt.message.find("requires a fresh verifier receipt (loop gate-issue-receipt)"),
        std::string::npos);
    ASSERT_TRUE(f.issue_receipt({f.run, "merge", "--repo", "o/r"}).ok);
    auto passed = loop_gate_exec(merge);
    EXPECT_TRUE(passed.ok) << passed.message;
    EXPECT_EQ(f.gh_calls(), std::vector<Strings>{merge});
    // The receipt is bound to o/r: another repository is refused.
    EXPECT_FALSE(loop_gate_exec({"pr", "merge", "12", "--repo", "o/other"}).ok);
    // ... and so is o/r on another host.
    EXPECT_FALSE(loop_gate_exec({"pr", "merge", "12", "--repo", "evil.example/o/r"}).ok);
    f.env.set("GH_HOST", "evil.example");
    EXPECT_FALSE(loop_gate_exec(merge).ok);
    f.env.set("GH_HOST", "GitHub.com");
    EXPECT_TRUE(loop_gate_exec(merge).ok);
    EXPECT_EQ(f.gh_calls(), (std::vector<Strings>{merge, merge}));
}

TEST(GateCheck, VerdictLines) {
    struct Case {
        Strings words;
        const char* gh_argv;
        bool ok;
        const char* line;
    };
    const Case cases[] = {
        {{"pr", "merge", "12", "--tier", "L1"},
         "",
         false,
         "action=merge verdict=deny tier=L1 receipt=false reason=tier L1 is read-only; mutating "
         "action 'merge' denied"},
        {{"pr", "view", "1"}, "", true, "action= verdict=allow tier=env-tier receipt=false"},
        {{"--tier", "l3", "--allow", "comment", "issue", "comment", "1"},
         "",
         true,
         "action=comment verdict=allow tier=l3 receipt=false"},
        // -R is dropped, its value stays a word; the trailing --tier is dropped too.
        {{"--tier", "L3", "--allow=comment", "pr", "-R", "comment", "--tier"},
         "",
         false,
         "action=comment verdict=deny tier=L3 receipt=false reason=empty loop allowlist denies "
         "everything"},
        // GH_ARGV replaces the words but the flags still count.
        {{"pr", "view", "--tier", "L2", "--allow", "comment"},
         "pr\ncomment\n3\n",
         true,
         "action=comment verdict=allow tier=L2 receipt=false"},
    };
    for (const auto& c : cases) {
        GateFixture f;
        f.env.set("QMX_GATE_TIER", "env-tier");
        f.env.set("GH_ARGV", c.gh_argv);
        auto r = loop_gate_check(c.words);
        EXPECT_EQ(r.ok, c.ok) << c.line;
        EXPECT_EQ(r.message, c.line);
        EXPECT_EQ(field(r.data, "verdict"), c.ok ? "allow" : "deny");
        EXPECT_TRUE(f.gh_calls().empty());
    }
}

TEST(GateCheck, ReceiptCountsOnlyForMergeAndCloseWithARunDirectory) {
    GateFixture f;
    f.env.set("QMX_GATE_RUNDIR", f.run);
    ASSERT_TRUE(f.issue_receipt({f.run, "merge", "--secret", "k"}).ok);
    // Flag-like gh words reach gate-check through GH_ARGV only.
    f.env.set("GH_ARGV", "pr\nmerge\n3\n-R\no/r");
    const Strings merge = {"--tier", "L3", "--allow", "merge,comment"};
    EXPECT_EQ(loop_gate_check(merge).message, "action=merge verdict=allow tier=L3 receipt=true");
    Strings other_key = merge;
    other_key.insert(other_key.end(), {"--secret", "x"});
    EXPECT_NE(loop_gate_check(other_key).message.find("receipt=false"), std::string::npos);
    f.env.set("QMX_GATE_SECRET", "k");
    f.env.set("GH_ARGV", "pr\ncomment\n3\n-R\no/r");
    EXPECT_EQ(loop_gate_check(merge).message, "action=comment verdict=allow tier=L3 receipt=false");
    f.env.set("GH_ARGV", "pr\nmerge\n3\n-R\no/r");
    f.env.set("QMX_GATE_RUNDIR", "");
    EXPECT_FALSE(loop_gate_check(merge).ok);
}

}  // namespace
}  // namespace quillmesh::core::loop
