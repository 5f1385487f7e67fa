// A private workspace, home and PATH for driving the loop verbs in-process, with the clock
// fixed at 2026-05-02 12:00:00 UTC.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "core/loop/loop.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::loop {

inline platform::clock::TimePoint fixture_time(int day = 2, int hour = 12) {
    using namespace std::chrono;
    return sys_days{year{2026} / 5 / day} + hours{hour};
}

// The folder `path`, opened as a root of its own (the loop verbs open it from the workspace).
inline base::Dir open_dir(const std::string& path, platform::fs::Disk* disk = nullptr) {
    auto dir = base::Dir::open_root(path, {.disk = disk});
    if (!dir) throw std::runtime_error(dir.message());
    return std::move(*dir);
}

// A data entry, "" when the key is missing.
inline std::string field(const OrderedData& d, const std::string& key) {
    const std::string* v = d.find(key);
    return v ? *v : "";
}

struct LoopFixture {
    quillmesh::testing::TempDir home;
    quillmesh::testing::TempDir ws;
    quillmesh::testing::TempDir bin;  // the whole PATH
    quillmesh::testing::EnvGuard env;
    platform::clock::ScopedFixedTime clock{fixture_time()};

    LoopFixture() {
        env.sandbox_home(home.path());
        env.set("PATH", bin.path());
        env.set("QUILLMESH_ROOT", QUILLMESH_SOURCE_DIR);
        for (const char* name : {"QUILLMESH_WORKSPACE", "HARNESS_DIR", "QUILLMESH_LOOP_RUNNER",
                                 "QUILLMESH_LOOP_MODEL", "AI_WORKSPACE"})
            env.unset(name);
    }

    std::string loop_dir(const std::string& name) const { return ws("loops/" + name); }
    void make_loop(const std::string& name, const std::string& yaml) const {
        ws.write("loops/" + name + "/loop.yaml", yaml);
    }
    VerbReport verb(LoopOptions o) const {
        o.workspace = ws.path();
        return run_loop(o);
    }
    VerbReport verb(const std::string& subcommand, const std::string& name = "") const {
        LoopOptions o;
        o.subcommand = subcommand;
        o.name = name;
        return verb(o);
    }
};

}  // namespace quillmesh::core::loop
