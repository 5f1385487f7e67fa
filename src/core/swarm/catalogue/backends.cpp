/*
 * Finds out which session backends can be used by running the multiplexers' version commands, and
 * reports the answers. doctor_backend is the single source of availability; choosing a backend,
 * listing them and the doctor report all go through it. Nothing is cached, so each question about
 * tmux or herdr starts a new process when the program is found, and may wait up to the probe
 * timeout.
 */
#include "core/swarm/catalogue/backends.h"

#include <chrono>

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/swarm/store/swarm_workspace.h"
#include "platform/process/child.h"

namespace quillmesh::core::swarm {

namespace {

// A version probe answers at once; a multiplexer that hangs is as good as missing.
constexpr std::chrono::seconds kProbeTimeout{3};
// Only the first line counts; a program that floods its output is stopped early.
constexpr size_t kMaxProbeOutput = 64 * 1024;

// Without a line feed, find gives npos and substr takes the whole text. Trimming also drops the
// carriage return of a CRLF line ending.
std::string first_line(const std::string& text) {
    return base::trim(text.substr(0, text.find('\n')));
}

// Starts from "not available" and changes that only after a clean exit with code 0; every other
// outcome leaves a sentence in detail saying what went wrong. The kind stays empty, which makes
// shown() pick that sentence.
SwarmBackendStatus probe_multiplexer(const std::string& name, const std::string& version_flag) {
    SwarmBackendStatus s{name, false, "", ""};
    const std::string program = platform::process::find_program(name);
    if (program.empty()) {
        s.detail = name + " not found on PATH";
        return s;
    }
    base::RunOptions run;
    run.argv = {program, version_flag};
    run.timeout = kProbeTimeout;
    run.max_output = kMaxProbeOutput;
    auto r = base::ProcessService{}.run(run);
    // The order matters: the result can be read only once the run has succeeded, and a timeout or
    // an output overrun is named before the exit code is considered, so a stopped program is
    // reported by its cause.
    if (!r) {
        s.detail = name + " could not be started: " + r.message();
    } else if (r->timed_out) {
        s.detail = name + " " + version_flag + " timed out";
    } else if (r->output_exceeded) {
        s.detail = name + " " + version_flag + " printed too much output";
    } else if (r->exit_code != 0) {
        s.detail = name + " " + version_flag + " exited with " + std::to_string(r->exit_code);
    } else {
        s.available = true;
        s.detail = first_line(r->stdout_text);
        // A program that exits with 0 but prints an empty first line is still available; this
        // keeps the detail from being blank.
        if (s.detail.empty()) s.detail = name + " available";
    }
    return s;
}

const char* flag(bool b) {
    return b ? "true" : "false";
}

// The kind when a backend has one, else the sentence.
const std::string& shown(const SwarmBackendStatus& s) {
    // Returns a reference into s, so the status must outlive the use of the result.
    return s.kind.empty() ? s.detail : s.kind;
}

}  // namespace

SwarmBackendStatus doctor_backend(const std::string& name) {
    // Asking for "auto" runs no probe and answers as headless, so the returned name differs from
    // the one asked. To learn which backend auto would pick, use resolve_swarm_backend.
    if (name == "headless" || name == "auto")
        return {"headless", true, "filesystem", "always available (ADR-008 filesystem SoT)"};
    if (name == "tmux") return probe_multiplexer("tmux", "-V");
    if (name == "herdr") return probe_multiplexer("herdr", "--version");
    return {name, false, "", "unknown backend"};
}

std::string resolve_swarm_backend(const std::string& name) {
    // An explicit name is returned without a probe, so even an unknown or unavailable backend
    // passes through here.
    if (!name.empty() && name != "auto") return name;
    // herdr is tried first, and tmux is probed only if herdr fails. If both hang, the caller waits
    // for two timeouts, about six seconds.
    if (doctor_backend("herdr").available) return "herdr";
    if (doctor_backend("tmux").available) return "tmux";
    return "headless";
}

SwarmReport swarm_backends() {
    SwarmReport r;
    std::vector<std::string> lines, shown_lines, available;
    bool herdr = false, tmux = false;
    for (const char* name : {"herdr", "tmux", "headless"}) {
        auto s = doctor_backend(name);
        const std::vector<std::string> fields = {name, s.available ? "available" : "unavailable",
                                                 shown(s)};
        // The message keeps the raw fields, while the text form below is built from the same
        // fields with escaping, so the two must stay in step.
        lines.push_back(base::join_strings(fields, "\t"));
        // A version line comes from the program: escaped, with the tabs between fields kept.
        shown_lines.push_back(base::join_escaped_fields(fields));
        if (s.available) available.push_back(name);
        if (s.name == "herdr") herdr = s.available;
        if (s.name == "tmux") tmux = s.available;
    }
    r.ok = true;
    r.message = base::join_strings(lines, "\n");
    r.text = base::join_strings(shown_lines, "\n");
    r.data.set("subcommand", "backends");
    r.data.set("available", base::join_strings(available, ","));
    r.data.set("herdr", flag(herdr));
    r.data.set("tmux", flag(tmux));
    r.data.set("headless", "true");
    return r;
}

SwarmReport swarm_doctor(const std::string& workspace) {
    // A workspace that does not exist has no repository, whatever encloses the current one.
    auto root = base::is_directory(workspace) ? find_git_root(workspace) : std::nullopt;
    // Both no result and an empty path count as no repository.
    const bool git = root && !root->empty();
    auto herdr = doctor_backend("herdr");
    auto tmux = doctor_backend("tmux");
    auto line = [](const char* label, const SwarmBackendStatus& s) {
        return std::string("  ") + label + ": " + (s.available ? "pass" : "warning") + " - " +
               shown(s);
    };
    const std::string api_version(base::swarm_api_version);
    SwarmReport r;
    // Only the repository decides success. A missing multiplexer shows as "warning" and leaves ok
    // true, since headless needs neither.
    r.ok = git;
    r.message = base::join_strings(
        {"Swarm doctor", "  repo: " + workspace, std::string("  git: ") + (git ? "ok" : "missing"),
         line("herdr", herdr), line("tmux", tmux), "  recipes: full,pair,team",
         "  apiVersion: " + api_version},
        "\n");
    r.data.set("subcommand", "doctor");
    r.data.set("git", flag(git));
    r.data.set("repo", workspace);
    r.data.set("herdr", flag(herdr.available));
    r.data.set("tmux", flag(tmux.available));
    r.data.set("recipes", "full,pair,team");
    r.data.set("apiVersion", api_version);
    return r;
}

}  // namespace quillmesh::core::swarm
