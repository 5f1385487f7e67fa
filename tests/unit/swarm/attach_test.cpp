// swarm attach with the process replacement swapped out and fake tmux and herdr programs.
#include "core/swarm/sessions/attach.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "git_workspace_fixture.h"
#include "platform/process/child.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::SwarmWorkspace;
using quillmesh::testing::write_script;
using Args = std::vector<std::string>;
namespace process = quillmesh::platform::process;

namespace {

// Runs the attach verb in a temporary workspace where the process is never really replaced. The
// constructor narrows PATH to one directory of fake programs and installs a hook that records each
// path and argument list, then returns an error, so attach comes back and its report can be
// checked. A test first writes a run's state and any fake program, then calls attach, then
// compares the printed line, the recorded replacement and the final message.
struct AttachWorkspace : SwarmWorkspace {
    std::string bin = t("fake-bin");
    std::vector<std::pair<std::string, Args>> replaced;
    process::ReplaceProcessFn old;

    AttachWorkspace() {
        quillmesh::testing::make_dirs(bin);
        env.set("PATH", bin);  // neither tmux nor herdr unless a test adds it
        // The hook captures this object, so the fixture must stay where it was built while the
        // hook is installed. Its return value plays the errno of a failed exec.
        old = process::set_replace_process([this](const std::string& path, const Args& argv) {
            replaced.emplace_back(path, argv);
            return ENOEXEC;
        });
    }
    // The hook outlives the fixture unless the old one is put back, and a later attach would then
    // write into a destroyed object.
    ~AttachWorkspace() { process::set_replace_process(old); }

    struct Outcome {
        SwarmReport report;
        std::string printed;
    };
    Outcome attach(const std::string& id) {
        ::testing::internal::CaptureStdout();
        auto r = verb("attach", id);
        return {r, ::testing::internal::GetCapturedStdout()};
    }
    // The JSON is joined without escaping, so neither argument may contain a quote or a backslash.
    void backend(const std::string& id, const std::string& name) const {
        write(id, "state.json", R"({"run_id":")" + id + R"(","backend":")" + name + "\"}");
    }
};

// Built from the same errno the hook returns, since the system's wording differs between
// platforms.
const std::string kExecFailed =
    std::system_category().message(ENOEXEC) + "; code: " + std::to_string(ENOEXEC);

TEST(SwarmAttach, TmuxReplacesTheProcessWithTheClient) {
    AttachWorkspace w;
    write_script(w.bin + "/tmux", "#!/bin/sh\nexit 0\n");
    w.backend("run1", "tmux");
    const auto out = w.attach("run1");
    EXPECT_EQ(out.printed,
              "Attaching to tmux: tmux -L quillmesh-swarm-run1 attach -t swarm-run1\n");
    ASSERT_EQ(w.replaced.size(), 1u);
    // The program is passed as the full path found through PATH, while the first argument stays
    // the bare name.
    EXPECT_EQ(w.replaced[0].first, w.bin + "/tmux");
    EXPECT_EQ(w.replaced[0].second,
              (Args{"tmux", "-L", "quillmesh-swarm-run1", "attach", "-t", "swarm-run1"}));
    // Only a failed replacement comes back.
    EXPECT_FALSE(out.report.ok);
    EXPECT_EQ(out.report.message, "tmux attach failed: " + kExecFailed);
    EXPECT_TRUE(out.report.data.entries.empty());

    // "auto" picks tmux when only tmux answers its probe.
    write_script(w.bin + "/tmux", "#!/bin/sh\n[ \"$1\" = -V ] && echo 'tmux 3.3a'\nexit 0\n");
    w.backend("run2", "auto");
    EXPECT_EQ(w.attach("run2").report.message, "tmux attach failed: " + kExecFailed);
}

