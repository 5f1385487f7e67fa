/*
 * Builds CommandResult records from a core's report or from plain values, and decides when a swarm
 * report skips that form and is printed as its own text. The builders keep details as text under
 * string keys in `data`, with numbers in decimal. The wait's exit code is read back from the
 * "exit_code" entry the two wait builders write, so key and spelling must stay matched on both
 * sides. The functions share no state, and each result depends on the arguments alone.
 */
#include "cli/command_results.h"

#include "core/base/identity.h"

namespace quillmesh::cli {

using core::CommandResult;
using core::base::disposition_doc;
using core::base::kImplementationName;

std::string release_notice() {
    return std::string("release — Generate release artifacts (removed from ") +
           kImplementationName +
           "; #527).\n\nMaintainer artifact generation belongs in GitHub Actions / "
           "docs/RELEASING.md, not the runtime CLI.\n\nSee " +
           disposition_doc() + ".\n";
}

CommandResult doctor_command_result(const DoctorSummary& d) {
    int warnings = 0, errors = 0;
    // A check with any status other than "warn" or "err" adds to neither count. The counts do not
    // decide success: `ok` is taken from the report as it stands.
    for (const auto& c : d.checks) {
        if (c.status == "warn") ++warnings;
        if (c.status == "err") ++errors;
    }
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    CommandResult r;
    r.command = "doctor";
    r.ok = d.ok;
    r.message = d.output;
    r.data.set("engine", d.engine);
    r.data.set("version", d.version);
    r.data.set("commit", d.commit);
    r.data.set("platform", d.platform);
    r.data.set("root", d.root);
    r.data.set("root_ok", flag(d.root_ok));
    r.data.set("offline", flag(d.offline));
    r.data.set("fix_applied", flag(d.fix_applied));
    r.data.set("fix_action", d.fix_action);
    r.data.set("warnings", std::to_string(warnings));
    r.data.set("errors", std::to_string(errors));
    r.checks = d.checks;
    return r;
}

CommandResult ci_wait_usage_result() {
    CommandResult r;
    r.command = "ci-wait";
    r.ok = false;
    r.message = "Usage: quillmesh ci-wait <repo> <pr> [--timeout SECS]";
    r.data.set("subcommand", "ci-wait");
    r.data.set("exit_code", "2");
    return r;
}

// Only code 0 makes the result ok. Code 1 is stored as "1", which ci_wait_exit_code turns back
// into 1; a code such as 3 is stored too, but there the rendered code is returned instead.
CommandResult ci_wait_command_result(const std::string& repo, const std::string& pr, int wait_code,
                                     const std::string& log) {
    CommandResult r;
    r.command = "ci-wait";
    r.ok = wait_code == 0;
    r.message = log;
    r.data.set("subcommand", "ci-wait");
    r.data.set("repo", repo);
    r.data.set("pr", pr);
    r.data.set("exit_code", std::to_string(wait_code));
    return r;
}

int ci_wait_exit_code(const CommandResult& result, int rendered_code) {
    if (result.ok) return 0;
    if (const std::string* code = result.data.find("exit_code")) {
        if (*code == "1") return 1;
        if (*code == "2") return 2;
    }
    return rendered_code;
}

int ci_wait_timeout(int requested) {
    return requested > 0 ? requested : 1800;
}

CommandResult serve_command_result(bool ok, const std::string& message,
                                   const core::OrderedData& data) {
    CommandResult r;
    r.command = "serve";
    r.ok = ok;
    r.message = message;
    r.data = data;
    return r;
}

namespace {

// Looks at the first character after leading whitespace and does not validate the rest, so "
// {oops" passes. Empty or blank text gives npos, which must be tested before the index is used.
bool trimmed_starts_json(const std::string& s) {
    size_t i = s.find_first_not_of(" \t\n\v\f\r");
    return i != std::string::npos && (s[i] == '{' || s[i] == '[');
}

}  // namespace

// The tests run in order and the first match wins; `sub` selects the verb, while mode_json and
// options_json are separate switches that not every test accepts alike.
SwarmDirectOutput select_swarm_output(bool mode_json, const std::string& sub, bool options_json,
                                      const SwarmReportView& rep) {
    auto direct = [&](std::string text, int code) {
        return SwarmDirectOutput{true, std::move(text), code};
    };
    int by_ok = rep.ok ? 0 : 1;
    // A failed report does not match here and goes on to the later tests.
    if (mode_json && (sub == "runners" || sub == "models") && rep.ok) return direct(rep.message, 0);
    if (options_json && sub == "recipes") return direct(rep.message, by_ok);
    if (sub == "status" && (options_json || mode_json) && trimmed_starts_json(rep.message))
        return direct(rep.message, by_ok);
    if (options_json && sub == "list") return direct(rep.message, by_ok);
    // `data` may be null, so it is tested before the lookup.
    if (mode_json && rep.data) {
        const std::string* raw = rep.data->find("__raw_json");
        if (raw && !raw->empty()) return direct(*raw, 0);
    }
    // The default value has `direct` false, which tells the caller to render the report as usual.
    return {};
}

}  // namespace quillmesh::cli
