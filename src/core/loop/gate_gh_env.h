// The gh behind the gate runs as the loop run decides, never as the agent sets it up: the
// host, repository, config and data folders, proxies, CA files, prompt, pager, editor and
// browser are recorded once at the run's start, with the commands that gh has built in, and
// the shim hands that record to every gate-exec, where the agent's environment cannot reach.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/scratch_dir.h"
#include "core/loop/gate_commands.h"
#include "platform/result.h"

namespace quillmesh::core::loop {

// The variable the shim sets for gate-exec to the record's text.
inline constexpr const char* kGhRecordVar = "QMX_GH_RUN";

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The variables gh reads for what the run decides: the agent's values of them never reach gh.
std::span<const std::string_view> gh_decided_env_names();

struct GhRunRecord {
    EnvList env;          // what gh runs with, of the decided names; the others stay unset
    GhBuiltins builtins;  // the installed gh's built-in commands
    const std::string* value(std::string_view name) const;
};
std::string gh_record_text(const GhRunRecord& record);
// None for a text that is not a record.
std::optional<GhRunRecord> read_gh_record(std::string_view text);

// Why gh cannot run as the record says ("" when it can): a host that is not host[:port], a
// repository that is not [HOST/]OWNER/REPO, or a private folder that is gone with its run.
std::string gh_record_refusal(const GhRunRecord& record);

// gh's hosts file with its host entries only, each keeping the account's name, its token and
// how git reaches it: no per-host setting that runs a program or moves the traffic (editor,
// pager, browser, http_unix_socket), no entry under a name that is not host[:port].
std::string gh_host_entries(std::string_view hosts_yml);

// The process's own environment.
EnvList process_environment();

// A loop run's private gh folders (removed with the value) and the record that names them.
struct GhRun {
    base::ScratchDir folder;
    GhRunRecord record;
};
// Makes the folders below the user's runtime folder, else the cache folder, as `run_env` (the
// environment the run was started with) names them: a config folder holding the host entries
// of the user's hosts file, and an empty data folder, so gh finds no alias and no extension.
// The record holds the run's own values of the other decided variables, no editor, prompts
// off, and the built-in commands `gh help` of `real_gh` lists there. Folders that dead runs
// left are removed first.
Result<GhRun> prepare_gh_run(const std::string& real_gh, const EnvList& run_env);

}  // namespace quillmesh::core::loop
