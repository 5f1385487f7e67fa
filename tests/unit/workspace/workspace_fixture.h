// A scaffolded workspace in a private directory, and a fixed clock for the records it writes.
#pragma once

#include <chrono>
#include <string>

#include "core/workspace/workspace.h"
#include "platform/clock/clock.h"
#include "test_support.h"

namespace quillmesh::core::workspace {

// 2025-03-04T09:15:30.123Z
inline platform::clock::TimePoint fixed_time() {
    using namespace std::chrono;
    // sys_days carries no time zone, so the sum is a UTC instant, as the Z in kStamp says.
    return sys_days{year{2025} / March / 4} + hours{9} + minutes{15} + seconds{30} +
           milliseconds{123};
}
// Must be changed together with fixed_time, since nothing derives one from the other.
inline constexpr const char* kStamp = "2025-03-04T09:15:30.123Z";

struct Workspace {
    testing::TempDir t;
    // Declared after t because members are initialized in declaration order and this initializer
    // calls t.
    std::string root = t("ws");
    // Constructed before the constructor body runs, so the fixed time is in force during
    // workspace_init.
    platform::clock::ScopedFixedTime clock{fixed_time()};

    // Scaffolded by `workspace init` unless `bare`.
    explicit Workspace(bool bare = false) {
        if (bare) {
            t.write("ws/AGENTS.md", "");
            return;
        }
        WorkspaceOptions o;
        o.subcommand = "init";
        // The init call names its target in dir, while options() puts the same path in workspace.
        o.dir = root;
        workspace_init(o);
    }
    std::string operator()(const std::string& rel) const { return root + "/" + rel; }
    std::string write(const std::string& rel, const std::string& text) const {
        // The "ws/" prefix must match the name in root, or write and read would use different
        // paths.
        return t.write("ws/" + rel, text);
    }
    std::string read(const std::string& rel) const { return testing::read_file((*this)(rel)); }
    // The options of one subcommand on this workspace.
    WorkspaceOptions options(const std::string& subcommand, const std::string& arg = "") const {
        WorkspaceOptions o;
        o.subcommand = subcommand;
        o.workspace = root;
        o.arg = arg;
        return o;
    }
    WorkspaceReport run(const std::string& subcommand, const std::string& arg = "") const {
        return run_workspace(options(subcommand, arg));
    }
};

inline std::string data_of(const WorkspaceReport& r) {
    std::string out;
    // Pairs a=1 and b=2 give "a=1;b=2;", in the order r.data yields them; no data gives "".
    for (const auto& [k, v] : r.data) out += k + "=" + v + ";";
    return out;
}

}  // namespace quillmesh::core::workspace
