// `swarm handoff create` through the built executable, in a temporary git repository with a
// run written as the store writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli_machine.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "git_repo.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_value.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace swarm = quillmesh::core::swarm;
namespace base = quillmesh::core::base;

namespace {

const std::string kRun = "s20260314T091502Z";

struct HandoffMachine : CliMachine {
    GitRepo repo = make_git_repo(t("repo"), env);
    std::string run_dir = swarm::swarm_run_dir(repo.path, kRun);

    HandoffMachine() {
        cwd = repo.path;
        // The run's tmux server is looked for here, where none runs.
        env["TMUX_TMPDIR"] = t("tmux");
        make_dirs(t("tmux"));
        write_state(
            R"({"version":2,"run_id":")" + kRun +
            R"(","recipe":"pair","backend":"tmux","runner":"opencode","run_state":"running"})");
        EXPECT_TRUE(swarm::ensure_swarm_run_dirs(run_dir));
    }
    void write_state(const std::string& text) const {
        make_dirs(run_dir);
        std::ofstream(run_dir + "/state.json", std::ios::binary) << text;
    }
    RunOutput create(std::vector<std::string> args) const {
        std::vector<std::string> full = {"swarm", "handoff", "create", "--run-id", kRun};
        full.insert(full.end(), args.begin(), args.end());
        return run(full);
    }
    std::vector<std::string> files(const std::string& sub) const {
        auto names = base::list_directory(run_dir + "/" + sub).value_or(std::vector<std::string>{});
        std::sort(names.begin(), names.end());
        return names;
    }
    // The trace without its times: "kind detail" per line.
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        if (!path_exists(run_dir + "/trace.jsonl")) return out;
        const std::string text = read_file(run_dir + "/trace.jsonl");
        for (auto line : base::split_lines(text)) {
            auto v = quillmesh::platform::json::parse(line);
            EXPECT_TRUE(v) << line;
            if (v) out.push_back(v->find("kind")->text + " " + v->find("detail")->text);
        }
        return out;
    }
};

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(prefix); }));
}

TEST(SwarmHandoffCli, CommitHandoffPassesTheAuditOnTheIdenticalSecondCall) {
    HandoffMachine m;
    const std::string head = m.repo.head();
    const std::string key = quillmesh::platform::crypto::sha256_hex(
        kRun + "|implementer|reviewer|" + head + "|main|10|");

    auto first = m.create({"--type", "commit", "--from", "implementer", "--to", "reviewer",
                           "--commit", head.substr(0, 8), "--branch", "main"});
    EXPECT_EQ(first.code, 1);
    EXPECT_TRUE(first.out.starts_with("AUDIT_REQUIRED: commit handoff " + head.substr(0, 10) +
                                      " is challenged (challenge 1).\n\nBefore re-running: "))
        << first.out;
    EXPECT_EQ(read_file(m.run_dir + "/handoffs/audit/" + key + ".json"),
              R"({"challenge":"1","commit":")" + head + R"(","from":"implementer","run_id":")" +
                  kRun + R"(","to":"reviewer"})");
    EXPECT_EQ(m.events(), std::vector<std::string>{"audit_required " + key +
                                                   ":implementer->reviewer:" + head.substr(0, 10)});
    for (const auto& state : swarm::handoff_states())
        EXPECT_TRUE(m.files("handoffs/" + state).empty());

    // The identical call with the full id: the same key, so it passes.
    auto second = m.create({"--type", "commit", "--from", "implementer", "--to", "reviewer",
                            "--commit", head, "--branch", "main"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    swarm::HandoffRecord expected;
    expected.version = 1;
    expected.htype = "commit";
    expected.from_role = "implementer";
    expected.to_role = "reviewer";
    expected.priority = 10;
    expected.commit = head;
    expected.branch = "main";
    const std::string id = swarm::handoff_id_for(expected);
    EXPECT_EQ(second.out, "Handoff " + id + " created: implementer -> reviewer (commit)\n");
    ASSERT_EQ(m.files("handoffs/queued"), std::vector<std::string>{id + ".json"});
    const std::string queued = read_file(m.run_dir + "/handoffs/queued/" + id + ".json");
    auto record = swarm::decode_handoff(queued);
    ASSERT_TRUE(record);
    expected.handoff_id = id;
    expected.created_at = record->created_at;
    EXPECT_EQ(queued, swarm::encode_handoff(expected) + "\n");
    EXPECT_TRUE(m.files("handoffs/outbox").empty());
    EXPECT_TRUE(m.files("handoffs/audit").empty());
    const auto events = m.events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()),
              (std::vector<std::string>{
                  "audit_passed " + key, "handoff_created commit:implementer->reviewer:" + id,
                  "handoff_queued " + id,
                  "handoff_autostart_failed reviewer: tmux send-keys failed (exit 1)"}));

    // Done once: the same payload is challenged afresh, and so is a changed priority.
    auto third = m.create({"--type", "commit", "--from", "implementer", "--to", "reviewer",
                           "--commit", head, "--branch", "main"});
    EXPECT_TRUE(third.out.starts_with("AUDIT_REQUIRED")) << third.out;
    auto changed = m.run({"--json", "swarm", "handoff", "create", "--run-id", kRun, "--type",
                          "commit", "--from", "implementer", "--to", "reviewer", "--commit", head,
                          "--branch", "main", "--priority", "3"});
    EXPECT_NE(changed.out.find(R"("subcommand":"handoff","run_id":")" + kRun +
                               R"(","state":"audit_required","challenge":"1","commit":")" + head),
              std::string::npos)
        << changed.out;
    EXPECT_EQ(m.files("handoffs/audit").size(), 2u);
}

