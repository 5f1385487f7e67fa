// `build` and `build --check`: compile every chosen product for every chosen target, and in
// check mode compare the bundle products' skills and agents with the committed trees.
#pragma once

#include <string>
#include <vector>

#include "core/base/command_result.h"
#include "core/bundle/bundle.h"

namespace quillmesh::core::compile {

// The defaults are the server's: compile in memory and write nothing under the repository.
struct BuildOptions {
    bool check = false;
    std::string target;   // one id or alias; empty: every target
    std::string product;  // empty: every product
    std::string output;   // empty: <repo>/plugins
    bool write = false;   // the caller allows writing into the output root
};

struct BuildReport {
    bool ok = true;
    std::string mode;  // "check" or "build"
    std::string repo_root;
    std::string output_root;
    std::vector<bundle::CompilationResult> results;
    std::vector<std::string> drift;
    // Files of the output tree that could not be written (each left as it was, or missing).
    int unwritten = 0;
    std::string message;
};

// The products that carry plugin surfaces and whose committed trees are drift-checked.
inline const std::vector<std::string> bundle_products = {"quillmesh-core", "quillmesh-agents",
                                                         "quillmesh-forge"};

BuildReport run_build(const BuildOptions& options);
CommandResult build_result(const BuildReport& report);

// The text block of one compile as the build prints it.
std::vector<std::string> compilation_block(const bundle::CompilationResult& r);

}  // namespace quillmesh::core::compile
