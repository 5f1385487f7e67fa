// Agent runs under the gh gate: the shim, the wall limit, and how `loop run` records the end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/roots.h"
#include "core/loop/gate_gh_env.h"
#include "core/loop/runner_exec.h"
#include "failing_disk.h"
#include "loop_fixture.h"

namespace quillmesh::core::loop {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::write_script;

// The built executable stands behind the shim, as it does for a real run.
struct RunnerFixture : LoopFixture {
    // Base members are built first, so home() and ws() are ready when these initialisers run. The
    // first test expects the shim to exec this same path.
    base::ScopedExecutablePath self{QUILLMESH_BIN};
    std::string calls = home("gh-calls");
    std::string run = ws("run");

    RunnerFixture() {
        quillmesh::testing::make_dirs(calls);
        quillmesh::testing::make_dirs(run);
        // Values inherited from the shell that runs the tests would reach the agent and its gh.
        // The merge refusal further down also depends on QMX_GATE_SECRET being unset, since its
        // recorded reason says so.
        for (const char* v : {"QMX_GATE_SECRET", "QMX_GATE_ACTOR", "GH_ARGV", "QMX_GH_ARGC"})
            env.unset(v);
    }
    // Not done by the constructor, because one test needs a PATH without gh.
    void fake_gh() const { quillmesh::testing::write_fake_gh(bin("gh"), calls); }
    // The script takes the place of codex. With no model given it is called as `codex exec
    // <prompt>`, so a body finds the joined system and user prompt in $2.
    void agent(const std::string& body) const { write_script(bin("codex"), body); }
    // Calls are numbered from 0 in the order they reached gh, and a command the gate refuses takes
    // no number.
    std::vector<std::string> gh_call(int i) const {
        return quillmesh::testing::fake_gh_call(calls, i);
    }
};

TEST(RunnerExec, ShimAndGateEnvironmentReachTheAgent) {
    RunnerFixture f;
    f.fake_gh();
    // The bar after each argument makes the boundaries visible: two bars in the transcript mean
    // two arguments, `exec` and the joined prompt. `command -v gh` then prints whichever gh the
    // agent's PATH finds first, which must be the shim.
    f.agent(
        "printf '%s|' \"$@\"; echo; echo \"tier=$QMX_GATE_TIER allow=$QMX_GATE_ALLOW "
        "dir=$QMX_GATE_RUNDIR id=$QMX_GATE_RUNID\"; command -v gh\n");
    // The empty tier and the folder "ignored" are both replaced on the way to the agent, which
    // sees L1 and the real run folder. The run id passes through unchanged.
    GatePolicy p{"", {"comment", "label"}, {"merge"}, "ignored", "r-1"};
    const RunnerResult r =
        execute_loop_runner("codex", "do it", "sys", f.ws.path(), open_dir(f.run), 30, p, "");
    ASSERT_TRUE(r.spawned);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.transcript, f.run + "/transcript.log");
    // An empty tier is gated as L1.
    EXPECT_EQ(read_file(r.transcript),
              "exec|sys\n\n---\n\ndo it|\ntier=L1 allow=comment,label "
              "dir=" +
                  f.run + " id=r-1\n" + f.run + "/gate-bin/gh\n");
    const std::string shim = f.run + "/gate-bin/gh";
    // The record holds the run's environment (a proxy's password, say): only the user reads
    // the shim or lists its folder.
    struct stat st {};
    ASSERT_EQ(::stat(shim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((f.run + "/gate-bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The shim carries the run's record of how gh runs, set by itself for gate-exec.
    const std::string text = read_file(shim);
    // Head and tail frame the record: the assignments stand on the same line as exec, so the text
    // between the two quotes is the record and nothing else.
    const std::string head = "\nQMX_REAL_GH=" + sh_quote(f.bin("gh")) + " QMX_GH_RUN='";
    const std::string tail = "' exec " + sh_quote(QUILLMESH_BIN) + " loop gate-exec\n";
    ASSERT_NE(text.find(head), std::string::npos) << text;
    ASSERT_TRUE(text.ends_with(tail)) << text;
    // Both asserts above must hold before this arithmetic, or the length taken below would be
    // meaningless. The record starts right after head and runs up to tail, so its length is the
    // whole size less the tail and less the start.
    const auto from = text.find(head) + head.size();
    const auto record = read_gh_record(text.substr(from, text.size() - tail.size() - from));
    ASSERT_TRUE(record) << text;
    // Building the shim again from the parsed record must give the same bytes, which proves that
    // reading the record loses nothing and that the shim holds no other text.
    EXPECT_EQ(text, gate_shim_text(f.bin("gh"), QUILLMESH_BIN, *record));
    // gh's private folders went with the run; its commands were read from gh itself.
    const std::string* config = record->value("GH_CONFIG_DIR");
    ASSERT_NE(config, nullptr);
    EXPECT_TRUE(config->starts_with(f.home(".cache/quillmesh-gh/run-"))) << *config;
    EXPECT_FALSE(path_exists(*config));
    EXPECT_TRUE(record->builtins.has("pr"));
}

// Without gh's private folders the agent's gh would run as the agent sets it up: no start.
TEST(RunnerExec, WhenGhsPrivateFoldersCannotBeMadeTheAgentIsNotStarted) {
    RunnerFixture f;
    f.fake_gh();
    f.agent("touch '" + f.home("agent-ran") + "'\n");
    // A plain file where the cache folder should be makes creating anything below it fail for
    // every user, root included, which permission bits would not do.
    f.home.write("cache-is-a-file", "");
    f.env.set("XDG_CACHE_HOME", f.home("cache-is-a-file"));
    const RunnerResult r = execute_loop_runner("codex", "p", "s", "", open_dir(f.run), 30,
                                               GatePolicy{"L1", {}, {}, "", ""}, "");
    EXPECT_FALSE(r.spawned);
    EXPECT_TRUE(
        r.error.starts_with("cannot prepare gh for the gate: cannot make gh's private "
                            "folder below " +
                            f.home("cache-is-a-file/quillmesh-gh")))
        << r.error;
    // The agent's only act is to leave this file, so its absence shows that the script never ran.
    EXPECT_FALSE(path_exists(f.home("agent-ran")));
    EXPECT_FALSE(path_exists(f.run + "/gate-bin"));
}

TEST(RunnerExec, WithoutGhOnThePathTheAgentRunsUngatedAndUnknownRunnersStartNothing) {
    RunnerFixture f;
    // The brackets keep an unset tier visible: the policy says L2, yet the transcript must read
    // `tier=[]`, because without gh no gate environment is set.
    f.agent("echo \"tier=[$QMX_GATE_TIER]\"\n");
    GatePolicy p{"L2", {}, {}, "", "r"};
    // This test never makes the folder "missing", and the agent must start all the same.
    auto r = execute_loop_runner("codex", "p", "s", f.ws("missing"), open_dir(f.run), 30, p, "");
    ASSERT_TRUE(r.spawned);
    EXPECT_EQ(read_file(r.transcript), "tier=[]\n");
    EXPECT_FALSE(path_exists(f.run + "/gate-bin"));

    // Both runs share one run folder, so the first transcript has to go before its absence can say
    // anything about the second run.
    std::filesystem::remove(r.transcript);
    auto unknown = execute_loop_runner("nobody", "p", "s", "", open_dir(f.run), 30, p, "");
    EXPECT_FALSE(unknown.spawned);
    EXPECT_EQ(unknown.exit_code, 0);
    EXPECT_EQ(unknown.elapsed_sec, 0);
    EXPECT_FALSE(path_exists(unknown.transcript));
}

TEST(RunnerExec, WallLimitStopsTheAgentAndEverythingItStarted) {
    RunnerFixture f;
    const std::string pid_file = f.home("child.pid");
    // The background sleep is the process under test. Its pid is saved before the agent blocks in
    // a sleep of its own, and both sleeps far outlast the limit of 1 second.
    f.agent("echo started\n/bin/sleep 60 & echo $! > '" + pid_file + "'\n/bin/sleep 60\n");
    const RunnerResult r = execute_loop_runner("codex", "p", "s", "", open_dir(f.run), 1,
                                               GatePolicy{"L1", {}, {}, "", ""}, "");
    ASSERT_TRUE(r.spawned);
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(read_file(r.transcript),
              "started\n\n[runner] wall timeout after 1s \xE2\x80\x94 process killed\n");
    // stoi stops at the newline that echo wrote after the number.
    const pid_t child = std::stoi(read_file(pid_file));
    bool alive = true;
    // The killed child may take a moment to disappear, so this polls for at most 300 times 10 ms,
    // about 3 seconds, and stops as soon as the child is gone.
    for (int i = 0; alive && i < 300; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
        // The state letter follows the command name in parentheses, as in `123 (sleep) Z`. A
        // zombie has already died and only waits to be reaped, so it counts as gone, as does a
        // process with no stat text to read.
        alive = !stat.empty() && stat.find(") Z") == std::string::npos;
        if (alive) ::usleep(10000);
    }
    EXPECT_FALSE(alive) << "the agent's child outlived its limit";
}

struct LoopRunFixture : RunnerFixture {
    LoopRunFixture() {
        fake_gh();
        // Merge is on the allowlist on purpose: its refusal under L3 then comes from the missing
        // verifier receipt and not from the list.
        make_loop("triage",
                  "tier: L3\ncadence: 1h\nrequest: Triage the queue.\nverifier: lead\nallowlist:\n"
                  "  - comment\n  - merge\n");
    }
    // No wall limit is set here, so the run uses the default, which the expected message shows as
    // 900s.
    VerbReport run_it() const {
        LoopOptions o;
        o.subcommand = "run";
        o.name = "triage";
        o.runner = "codex";
        return verb(o);
    }
    // Needs a report that carries run_id, since the run's folder is named after it.
    std::string run_dir(const VerbReport& r) const {
        return loop_dir("triage") + "/runs/" + field(r.data, "run_id");
    }
};

TEST(LoopRunAgent, CommentPassesWithAttributionMergeIsRefusedAndTheRunIsRecorded) {
    LoopRunFixture f;
    // This text must win over the request in the loop's settings, and its blank lines and indent
    // are there to show that nothing is trimmed.
    f.ws.write("loops/triage/request.md", "\n  From the file.\n\n");
    // The `||` turns the refused merge into a marker in the transcript and lets the script go on.
    // The last command decides the exit code, so the run only counts as completed if the comment
    // with an empty body gets through.
    f.agent("printf '%s' \"$2\" > '" + f.home("prompt") +
            "'\n"
            "gh pr comment 5 --body 'first line\n\nthird line'\n"
            "gh pr merge 5 --repo o/r || echo merge-refused\n"
            "gh issue comment 6 --body ''\n");
    const VerbReport r = f.run_it();
    ASSERT_TRUE(r.ok) << r.message;
    const std::string dir = f.run_dir(r);
    const std::string id = field(r.data, "run_id");
    EXPECT_EQ(r.message,
              "[loop] Running triage (tier=L3 cadence=1h)\n[loop] LLM runner: codex (wall 900s)\n"
              "[loop] transcript \xE2\x86\x92 " +
                  dir +
                  "/transcript.log (exit 0, 0s)\n"
                  "[loop] STATE.md updated (completed, runs_today+1)");
    EXPECT_EQ(field(r.data, "status"), "completed");
    EXPECT_EQ(field(r.data, "transcript"), dir + "/transcript.log");

    // The attribution goes in front of the body, so an empty body is sent as this block alone.
    const std::string block =
        "\n\n> \xF0\x9F\xA4\x96 AI-assisted by @loop-agent in run `" + id + "`\n\n";
    EXPECT_EQ(f.gh_call(0), (std::vector<std::string>{"pr", "comment", "5", "--body",
                                                      block + "first line\n\nthird line"}));
    EXPECT_EQ(f.gh_call(1), (std::vector<std::string>{"issue", "comment", "6", "--body", block}));
    // Three commands were issued but only two reached gh: the merge was stopped before it, which
    // is why the issue comment is call 1.
    EXPECT_FALSE(path_exists(f.calls + "/call-2"));
    const std::string denials = read_file(dir + "/gate-denials.jsonl");
    EXPECT_NE(denials.find("\"action\":\"merge\",\"tier\":\"L3\",\"argv\":[\"pr\",\"merge\",\"5\","
                           "\"--repo\",\"o/r\"],\"reason\":\"no verifier receipt can be verified: "
                           "QMX_GATE_SECRET is not set\"}\n"),
              std::string::npos)
        << denials;
    EXPECT_NE(read_file(dir + "/transcript.log").find("merge-refused"), std::string::npos);
    // The trace names the transcript relative to the run folder, while the report gives its full
    // path.
    EXPECT_EQ(read_file(dir + "/trace.jsonl"),
              "{\"kind\":\"run_end\",\"status\":\"completed\",\"runner\":\"codex\",\"run_id\":\"" +
                  id +
                  "\",\"transcript\":\"transcript.log\",\"exit_code\":0,\"timed_out\":false,"
                  "\"elapsed_sec\":0}\n");
    const LoopState state = read_state_md(f.loop_dir("triage"));
    EXPECT_EQ(state.last_run_status, "completed");
    EXPECT_EQ(state.last_run_id, id);
    EXPECT_EQ(state.runs_today, 1);
    // The prompt is request.md as written; the system prompt names the run and the verifier.
    EXPECT_TRUE(read_file(f.home("prompt"))
                    .starts_with("You are executing loop 'triage' (run " + id +
                                 ", tier L3). Verifier for mutating "
                                 "actions: lead. When finished"));
    // The separator ends in two newlines and the file begins with one, hence three in a row after
    // the dashes.
    EXPECT_TRUE(read_file(f.home("prompt")).ends_with("\n\n---\n\n\n  From the file.\n\n"));
}

TEST(LoopRunAgent, AFailingAgentIsRecordedAsFailed) {
    LoopRunFixture f;
    f.agent("exit 3\n");
    const VerbReport r = f.run_it();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(field(r.data, "status"), "failed");
    EXPECT_NE(r.message.find("(exit 3, 0s)\n[loop] STATE.md updated (failed, runs_today+1)"),
              std::string::npos)
        << r.message;
    EXPECT_NE(
        read_file(f.run_dir(r) + "/trace.jsonl").find("\"status\":\"failed\",\"runner\":\"codex\""),
        std::string::npos);
    EXPECT_EQ(read_state_md(f.loop_dir("triage")).last_run_status, "failed");
    EXPECT_EQ(audit_loop_dir(f.loop_dir("triage")).failed, 1);
}

TEST(LoopRunAgent, WhenTheTranscriptHasFilledTheDiskTheRunFailsAndSaysWhatWasNotRecorded) {
    LoopRunFixture f;
    f.agent("echo a long transcript\n");
    // Full once the agent has written: the trace and the closing STATE.md (the second write
    // of it, after the slot's reservation) cannot be written.
    quillmesh::testing::FailingDisk disk(quillmesh::testing::FailingDisk::Op::sync_directory, 0,
                                         ENOSPC);
    int state_writes = 0;
    // Returning false makes that step fail. The count rises only for STATE.md: its first write
    // makes it 1 and passes, the second makes it 2 and is refused. trace.jsonl is refused from the
    // start.
    disk.before = [&](auto op, const std::string& from, const std::string&) {
        if (op != quillmesh::testing::FailingDisk::Op::create_exclusive) return true;
        if (from.find("/trace.jsonl") != std::string::npos) return false;
        return from.find("/STATE.md") == std::string::npos || ++state_writes < 2;
    };
    // Spelled out instead of calling run_it(), which has no way to pass a disk.
    LoopOptions o;
    o.subcommand = "run";
    o.name = "triage";
    o.runner = "codex";
    o.disk = &disk;
    const VerbReport r = f.verb(o);
    EXPECT_FALSE(r.ok);
    const std::string dir = f.run_dir(r);
    EXPECT_NE(r.message.find("[loop] run not recorded: cannot write " + dir + "/trace.jsonl"),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("[loop] STATE.md not updated: cannot write " + f.loop_dir("triage") +
                             "/STATE.md"),
              std::string::npos)
        << r.message;
    EXPECT_EQ(r.message.find("STATE.md updated"), std::string::npos) << r.message;
    EXPECT_EQ(read_file(dir + "/transcript.log"), "a long transcript\n");
    // With no run_end in a trace, the audit still counts the run as failed, and the run itself is
    // not lost from the count.
    EXPECT_EQ(audit_loop_dir(f.loop_dir("triage")).failed, 1);
    EXPECT_EQ(count_runs(f.loop_dir("triage")), 1);
}

TEST(LoopRunAgent, ASpawnFailureWritesNothing) {
    LoopRunFixture f;
    f.agent("touch '" + f.home("ran") + "'\n");
    // Without its shim the agent would reach the real gh ungated, so it is not started.
    f.ws.write("run/gate-bin", "a file where the shim's directory goes");
    auto blocked = execute_loop_runner("codex", "p", "s", "", open_dir(f.run), 30,
                                       GatePolicy{"L2", {}, {}, "", ""}, "");
    EXPECT_FALSE(blocked.spawned);
    EXPECT_FALSE(path_exists(f.home("ran")));

    // A known STATE.md is written first so that the comparison at the end can show it was left
    // untouched.
    ASSERT_TRUE(
        write_state_md(open_dir(f.loop_dir("triage")), "never", "not_run", "", 0, {"keep"}));
    const std::string state = read_file(f.loop_dir("triage") + "/STATE.md");
    // Called directly and not through the verb, which would reserve a slot in STATE.md first. The
    // file blocking gate-bin is still there, so the error names the shim even though the runner is
    // unknown too.
    const VerbReport r =
        run_loop_llm(f.ws.path(), "triage", parse_loop_meta(f.loop_dir("triage")),
                     open_dir(f.loop_dir("triage")), "id-1", open_dir(f.run), 30, "nobody", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(field(r.data, "status"), "spawn_failed");
    EXPECT_EQ(r.message,
              "[loop] Running triage (tier=L3 cadence=1h)\n[loop] LLM runner: nobody (wall 30s)\n"
              "[loop] cannot make the gate's shim: " +
                  f.run + "/gate-bin: Not a directory\n[loop] runner spawn failed for nobody");
    EXPECT_EQ(r.data.find("transcript"), nullptr);
    EXPECT_FALSE(path_exists(f.run + "/trace.jsonl"));
    EXPECT_EQ(read_file(f.loop_dir("triage") + "/STATE.md"), state);
}

}  // namespace
}  // namespace quillmesh::core::loop
