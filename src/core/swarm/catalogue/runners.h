// Runners (the agent programs a role runs), their availability, the model profiles, the shell
// command line that starts a runner for a role, and the `runners` verb.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/runners/runners.h"
#include "core/swarm/swarm.h"

namespace quillmesh::core::swarm {

using runners::ModelProfiles;
using runners::runner_available;
using runners::RunnerModels;

// The text as one single-quoted word of a POSIX shell.
using base::shell_quote;

// The base name of the user's shell: $SHELL when it names an existing file, else zsh when
// /usr/bin/zsh exists, else sh.
std::string shell_base();
// The same with the existence test supplied.
std::string shell_base_with(const std::function<bool(const std::string&)>& is_existing_file);

// The shell command line that starts `runner` for `role`. A non-empty `prompt_file` makes the
// shell read the prompt from that file; `model` "" or "auto" adds no model flag.
std::string herdr_runner_cmd_for_model(const std::string& runner, const std::string& role,
                                       const std::string& prompt, const std::string& workdir,
                                       const std::string& prompt_file, const std::string& model);

struct RunnerInfo {
    std::string cap;
    bool available = false;
    std::string herdr;
    std::string bin;
};

// Every runner but "auto", in runner_names order.
std::vector<std::pair<std::string, RunnerInfo>> runner_catalogue();
// The catalogue as one compact JSON object of runner name to {cap, available, herdr, bin}.
std::string runner_catalogue_json(const std::vector<std::pair<std::string, RunnerInfo>>& c);

// Reads only `json`.
SwarmReport swarm_runners(const SwarmOptions& options);

}  // namespace quillmesh::core::swarm