TEST(SwarmHandoffCli, CommitsThatAreNoCommits) {
    HandoffMachine m;
    const std::string tree = base::trim(m.repo.git({"rev-parse", "HEAD^{tree}"}).out);
    struct Case {
        std::string commit, message;
    };
    for (const auto& c : std::vector<Case>{
             {"-x", "Invalid or ambiguous commit SHA: -x"},
             {"--upload-pack=touch", "Invalid or ambiguous commit SHA: --upload-pack=touch"},
             {"zzzz", "Invalid or ambiguous commit SHA: zzzz"},
             {" HEAD~5 ", "Invalid or ambiguous commit SHA:  HEAD~5 "},
             {tree, "Commit not found: " + tree},
             {std::string(40, 'a'), "Commit not found: " + std::string(40, 'a')},
         }) {
        auto r = m.create({"--type", "commit", "--from", "implementer", "--to", "reviewer",
                           "--commit=" + c.commit, "--branch", "main"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, c.message + "\n");
    }
    auto missing = m.create(
        {"--type", "commit", "--from", "implementer", "--to", "reviewer", "--commit", "abc"});
    EXPECT_EQ(missing.out, "commit handoff requires --commit and --branch\n");
    EXPECT_TRUE(m.files("handoffs/queued").empty());
    EXPECT_FALSE(path_exists(m.run_dir + "/handoffs/audit"));
    EXPECT_TRUE(m.events().empty());
}

TEST(SwarmHandoffCli, BlockingFeedbackRoundTripLimit) {
    HandoffMachine m;
    auto feedback = [&](const std::string& from, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--type", "feedback", "--from",
                                         from,     "--to",     "implementer"};
        args.insert(args.end(), extra.begin(), extra.end());
        return m.create(args);
    };
    EXPECT_EQ(feedback("reviewer", {"--blocking"}).code, 0);
    EXPECT_EQ(feedback("reviewer", {"--blocking", "--priority", "4"}).code, 0);
    auto third = feedback("reviewer", {"--blocking", "--priority", "5"});
    EXPECT_EQ(third.code, 1);
    EXPECT_EQ(third.out,
              "The reviewer returned blocking feedback 2 times. The configured round-trip limit "
              "(2) has been reached.\n\nInspect:\n  quillmesh swarm artifacts " +
                  kRun +
                  "\n\nChoose:\n  resume with a higher limit\n  escalate to team\n  request "
                  "human intervention\n");
    EXPECT_EQ(feedback("reviewer", {"--priority", "6"}).code, 0);
    EXPECT_EQ(feedback("integrator", {"--blocking"}).code, 0);
    EXPECT_EQ(m.files("handoffs/queued").size(), 4u);
}

