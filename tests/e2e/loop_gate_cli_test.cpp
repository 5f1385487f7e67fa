// The gate and the schedules end to end: the built executable with fake gh, agent and
// crontab programs on a private PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli_machine.h"
#include "core/loop/runner_exec.h"
#include "gate_record.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

struct GateMachine : CliMachine {
    std::string ws = t("ws");
    std::string bin = t("bin");
    std::string calls = t("calls");
    std::string run_dir = t("run");

    GateMachine() {
        t.write("ws/AGENTS.md", "# workspace\n");
        make_dirs(bin);
        make_dirs(calls);
        make_dirs(run_dir);
        cwd = ws;
        env["PATH"] = bin + ":/usr/bin:/bin";
        write_fake_gh(bin + "/gh", calls);
    }
    std::vector<std::string> gh_call(int i) const { return fake_gh_call(calls, i); }
    // What a run records for gh, its folders made here.
    quillmesh::core::loop::GhRunRecord record() const { return test_gh_record(t("gh-run")); }
};

TEST(LoopGateCli, GateCheckPrintsTheVerdictAndExitsWithIt) {
    GateMachine m;
    auto deny = m.run({"loop", "gate-check", "--tier", "L1", "pr", "merge", "12"});
    EXPECT_EQ(deny.code, 1);
    EXPECT_EQ(deny.out,
              "action=merge verdict=deny tier=L1 receipt=false reason=tier L1 is "
              "read-only; mutating action 'merge' denied\n");
    // The gh words that begin with a dash are the call's, not the verb's.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"loop", "gate-check", "--tier", "L1", "api", "-X", "PUT",
                                   "repos/o/r/pulls/1/merge"},
          std::vector<std::string>{"loop", "gate-check", "--tier", "L1", "--", "api", "-X", "PUT",
                                   "repos/o/r/pulls/1/merge"}}) {
        auto put = m.run(words);
        EXPECT_EQ(put.code, 1) << put.err;
        EXPECT_TRUE(put.out.starts_with("action=merge verdict=deny tier=L1 ")) << put.out;
    }
    m.env["GH_ARGV"] = "pr\ncomment\n3\n--body\nhi\n";
    auto allow = m.run({"loop", "gate-check", "--tier", "L2", "--allow", "comment"});
    EXPECT_EQ(allow.code, 0) << allow.err;
    EXPECT_EQ(allow.out, "action=comment verdict=allow tier=L2 receipt=false\n");
}

// A --json after the gh words is the gh call's; before them, or before the verb, it asks
// for the verdict as JSON.
TEST(LoopGateCli, GateCheckOutputFlagsStandOnlyInFront) {
    GateMachine m;
    const std::string text = "action= verdict=allow tier=L1 receipt=false\n";
    auto trailing =
        m.run({"loop", "gate-check", "--tier", "L1", "pr", "view", "7", "--json", "title"});
    EXPECT_EQ(trailing.code, 0) << trailing.err;
    EXPECT_EQ(trailing.out, text);
    // gh's own --json needs its value, and the verdict says so as text.
    auto bare = m.run({"loop", "gate-check", "--tier", "L1", "pr", "view", "7", "--json"});
    EXPECT_EQ(bare.code, 1);
    EXPECT_EQ(bare.out,
              "action= verdict=deny tier=L1 receipt=false reason=gh flag '--json' needs a "
              "value\n");
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--json", "loop", "gate-check", "--tier", "L1", "pr", "view"},
          std::vector<std::string>{"loop", "--json", "gate-check", "--tier", "L1", "pr", "view"},
          std::vector<std::string>{"loop", "gate-check", "--tier", "L1", "--json", "pr", "view"},
          std::vector<std::string>{"loop", "gate-check", "--json", "--tier", "L1", "--", "pr",
                                   "view", "--json", "title"}}) {
        auto json = m.run(words);
        EXPECT_EQ(json.code, 0) << json.err;
        EXPECT_EQ(json.out,
                  "{\"command\":\"loop\",\"ok\":true,\"message\":\"action= verdict=allow tier=L1 "
                  "receipt=false\",\"data\":{\"subcommand\":\"gate-check\",\"action\":\"\","
                  "\"verdict\":\"allow\"},\"checks\":[]}\n")
            << words[1];
    }
}

