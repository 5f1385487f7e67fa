// A private machine for role-session tests: a sandboxed home, a workspace with one run, a
// test PATH for fake tmux and herdr programs that log every call, a tmux socket directory of
// its own, and the run's trace read back without its times.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/store/run_store.h"
#include "platform/json/json_value.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::testing {

struct SessionBox {
    static constexpr const char* kRun = "s20250102T030405Z";
    TempDir t;
    EnvGuard env;
    std::string ws = t("ws");
    std::string run_dir = core::swarm::swarm_run_dir(ws, kRun);
    std::string calls_dir = t("calls");
    // No executable of ours: launch lines exec the runner itself, as the texts here expect.
    core::base::ScopedExecutablePath no_self{""};

    SessionBox() {
        env.sandbox_home(t("home"));
        make_dirs(t("home"));
        make_dirs(t("bin"));
        make_dirs(calls_dir);
        make_dirs(t("tmux"));
        make_dirs(run_dir);
        env.set("PATH", t("bin") + ":/usr/local/bin:/usr/bin:/bin");
        env.set("TMUX_TMPDIR", t("tmux"));
        env.set("SHELL", "/bin/bash");
        env.unset("SWARM_SHELL");
        env.unset("TMUX");
    }

    // A fake program on the test PATH: logs its arguments as the next call, then runs
    // `then` (shell lines that may look at "$1", "$2", ...).
    void fake(const std::string& name, const std::string& then) const {
        write_fake_gh(t("bin/" + name), calls_dir, then);
    }
    // Every logged call, in order, the program's arguments only.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (int n = 0; path_exists(calls_dir + "/call-" + std::to_string(n)); ++n)
            out.push_back(fake_gh_call(calls_dir, n));
        return out;
    }
    // "kind detail" per trace line.
    std::vector<std::string> trace(const std::string& dir = "") const {
        std::vector<std::string> out;
        const std::string file = (dir.empty() ? run_dir : dir) + "/trace.jsonl";
        if (!path_exists(file)) return out;
        const std::string text = read_file(file);
        for (auto line : core::base::split_lines(text)) {
            auto v = platform::json::parse(line);
            EXPECT_TRUE(v) << line;
            if (v) out.push_back(v->find("kind")->text + " " + v->find("detail")->text);
        }
        return out;
    }
};

// Shortens the wake-up's polling for the test's lifetime.
struct WakePacingGuard {
    core::swarm::SwarmWakePacing old;
    WakePacingGuard(int attempts, std::chrono::milliseconds pause)
        : old(core::swarm::set_swarm_wake_pacing({attempts, pause})) {}
    ~WakePacingGuard() { core::swarm::set_swarm_wake_pacing(old); }
};

// Ends the run's own tmux server, whatever the test left running on it.
struct TmuxServerGuard {
    std::string socket;
    ~TmuxServerGuard() {
        (void)core::swarm::run_session_tool({"tmux", "-L", socket, "kill-server"},
                                      std::chrono::seconds(5));
    }
};

}  // namespace quillmesh::testing