TEST(SwarmAttach, TmuxMissingFailsAfterItsLine) {
    AttachWorkspace w;
    w.backend("run1", "tmux");
    const auto out = w.attach("run1");
    EXPECT_EQ(out.printed,
              "Attaching to tmux: tmux -L quillmesh-swarm-run1 attach -t swarm-run1\n");
    // With no tmux in PATH the attempt ends in ENOENT before the hook is reached, yet the line
    // above was already printed.
    EXPECT_TRUE(w.replaced.empty());
    EXPECT_EQ(out.report.message, "tmux attach failed: " + std::system_category().message(ENOENT) +
                                      "; code: " + std::to_string(ENOENT));
}

TEST(SwarmAttach, HerdrFocusesTheRunsWorkspace) {
    AttachWorkspace w;
    // The other run's workspace is listed first, so taking the first entry would focus w0 instead
    // of w7.
    write_script(w.bin + "/herdr",
                 "#!/bin/sh\n[ \"$1 $2\" = 'workspace list' ] && "
                 "echo '[{\"label\":\"swarm-other\",\"workspace_id\":\"w0\"},"
                 "{\"label\":\"swarm-run1\",\"workspace_id\":\"w7\"}]'\nexit 0\n");
    w.backend("run1", "herdr");
    const auto out = w.attach("run1");
    EXPECT_EQ(out.printed, "Attaching to herdr: herdr workspace focus w7 (swarm-run1)\n");
    ASSERT_EQ(w.replaced.size(), 1u);
    EXPECT_EQ(w.replaced[0].first, w.bin + "/herdr");
    EXPECT_EQ(w.replaced[0].second, (Args{"herdr", "workspace", "focus", "w7"}));
    EXPECT_EQ(out.report.message, "herdr attach failed: " + kExecFailed);

    // No workspace labelled for the run: nothing printed, nothing replaced.
    w.backend("run2", "herdr");
    const auto none = w.attach("run2");
    EXPECT_EQ(none.printed, "");
    EXPECT_EQ(none.report.message,
              "herdr workspace for swarm-run2 not found (checked herdr workspace list)");
    // Still the one entry recorded for run1.
    EXPECT_EQ(w.replaced.size(), 1u);
}

TEST(SwarmAttach, Refusals) {
    AttachWorkspace w;
    w.backend("headless1", "headless");
    // With neither program in PATH, "auto" ends up as headless, and so does the empty name below.
    w.backend("auto1", "auto");
    w.backend("empty1", "");
    w.backend("herdr1", "herdr");  // no herdr program: its listing cannot be read
    // The run directory exists but has no state.json, which counts as not found.
    w.write("nostate", "trace.jsonl", "");
    const std::pair<std::string, std::string> cases[] = {
        {"", "Usage: quillmesh swarm attach <run-id>"},
        {"ab", "Invalid run_id 'ab'"},
        {"a/b", "Invalid run_id 'a/b'"},
        {"missing", "Run not found: missing"},
        {"nostate", "Run not found: nostate"},
        {"headless1", "Attach not supported for backend headless: use herdr or tmux"},
        {"auto1", "Attach not supported for backend headless: use herdr or tmux"},
        {"empty1", "Attach not supported for backend headless: use herdr or tmux"},
        {"herdr1", "herdr workspace for swarm-herdr1 not found (checked herdr workspace list)"},
    };
    for (const auto& [id, message] : cases) {
        const auto out = w.attach(id);
        EXPECT_FALSE(out.report.ok);
        EXPECT_EQ(out.report.message, message);
        EXPECT_TRUE(out.report.data.entries.empty());
        EXPECT_EQ(out.printed, "") << id;
    }
    EXPECT_TRUE(w.replaced.empty());
}

TEST(SwarmAttach, FindsARunOutsideTheWorkspace) {
    AttachWorkspace w;
    write_script(w.bin + "/tmux", "#!/bin/sh\nexit 0\n");
    // The state holds no run_id, so the session name checked below has to come from the id given
    // to attach.
    w.t.write("home/.quillmesh/swarm/runs/away1/state.json", R"({"backend":"tmux"})");
    const auto out = w.attach("away1");
    ASSERT_EQ(w.replaced.size(), 1u);
    EXPECT_EQ(w.replaced[0].second.back(), "swarm-away1");
}

}  // namespace