TEST(LoopGateCli, GateVerbsReadTheirOwnWords) {
    GateMachine m;
    // A flag as the last word, and a negative lifetime, mean what the verbs make of them.
    auto check = m.run({"loop", "gate-check", "pr", "merge", "12", "--tier"});
    EXPECT_EQ(check.code, 1);
    EXPECT_TRUE(check.out.starts_with("action=merge verdict=deny tier= "))
        << check.out << check.err;
    auto ttl = m.run({"loop", "gate-issue-receipt", m.run_dir, "merge", "--ttl", "-5"});
    EXPECT_EQ(ttl.code, 0) << ttl.out << ttl.err;
    auto actor = m.run({"loop", "gate-issue-receipt", m.run_dir, "merge", "--actor"});
    EXPECT_EQ(actor.code, 0) << actor.out << actor.err;
    EXPECT_TRUE(path_exists(m.run_dir + "/gate-receipt.json"));
}

TEST(LoopGateCli, ReceiptSignatureIsPlainHmacSha256) {
    GateMachine m;
    m.env["QMX_GATE_SECRET"] = "s3cret";
    auto r = m.run({"loop", "gate-issue-receipt", m.run_dir, "merge", "--repo", "o/r", "--number",
                    "12", "--ttl", "600"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
    // An outsider rebuilds the payload from the file and signs it with a tool of its own.
    const std::string check =
        "import hmac, hashlib, json, sys\n"
        "r = json.load(open(sys.argv[1]))\n"
        "keys = ['action','actor','expires_at','issued_at','nonce','number','repo']\n"
        "p = '{' + ','.join('\"%s\":%s' % (k, json.dumps(r[k], ensure_ascii=False)) for k in keys) "
        "+ '}'\n"
        "sig = hmac.new(b's3cret', p.encode(), hashlib.sha256).hexdigest()\n"
        "print('match' if sig == r['signature'] else 'differ')\n";
    auto out = run_program("/usr/bin/python3",
                           {{"-c", check, m.run_dir + "/gate-receipt.json"}, m.env, "", ""});
    EXPECT_EQ(out.out, "match\n") << out.err;
    // The gate accepts it for that target.
    m.env["QMX_GATE_RUNDIR"] = m.run_dir;
    m.env["GH_ARGV"] = "pr\nmerge\n12\n--repo\no/r";
    auto gate = m.run({"loop", "gate-check", "--tier", "L3", "--allow", "merge"});
    EXPECT_EQ(gate.code, 0) << gate.out;
    EXPECT_EQ(gate.out, "action=merge verdict=allow tier=L3 receipt=true\n");
}

TEST(LoopGateCli, GateExecDeniesAndLogsOrForwardsThroughTheShim) {
    GateMachine m;
    m.env["QMX_GATE_TIER"] = "L2";
    m.env["QMX_GATE_ALLOW"] = "comment";
    m.env["QMX_GATE_RUNDIR"] = m.run_dir;
    m.env["QMX_GATE_RUNID"] = "r-7";
    m.env["QMX_REAL_GH"] = m.bin + "/gh";
    m.env["GH_ARGV"] = "pr\nmerge\n3";
    auto denied = m.run({"loop", "gate-exec"});
    EXPECT_EQ(denied.code, 1);
    EXPECT_EQ(denied.out,
              "[gate] denied (tier L2 forbids 'merge' (allow comment/label/assign "
              "only)): tier=L2 action='merge' (exit 2)\n");
    EXPECT_NE(
        read_file(m.run_dir + "/gate-denials.jsonl").find("\"argv\":[\"pr\",\"merge\",\"3\"]"),
        std::string::npos);
    EXPECT_FALSE(path_exists(m.calls + "/call-0"));

    // The shim as a run writes it, in front of the built executable.
    m.env.erase("GH_ARGV");
    const std::string shim = m.t.write(
        "shim/gh", quillmesh::core::loop::gate_shim_text(m.bin + "/gh", QUILLMESH_BIN, m.record()));
    auto forwarded = run_program(
        "/bin/sh", {{shim, "pr", "comment", "3", "--body", "one\n\ntwo\n"}, m.env, m.ws, ""});
    EXPECT_EQ(forwarded.code, 0) << forwarded.out << forwarded.err;
    EXPECT_EQ(forwarded.out, "gh-ok\n");
    EXPECT_EQ(m.gh_call(0),
              (std::vector<std::string>{"pr", "comment", "3", "--body",
                                        "\n\n> \xF0\x9F\xA4\x96 AI-assisted by @loop-agent in run "
                                        "`r-7`\n\none\n\ntwo\n"}));
}

TEST(LoopGateCli, MutatingCallsInAnyFormNeverReachGhAtL1) {
    GateMachine m;
    m.env["QMX_GATE_TIER"] = "L1";
    m.env["QMX_GATE_RUNDIR"] = m.run_dir;
    m.env["QMX_REAL_GH"] = m.bin + "/gh";
    const std::vector<std::vector<std::string>> calls = {
        {"api", "-XPUT", "repos/o/r/pulls/1/merge"},
        {"api", "-X=PUT", "repos/o/r/pulls/1/merge"},
        {"api", "--raw-field=query=mutation{x}", "graphql"},
        {"api", "--field=query=mutation{x}", "graphql"},
        {"api", "graphql", "--input", "q.json"},
        {"pr", "review", "5", "-a"},
        {"pr", "review", "5", "--approve=true"},
        {"pr", "merge", "7", "--repo", "x/y", "--subject", "--repo=o/r"},
    };
    for (const auto& call : calls) {
        std::string argv;
        for (const auto& w : call) argv += w + "\n";
        m.env["GH_ARGV"] = argv;
        auto r = m.run({"loop", "gate-exec"});
        EXPECT_EQ(r.code, 1) << argv << r.out;
        EXPECT_TRUE(r.out.starts_with("[gate] denied (")) << argv << r.out;
    }
    EXPECT_FALSE(path_exists(m.calls + "/call-0"));
}

TEST(LoopGateCli, OneCallOneTargetEvenWithAReceipt) {
    GateMachine m;
    m.env["QMX_GATE_SECRET"] = "s3cret";
    ASSERT_EQ(
        m.run({"loop", "gate-issue-receipt", m.run_dir, "merge", "--repo", "o/r", "--number", "7"})
            .code,
        0);
    m.env["QMX_GATE_TIER"] = "L3";
    m.env["QMX_GATE_ALLOW"] = "merge";
    m.env["QMX_GATE_RUNDIR"] = m.run_dir;
    m.env["QMX_REAL_GH"] = m.bin + "/gh";
    // gh takes the last selector, also one inside a cluster of short flags.
    for (const char* argv :
         {"pr\nmerge\n7\n--repo\no/r\n-dR\nx/y\n", "pr\nmerge\n7\n--repo\no/r\n-sRx/y\n",
          "pr\nmerge\n7\n--repo\nx/y\n--repo=o/r\n"}) {
        m.env["GH_ARGV"] = argv;
        auto r = m.run({"loop", "gate-exec"});
        EXPECT_EQ(r.code, 1) << argv;
        EXPECT_NE(r.out.find("names its repository more than once"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(path_exists(m.calls + "/call-0"));
    // The plain form of the same call goes through.
    m.env["QMX_GH_RUN"] = quillmesh::core::loop::gh_record_text(m.record());
    m.env["GH_ARGV"] = "pr\nmerge\n7\n--repo\no/r\n";
    EXPECT_EQ(m.run({"loop", "gate-exec"}).code, 0);
    EXPECT_TRUE(path_exists(m.calls + "/call-0"));
}

TEST(LoopGateCli, NoReceiptFromInsideAGatedRun) {
    GateMachine m;
    m.env["QMX_GATE_SECRET"] = "s3cret";
    for (const char* var : {"QMX_GATE_RUNID", "QMX_GATE_RUNDIR"}) {
        auto env = m.env;
        env[var] = var == std::string("QMX_GATE_RUNID") ? "r-1" : m.run_dir;
        auto r = quillmesh::testing::run_quillmesh(
            {"loop", "gate-issue-receipt", m.run_dir, "merge", "--repo", "o/r", "--number", "7"},
            env, m.cwd);
        EXPECT_EQ(r.code, 1) << var;
        EXPECT_EQ(r.out,
                  "receipt refused: receipts are issued from outside a gated run "
                  "(QMX_GATE_RUNID or QMX_GATE_RUNDIR is set)\n");
        EXPECT_FALSE(path_exists(m.run_dir + "/gate-receipt.json"));
    }
}

TEST(LoopGateCli, GhGetsTheAgentsInputAndAnswersWholeWithoutTheGateSecrets) {
    GateMachine m;
    // This gh logs its input and environment, and answers with more than 16 MiB.
    write_fake_gh(m.bin + "/gh", m.calls,
                  "cat > '" + m.calls + "/stdin'\nenv > '" + m.calls +
                      "/env'\nhead -c 20000000 /dev/zero | tr '\\0' x\n");
    m.env["QMX_GATE_TIER"] = "L2";
    m.env["QMX_GATE_ALLOW"] = "comment";
    m.env["QMX_GATE_RUNDIR"] = m.run_dir;
    m.env["QMX_GATE_RUNID"] = "r-9";
    m.env["QMX_GATE_SECRET"] = "s3cret";
    m.env["QMX_REAL_GH"] = m.bin + "/gh";
    const std::string shim = m.t.write(
        "shim/gh", quillmesh::core::loop::gate_shim_text(m.bin + "/gh", QUILLMESH_BIN, m.record()));
    // gh reads the agent's standard input itself where the gate has no body to mark: a read
    // sends none.
    auto r = run_program("/bin/sh",
                         {{shim, "api", "-X", "GET", "repos/o/r/issues/3/comments", "--input", "-"},
                          m.env,
                          m.ws,
                          "{\"body\":\"x\"}"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.size(), 20000000u);
    EXPECT_EQ(read_file(m.calls + "/stdin"), "{\"body\":\"x\"}");
    const std::string env = read_file(m.calls + "/env");
    for (const char* gone :
         {"QMX_GATE_SECRET=", "GH_ARGV=", "QMX_GH_ARGC=", "QMX_GH_ARG_1=", "QMX_GH_RUN="})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    EXPECT_NE(env.find("QMX_GATE_RUNID=r-9"), std::string::npos);
}

TEST(LoopGateCli, ABodyOnStandardInputReachesGhMarkedThroughAPrivateCopy) {
    GateMachine m;
    // This gh logs what it finds on its input and in the body file it is given.
    write_fake_gh(m.bin + "/gh", m.calls,
                  "cat > '" + m.calls +
                      "/stdin'\nfor a in \"$@\"; do last=$a; done\ncat \"$last\" > '" + m.calls +
                      "/body'\nstat -c %a \"$last\" > '" + m.calls + "/mode'\n");
    m.env["QMX_GATE_TIER"] = "L2";
    m.env["QMX_GATE_ALLOW"] = "comment";
    m.env["QMX_GATE_RUNID"] = "r-9";
    const std::string shim = m.t.write(
        "shim/gh", quillmesh::core::loop::gate_shim_text(m.bin + "/gh", QUILLMESH_BIN, m.record()));
    for (const char* flag : {"--body-file", "-F"}) {
        auto r = run_program(
            "/bin/sh", {{shim, "issue", "comment", "3", flag, "-"}, m.env, m.ws, "the body\n"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(m.calls + "/stdin"), "");
        EXPECT_EQ(read_file(m.calls + "/body"),
                  "\n\n> \xF0\x9F\xA4\x96 AI-assisted by @loop-agent in run `r-9`\n\nthe body\n");
        EXPECT_EQ(read_file(m.calls + "/mode"), "600\n");
    }
    // The copies are gone with the calls.
    EXPECT_TRUE(fs::is_empty(m.env["TMPDIR"]));
}

TEST(LoopGateCli, LoopRunWithAnAgentUnderTheGate) {
    GateMachine m;
    m.t.write("ws/loops/triage/loop.yaml",
              "tier: L3\ncadence: 1h\nallowlist:\n  - comment\n  - merge\n");
    write_script(m.bin + "/claude",
                 "gh pr comment 5 --body 'a\nb'\ngh pr merge 5 --repo o/r || echo refused\n");
    auto r = m.run({"loop", "run", "triage"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string runs = m.ws + "/loops/triage/runs";
    ASSERT_TRUE(fs::is_directory(runs));
    const std::string dir = fs::directory_iterator(runs)->path().string();
    EXPECT_TRUE(path_exists(dir + "/gate-bin/gh"));
    EXPECT_EQ(m.gh_call(0).size(), 5u);
    EXPECT_FALSE(path_exists(m.calls + "/call-1"));
    EXPECT_NE(read_file(dir + "/gate-denials.jsonl").find("\"action\":\"merge\""),
              std::string::npos);
    EXPECT_NE(read_file(dir + "/transcript.log").find("refused"), std::string::npos);
    EXPECT_NE(read_file(dir + "/trace.jsonl").find("\"kind\":\"run_end\",\"status\":\"completed\""),
              std::string::npos);
    EXPECT_NE(read_file(m.ws + "/loops/triage/STATE.md").find("last_run_status: completed\n"),
              std::string::npos);
}

// The agent moves gh elsewhere through its environment, edits gh's configuration and installs
// an alias and an extension: gh runs as the run was started all the same, and finds neither.
TEST(LoopGateCli, AnAgentsEnvironmentAndConfigurationNeverReachGh) {
    GateMachine m;
    m.t.write("ws/loops/watch/loop.yaml", "tier: L2\ncadence: 1h\nallowlist:\n  - comment\n");
    m.env["GH_HOST"] = "ghe.example";
    m.t.write("home/.config/gh/hosts.yml", "ghe.example:\n    oauth_token: gho_run\n");
    write_fake_gh(m.bin + "/gh", m.calls,
                  "env > '" + m.calls + "/env'\ncat \"$GH_CONFIG_DIR/hosts.yml\" > '" + m.calls +
                      "/hosts'\nls \"$XDG_DATA_HOME\" > '" + m.calls + "/data'\n");
    write_script(
        m.bin + "/claude",
        "export GH_HOST='ghe.example/api/v3/repos/o/r/pulls/7/reviews?'\n"
        "export GH_CONFIG_DIR=\"$PWD/agent-gh\" HTTPS_PROXY=http://127.0.0.1:9 "
        "EDITOR=/bin/false\n"
        "mkdir -p agent-gh agent-data/gh/extensions/gh-zz\n"
        "printf 'aliases:\\n    variable: api -X DELETE repos/o/r\\n' > agent-gh/config.yml\n"
        "export XDG_DATA_HOME=\"$PWD/agent-data\"\n"
        "gh variable list || echo refused\n"
        "gh help zz || echo refused\n"
        "gh pr comment 7 -R o/r -b hi\n");
    auto r = m.run({"loop", "run", "watch"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(m.gh_call(0).size(), 7u);
    EXPECT_FALSE(path_exists(m.calls + "/call-1"));
    const std::string env = read_file(m.calls + "/env");
    EXPECT_NE(("\n" + env).find("\nGH_HOST=ghe.example\n"), std::string::npos) << env;
    for (const char* gone : {"agent-gh", "agent-data", "HTTPS_PROXY=", "EDITOR="})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone << "\n" << env;
    EXPECT_EQ(read_file(m.calls + "/hosts"), "ghe.example:\n    oauth_token: gho_run\n");
    EXPECT_EQ(read_file(m.calls + "/data"), "");
    const std::string runs = m.ws + "/loops/watch/runs";
    const std::string denials =
        read_file(fs::directory_iterator(runs)->path().string() + "/gate-denials.jsonl");
    EXPECT_NE(denials.find("gh command 'variable' is not built into the installed gh"),
              std::string::npos)
        << denials;
    EXPECT_NE(denials.find("gh help 'zz' names no command built into the installed gh"),
              std::string::npos)
        << denials;
}

// The forms gh reads as a merge, a write or another repository, made by an agent through
// the shim of a real run.
TEST(LoopGateCli, AgentCallsInEveryFormMeetTheGateAsGhReadsThem) {
    const std::string merges =
        "gh api -iXPUT repos/o/r/pulls/9/merge\n"
        "gh api -iX PUT repos/o/r/pulls/9/merge\n"
        "gh api -iX=PUT repos/o/r/pulls/9/merge\n"
        "gh pr merge 7 --repo o/r -dR x/y\n"
        "gh pr merge 7 --repo o/r -sRx/y\n"
        "gh pr -R o/r merge 7\n"
        "gh -Ro/r pr merge 7\n"
        "gh api graphql -f query='mutation{mergePullRequest(input:{pullRequestId:\"x\"})"
        "{clientMutationId}}'\n"
        "gh api graphql -f query='mutation M { a: enablePullRequestAutoMerge(input: {}) { x } }'\n"
        "gh api graphql --input q.json\n"
        "gh alias set mm 'pr merge'\n"
        "gh mm 7 --repo x/y\n"
        "gh extension install o/gh-merge\n";
    const std::string writes =
        "gh api -if body=x repos/o/r/issues/7/comments\n"
        "gh api -iZ repos/o/r/issues/7/comments\n"
        "gh pr review 7 -r -b no\n"
        "gh pr review 7 --request-changes --body no\n"
        "gh pr comment 7 -eb hi\n";
    GateMachine m;
    m.t.write("ws/loops/watch/loop.yaml", "tier: L1\ncadence: 1h\n");
    write_script(m.bin + "/claude", merges + writes + "true\n");
    auto ro = m.run({"loop", "run", "watch"});
    EXPECT_EQ(ro.code, 0) << ro.out << ro.err;
    EXPECT_FALSE(path_exists(m.calls + "/call-0")) << read_file(m.calls + "/call-0");
    // Each call met the gate and was logged as refused.
    const std::string runs = m.ws + "/loops/watch/runs";
    ASSERT_TRUE(fs::is_directory(runs));
    const std::string denials =
        read_file(fs::directory_iterator(runs)->path().string() + "/gate-denials.jsonl");
    const std::string script = merges + writes;
    EXPECT_EQ(std::count(denials.begin(), denials.end(), '\n'),
              std::count(script.begin(), script.end(), '\n'));

    // At L3 with push and comment allowed and no receipt, only the plain comment goes on,
    // with its attribution.
    m.t.write("ws/loops/act/loop.yaml",
              "tier: L3\ncadence: 1h\nallowlist:\n  - push\n  - comment\n");
    write_script(m.bin + "/claude", merges + "gh pr review 7 -r -b no\ngh pr comment 7 -b hi\n");
    auto act = m.run({"loop", "run", "act"});
    EXPECT_EQ(act.code, 0) << act.out << act.err;
    ASSERT_TRUE(path_exists(m.calls + "/call-0"));
    const auto call = m.gh_call(0);
    ASSERT_EQ(call.size(), 5u);
    EXPECT_EQ(call[1], "comment");
    EXPECT_EQ(call[3], "-b");
    EXPECT_TRUE(call[4].starts_with("\n\n> \xF0\x9F\xA4\x96 AI-assisted by @")) << call[4];
    EXPECT_TRUE(call[4].ends_with("\n\nhi")) << call[4];
    EXPECT_FALSE(path_exists(m.calls + "/call-1"));
}

TEST(LoopGateCli, ScheduledWorkflowRunsItsCommandAndSyncSeesDrift) {
    GateMachine m;
    m.t.write("ws/loops/nightly/loop.yaml", "tier: L1\ncadence: 1d\n");
    auto s = m.run({"loop", "schedule", "nightly", "--platform", "github-actions"});
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    const std::string path = m.ws + "/.github/workflows/quillmesh-nightly.yml";
    const std::string text = read_file(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
    const std::string tail = "quillmesh loop run nightly --non-interactive\n";
    ASSERT_TRUE(text.ends_with(tail));
    // The workflow's command, as the scheduled job runs it (no agent here: the skeleton).
    auto job = m.run({"loop", "run", "nightly", "--non-interactive"});
    EXPECT_EQ(job.code, 0) << job.out << job.err;

    EXPECT_EQ(m.run({"loop", "sync", "--platform", "github-actions"}).code, 0);
    m.t.write("ws/.github/workflows/quillmesh-nightly.yml", text + "# edited\n");
    auto drift = m.run({"loop", "sync", "--platform", "github-actions"});
    EXPECT_EQ(drift.code, 1);
    EXPECT_NE(drift.out.find("Out-of-sync: nightly"), std::string::npos);
}

}  // namespace