// Eight creates at once still let through only as many as the limit allows.
TEST(SwarmHandoffCli, BlockingFeedbackLimitHoldsUnderConcurrency) {
    HandoffMachine m;
    std::vector<std::thread> creates;
    std::vector<int> codes(8, -1);
    for (size_t i = 0; i < codes.size(); ++i)
        creates.emplace_back([&, i] {
            codes[i] = m.create({"--type", "feedback", "--from", "reviewer", "--to", "implementer",
                                 "--blocking", "--priority", std::to_string(i)})
                           .code;
        });
    for (auto& t : creates) t.join();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 2);
    EXPECT_EQ(m.files("handoffs/queued").size(), 2u);
    EXPECT_TRUE(m.files("handoffs/outbox").empty());
}

TEST(SwarmHandoffCli, ValidationMessagesJoined) {
    HandoffMachine m;
    auto r =
        m.create({"--type", "note", "--from", "Planner", "--to", "ghost", "--priority", "101"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "Handoff validation failed: type must be one of [artifact, commit, feedback, "
              "decision_request], got note; from invalid: Planner; unknown to role: ghost; "
              "priority must be int 0..100\n");
    EXPECT_TRUE(m.events().empty());
}

TEST(SwarmHandoffCli, UnreadableStatesAreRunsThatDoNotExist) {
    HandoffMachine m;
    for (const std::string& text : {std::string(R"({"version":3})"), std::string("\xEF\xBB\xBF{}"),
                                    std::string(R"({"task":5})"), std::string(R"({"budget":null})"),
                                    std::string("not json"), std::string()}) {
        m.write_state(text);
        auto r = m.create({"--type", "artifact", "--from", "implementer", "--to", "reviewer"});
        EXPECT_EQ(r.out, "Run not found: " + kRun + "\n") << text;
        EXPECT_EQ(read_file(m.run_dir + "/state.json"), text);
    }
    auto other = m.run({"swarm", "handoff", "create", "--run-id", "s20990101T000000Z", "--type",
                        "artifact", "--from", "implementer", "--to", "reviewer"});
    EXPECT_EQ(other.out, "Run not found: s20990101T000000Z\n");
    for (const std::string id : {"../escape", "x"}) {
        auto bad = m.run({"swarm", "handoff", "create", "--run-id", id, "--type", "artifact",
                          "--from", "implementer", "--to", "reviewer"});
        EXPECT_EQ(bad.out, "Invalid run_id '" + id + "'\n");
    }
    auto env = m.env;
    env["QUILLMESH_SWARM_RUN_ID"] = "a/b";
    auto from_env = run_quillmesh({"swarm", "handoff", "create", "--type", "artifact", "--from",
                                   "implementer", "--to", "reviewer"},
                                  env, m.cwd);
    EXPECT_EQ(from_env.out, "Invalid run_id 'a/b'\n");
    EXPECT_TRUE(m.events().empty());
}

TEST(SwarmHandoffCli, ARunPastItsWallTimeIsMovedToBudgetExhausted) {
    HandoffMachine m;
    namespace clk = quillmesh::platform::clock;
    const std::string three_hours_ago = clk::utc_stamp_millis(clk::now() - std::chrono::hours(3));
    const std::string message = "budget_exhausted: run " + kRun +
                                " has exceeded budget (max_total_tokens=900000 max_cost_usd=4.0 "
                                "max_wall_seconds=7200)\n";
    for (const std::string state : {"paused", "running"}) {
        m.write_state(R"({"version":2,"recipe":"mystery","run_state":")" + state +
                      R"(","created_at":")" + three_hours_ago + R"("})");
        auto r = m.create({"--type", "artifact", "--from", "implementer", "--to", "reviewer"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, message);
        auto after = swarm::read_swarm_state(m.run_dir);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->run_state, state == "paused" ? "paused" : "budget_exhausted");
    }
    EXPECT_EQ(m.events(), std::vector<std::string>{"budget_exhausted " + kRun});
    auto json = m.run({"--json", "swarm", "handoff", "create", "--run-id", kRun, "--type",
                       "artifact", "--from", "implementer", "--to", "reviewer"});
    EXPECT_NE(json.out.find(R"("run_id":")" + kRun + R"(","run_state":"budget_exhausted")"),
              std::string::npos)
        << json.out;
}

