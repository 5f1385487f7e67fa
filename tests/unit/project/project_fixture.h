// A private machine for the project family's unit tests: HOME and the XDG tree in a
// temporary directory, no workspace from the environment, and a workspace root `ws`.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/project/project.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::project {

struct ProjectFixture : ::testing::Test {
    testing::TempDir t;
    testing::EnvGuard env;
    std::string ws;
    ProjectServices services;

    ProjectFixture() {
        testing::make_dirs(t("home"));
        env.sandbox_home(t("home"));
        env.unset("QUILLMESH_WORKSPACE");
        env.unset("HARNESS_DIR");
        ws = std::filesystem::canonical(t.path()).string() + "/ws";
        t.write("ws/AGENTS.md", "# ws\n");
    }

    ProjectOptions options(const std::string& verb, const std::string& arg = "") const {
        ProjectOptions o;
        o.subcommand = verb;
        o.workspace = ws;
        o.arg = arg;
        return o;
    }
    ProjectReport run(const std::string& verb, const std::string& arg = "") const {
        return run_project(options(verb, arg), services);
    }
    // A directory of the test tree, made with its parents.
    std::string dir(const std::string& rel) const {
        std::string path = std::filesystem::canonical(t.path()).string() + "/" + rel;
        testing::make_dirs(path);
        return path;
    }
    void link(const std::string& target, const std::string& at) const {
        std::filesystem::create_symlink(target, at);
    }
};

// The entry names of a directory, sorted.
inline std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string data_text(const OrderedData& d) {
    std::string out;
    for (const auto& [k, v] : d) out += k + "=" + v + ";";
    return out;
}

}  // namespace quillmesh::core::project
