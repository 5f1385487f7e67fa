// The run trace of the swarm verbs when its append fails: under a file-size limit the verb
// fails and says so, the trace keeps only whole lines, and a line left cut short by a writer
// that died is never glued onto the next one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_machine.h"
#include "core/base/strings.h"
#include "core/swarm/store/handoffs.h"
#include "platform/json/json_value.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace swarm = quillmesh::core::swarm;
namespace base = quillmesh::core::base;

namespace {

const std::string kRun = "s20260314T091502Z";
// The file-size limit of a limited run, in bytes.
constexpr size_t kLimit = 4096;

std::string pad_line(size_t size) {
    const std::string head = R"({"ts":"2026-03-14T09:15:02.000Z","kind":"pad","detail":")";
    const std::string tail = "\"}\n";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct TraceMachine : CliMachine {
    std::string ws = t("ws");
    std::string run_dir = ws + "/.quillmesh/swarm/runs/" + kRun;
    std::string trace = run_dir + "/trace.jsonl";

    TraceMachine() {
        t.write("ws/AGENTS.md", "# ws\n");
        for (const char* sub : {"outbox", "queued", "active", "completed", "failed"})
            make_dirs(run_dir + "/handoffs/" + sub);
        t.write("ws/.quillmesh/swarm/runs/" + kRun + "/state.json",
                R"({"version":2,"run_id":")" + kRun +
                    R"(","recipe":"pair","backend":"headless","run_state":"running"})");
        t.write("ws/.quillmesh/swarm/runs/" + kRun + "/approvals.json",
                R"({"gates":[{"id":"plan","required":true}]})");
        swarm::HandoffRecord r;
        r.version = 1;
        r.htype = "artifact";
        r.from_role = "implementer";
        r.to_role = "reviewer";
        r.handoff_id = "h1";
        t.write("ws/.quillmesh/swarm/runs/" + kRun + "/handoffs/queued/h1.json",
                swarm::encode_handoff(r) + "\n");
        cwd = ws;
        env["QUILLMESH_WORKSPACE"] = ws;
    }
    // The command under a file-size limit, set in the child by prlimit before it starts us.
    RunOutput run_limited(const std::vector<std::string>& args) const {
        RunSpec spec;
        spec.args = {"--fsize=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--",
                     QUILLMESH_BIN};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.env = env;
        spec.cwd = cwd;
        return run_program("/usr/bin/prlimit", spec);
    }
    // Each line of the trace read as one JSON object: its kind, or "?" for a broken line.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        const std::string text = read_file(trace);
        for (const auto& line : base::split_lines(text)) {
            auto v = quillmesh::platform::json::parse(line);
            out.push_back(v && v->find("kind") ? v->find("kind")->text : "?");
        }
        return out;
    }
};

TEST(TraceAppends, PastAFileSizeLimitFailTheVerbAndLeaveNoHalfLine) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string kind;  // the line the verb could not write
    };
    const Case cases[] = {
        {"task next",
         {"swarm", "task", "next", "--role", "reviewer", "--run-id", kRun},
         "handoff_accepted"},
        {"handoff create",
         {"swarm", "handoff", "create", "--run-id", kRun, "--type", "decision_request", "--from",
          "reviewer", "--to", "human"},
         "handoff_created"},
        {"approve", {"swarm", "approve", kRun, "plan"}, "approval_granted"},
        {"cancel", {"swarm", "cancel", kRun}, "run_cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TraceMachine m;
        // Room for less than one more line.
        const std::string before = pad_line(kLimit - 20);
        m.t.write("ws/.quillmesh/swarm/runs/" + kRun + "/trace.jsonl", before);
        const auto r = m.run_limited(c.args);
        const std::string said = r.out + r.err;
        EXPECT_EQ(r.code, 1) << said;
        EXPECT_NE(said.find("cannot append " + c.kind + " to " + m.trace + ": File too large"),
                  std::string::npos)
            << said;
        EXPECT_EQ(read_file(m.trace), before);
    }

    // A task whose acceptance could not be traced goes back to the queue, and is taken by the
    // next try with room for its line.
    TraceMachine m;
    m.t.write("ws/.quillmesh/swarm/runs/" + kRun + "/trace.jsonl", pad_line(kLimit - 20));
    EXPECT_EQ(m.run_limited({"swarm", "task", "next", "--role", "reviewer"}).code, 1);
    EXPECT_TRUE(path_exists(m.run_dir + "/handoffs/queued/h1.json"));
    const auto again = m.run({"swarm", "task", "next", "--role", "reviewer"});
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(m.kinds(), (std::vector<std::string>{"pad", "handoff_accepted"}));
}

TEST(TraceAppends, ALineCutShortStaysApartFromTheNext) {
    TraceMachine m;
    // What a writer killed in the middle of its line leaves.
    m.t.write("ws/.quillmesh/swarm/runs/" + kRun + "/trace.jsonl",
              pad_line(100) + R"({"ts":"2026-03-14T09:15:02.000Z","kind":"cu)");
    const auto r = m.run({"swarm", "task", "next", "--role", "reviewer"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(m.kinds(), (std::vector<std::string>{"pad", "?", "handoff_accepted"}));
}

}  // namespace