TEST(SwarmHandoffCli, ArtifactsUpToOneMillionBytes) {
    HandoffMachine m;
    m.t.write("repo/.quillmesh/swarm/runs/" + kRun + "/artifacts/ok.bin",
              std::string(1000000, 'x'));
    m.t.write("repo/.quillmesh/swarm/runs/" + kRun + "/artifacts/big.bin",
              std::string(1000001, 'x'));
    auto big = m.create({"--type", "artifact", "--from", "implementer", "--to", "reviewer",
                         "--artifact", "artifacts/big.bin"});
    EXPECT_EQ(big.out, "Artifact too large (1000001 bytes), max 1MB\n");
    auto ok = m.create({"--type", "artifact", "--from", "implementer", "--to", "reviewer",
                        "--artifact", "artifacts/ok.bin"});
    EXPECT_EQ(ok.code, 0) << ok.out;
    auto later = m.create({"--type", "artifact", "--from", "implementer", "--to", "reviewer",
                           "--artifact", "artifacts/later.md"});
    EXPECT_EQ(later.code, 0) << later.out;
    std::filesystem::create_symlink(m.t("repo"), m.run_dir + "/artifacts/out");
    auto escape = m.create({"--type", "artifact", "--from", "implementer", "--to", "reviewer",
                            "--artifact", "artifacts/out/new.md"});
    EXPECT_EQ(escape.out, "Artifact escape: artifacts/out/new.md\n");
}

TEST(SwarmHandoffCli, HandingOnCompletesTheSendersTasksAndHumansGetNoAgent) {
    HandoffMachine m;
    for (const auto& [id, to] : std::vector<std::pair<std::string, std::string>>{
             {"b1", "reviewer"}, {"a1", "reviewer"}, {"c1", "integrator"}}) {
        swarm::HandoffRecord r;
        r.version = 1;
        r.htype = "artifact";
        r.from_role = "implementer";
        r.to_role = to;
        r.handoff_id = id;
        m.t.write("repo/.quillmesh/swarm/runs/" + kRun + "/handoffs/active/" + id + ".json",
                  swarm::encode_handoff(r) + "\n");
    }
    auto r = m.create({"--type", "decision_request", "--from", "reviewer", "--to", "human"});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string id = m.files("handoffs/queued").at(0).substr(0, 16);
    EXPECT_EQ(m.files("handoffs/active"), std::vector<std::string>{"c1.json"});
    EXPECT_EQ(m.files("handoffs/completed"), (std::vector<std::string>{"a1.json", "b1.json"}));
    const auto events = m.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], "handoff_completed a1:auto:handoff_create:" + id);
    EXPECT_EQ(events[3], "handoff_completed b1:auto:handoff_create:" + id);
}

TEST(SwarmHandoffCli, ARoleSessionSpeaksOnlyForItsOwnRole) {
    HandoffMachine m;
    auto env = m.env;
    env["KESTRAVEN_ROLE"] = "reviewer";
    auto r = run_quillmesh({"swarm", "handoff", "create", "--run-id", kRun, "--type", "artifact",
                            "--from", "implementer", "--to", "reviewer"},
                           env, m.cwd);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("implementer"), std::string::npos);
    EXPECT_NE(r.out.find("reviewer"), std::string::npos);
    EXPECT_TRUE(m.files("handoffs/queued").empty());
    EXPECT_TRUE(m.events().empty());
    auto own = run_quillmesh({"swarm", "handoff", "create", "--run-id", kRun, "--type", "artifact",
                              "--from", "reviewer", "--to", "integrator"},
                             env, m.cwd);
    EXPECT_EQ(own.code, 0) << own.out;
}

TEST(SwarmHandoffCli, ConcurrentCreatesLoseNothing) {
    HandoffMachine m;
    constexpr int kCreates = 20;
    std::vector<RunOutput> results(kCreates);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreates; ++i)
        threads.emplace_back([&, i] {
            results[i] = m.create({"--type", "artifact", "--from", "implementer", "--to",
                                   "reviewer", "--priority", std::to_string(i)});
        });
    for (auto& th : threads) th.join();
    for (const auto& r : results) EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(m.files("handoffs/queued").size(), static_cast<size_t>(kCreates));
    const auto events = m.events();
    EXPECT_EQ(count_prefix(events, "handoff_created "), kCreates);
    EXPECT_EQ(count_prefix(events, "handoff_queued "), kCreates);
}

}  // namespace
