/*
 * Finds agent programs on this machine and builds the provider list from them. The listing walks
 * the runner names, takes availability from the runners module, locates each available program
 * through resolve_bin and may start it to learn its version; the JSON function then serialises the
 * result. Nothing is kept between calls, so each listing searches and probes anew. While
 * QMX_GUI_FREEZE is set the path lookups come back empty, and with no path the version probe
 * starts nothing.
 */
#include "core/swarm/catalogue/discovery.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/runners.h"
#include "platform/json/json_writer.h"
#include "platform/process/child.h"

namespace quillmesh::core::swarm {

namespace {

constexpr std::chrono::seconds kVersionTimeout{3};
constexpr size_t kMaxVersionBytes = 80;
// Only the first line counts; a program that floods its output is stopped early.
constexpr size_t kMaxProbeOutput = 64 * 1024;

bool frozen() {
    return !base::env_or_empty("QMX_GUI_FREEZE").empty();
}

// Bytes of 0x80 and up fail whether char is signed or not: signed they are negative and below
// 0x20, unsigned they exceed 0x7E. Tabs and escape sequences fail too.
bool is_printable_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

std::string resolve_bin(const std::string& name, const std::string& home) {
    if (frozen()) return "";
    std::string found = platform::process::find_program(name);
    // Only an absolute hit is taken, so the answer does not depend on the current directory;
    // anything else falls through to the fixed locations.
    if (!found.empty() && found[0] == '/') return found;
    std::vector<std::string> candidates;
    // Without a home the home candidates would be relative, that is in the current directory.
    if (!home.empty()) {
        candidates.push_back(base::path_join(home, ".local", "bin", name));
        candidates.push_back(base::path_join(home, ".opencode", "bin", name));
    }
    candidates.push_back(base::path_join("/usr/local/bin", name));
    // The file test is needed beside X_OK because access also grants X_OK on a directory that may
    // be searched. The first match wins, so the home candidates outrank /usr/local/bin.
    for (const auto& candidate : candidates)
        if (base::is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    return "";
}

std::vector<std::string> existing_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    if (frozen()) return out;
    for (const auto& p : paths)
        if (base::path_exists(p)) out.push_back(p);
    return out;
}

std::pair<std::string, bool> probe_cli_version(const std::string& bin, const std::string& path) {
    const std::pair<std::string, bool> none{"", false};
    if (path.empty() || !base::list_contains(agent_tools::version_probe_tools(), bin)) return none;
    base::RunOptions run;
    run.argv = {path, "--version"};
    run.timeout = kVersionTimeout;
    run.max_output = kMaxProbeOutput;
    auto r = base::ProcessService{}.run(run);
    if (!r || r->timed_out || r->exit_code != 0) return none;
    const std::string& out = r->stdout_text;
    // Output without a line feed is taken whole, since find then gives npos and substr runs to the
    // end.
    std::string line = base::trim(out.substr(0, out.find('\n')));
    if (line.empty() || line.size() > kMaxVersionBytes || !is_printable_ascii(line)) return none;
    return {line, true};
}

std::vector<ProviderInfo> list_providers() {
    std::vector<ProviderInfo> out;
    for (const auto& name : runners::runner_names()) {
        if (name == "auto") continue;
        ProviderInfo p;
        p.id = name;
        p.bin = runners::runner_bin(name);
        p.available = runner_available(name);
        // The version stays empty when the program cannot be located or its answer is refused; the
        // provider is still listed as available.
        if (!p.bin.empty() && p.available) {
            auto home = base::home_directory();
            p.version = probe_cli_version(p.bin, resolve_bin(p.bin, home ? *home : "")).first;
        } else if (name == "skeleton") {
            p.version = "filesystem";
        }
        p.capability = runners::runner_cap(name);
        out.push_back(std::move(p));
    }
    return out;
}

std::string providers_json(const ProvidersResponse& response) {
    return platform::json::ok_list_json(response.ok, "providers", response.providers,
                                        [](auto& w, const ProviderInfo& p) {
                                            w.member("id", p.id)
                                                .member("bin", p.bin)
                                                .member("available", p.available)
                                                .member("capability", p.capability)
                                                .member("version", p.version);
                                        });
}

}  // namespace quillmesh::core::swarm
