// A private home, a neutral working directory and no root or workspace variables, so the
// diagnostics see only what a test lays out.
#pragma once

#include <string>

#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::testing {

struct DiagSandbox {
    TempDir t;
    EnvGuard env;
    std::string home = t("home");
    std::string cwd = t("cwd");

    DiagSandbox() {
        make_dirs(home);
        make_dirs(cwd);
        env.sandbox_home(home);
        for (const char* v : {"QUILLMESH_ROOT", "AI_WORKSPACE", "QUILLMESH_WORKSPACE",
                              "HARNESS_DIR", "QUILLMESH_OFFLINE", "ANTHROPIC_API_KEY"})
            env.unset(v);
    }
    // Fake programs first, then the system's.
    std::string bin() {
        std::string dir = t("bin");
        make_dirs(dir);
        env.set("PATH", dir + ":/usr/bin:/bin");
        return dir;
    }
};

}  // namespace quillmesh::testing
