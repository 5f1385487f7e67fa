// Shared set-up of the bundle and compile families' tests: a private copy of the small checkout
// with the environment pointed at it, and a private temporary directory for scratch trees.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bundle/compilation_result.h"
#include "core/catalog/graph.h"
#include "core/compile/build_command.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::testing {

// A copy of tests/fixtures/build/checkout in a temporary directory, found through
// QUILLMESH_ROOT, with TMPDIR pointed at an empty directory of its own.
struct CheckoutFixture {
    TempDir dir;
    std::string root = dir("checkout");
    std::string tmp = dir("tmp");
    EnvGuard env;

    CheckoutFixture() {
        env.set("QUILLMESH_ROOT", root);
        env.unset("AI_WORKSPACE");
        env.set("TMPDIR", tmp);
        std::filesystem::copy(std::string(QUILLMESH_FIXTURES) + "/build/checkout", root,
                              std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(tmp);
        // A fixed version keeps the generated manifests independent of the machine.
        dir.write("checkout/VERSION", "9.9.9-test\n");
    }
    std::string plugins() const { return root + "/plugins"; }
    // A plain build of every product and target into plugins/.
    bool build_all() const {
        core::compile::BuildOptions o;
        o.write = true;
        return core::compile::run_build(o).ok;
    }
    // Whatever is left in the private temporary directory.
    std::vector<std::string> tmp_entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(tmp))
            out.push_back(e.path().filename().string());
        return out;
    }
};

inline core::catalog::LoadedProduct product_with(std::string id,
                                                 std::vector<std::string> skills = {},
                                                 std::vector<std::string> agents = {}) {
    core::catalog::LoadedProduct p;
    p.id = std::move(id);
    p.skills = std::move(skills);
    p.agents = std::move(agents);
    return p;
}

}  // namespace quillmesh::testing
