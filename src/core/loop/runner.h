// Which agent program runs a loop, and the argument list it is started with.
#pragma once

#include <string>
#include <vector>

namespace quillmesh::core::loop {

// The LLM runners, in the order "auto" tries them.
const std::vector<std::string>& loop_llm_runners();

// The canonical runner, "auto" or "skeleton" for a requested name (else
// QUILLMESH_LOOP_RUNNER when the request is empty, else "auto"); "" for a name it does not
// know.
std::string resolve_loop_runner(const std::string& requested);
// The first program name of the runner found on PATH, or "".
std::string resolve_runner_bin(const std::string& runner);
// The runner's whole argument list, program first; empty when it cannot be started.
std::vector<std::string> runner_argv(const std::string& runner, const std::string& prompt,
                                     const std::string& system_prompt, const std::string& model);

}  // namespace quillmesh::core::loop
