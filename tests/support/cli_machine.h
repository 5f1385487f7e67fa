// A private machine for driving the built executable: HOME, the XDG tree and TMPDIR inside a
// temporary directory, and no QUILLMESH_* variables from the caller's environment.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace quillmesh::testing {

struct CliMachine {
    TempDir t;
    std::map<std::string, std::string> env = hermetic_env(t.path());
    std::string home = env["HOME"];
    std::string data = t("data");  // where use_install_data puts the data root
    std::string cwd;               // where commands run; empty: this process's own

    RunOutput run(const std::vector<std::string>& args) const {
        return run_quillmesh(args, env, cwd);
    }
    // A copy of the small install data root, made the data root of every later run.
    void use_install_data() {
        std::filesystem::copy(std::string(QUILLMESH_FIXTURES) + "/install/data", data,
                              std::filesystem::copy_options::recursive);
        env["QUILLMESH_ROOT"] = data;
    }
};

}  // namespace quillmesh::testing
