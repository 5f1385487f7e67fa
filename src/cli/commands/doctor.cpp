// The `doctor` command: its flags, options, help page, result and run.
#include "cli/commands/commands.h"

#include "cli/options/grammar.h"
#include "core/diag/diag.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec doctor_command_spec() {
    CommandSpec c = top_level("doctor");
    c.flags = {bool_flag("fix", "Attempt auto-repair for missing profiles"),
               bool_flag("provenance", "Report capabilities/upstream.lock presence")};
    return c;
}

// Both switches write straight into the options; with neither given, the defaults of DoctorOptions
// stand. The scan is lenient, so no error reaches the caller.
DoctorOptions parse_doctor_options(const std::vector<std::string>& args) {
    DoctorOptions o;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--fix", o.fix), true_switch("--provenance", o.provenance)};
    scan_tokens_leniently(args, g);
    return o;
}

using core::CommandResult;

namespace {

const char* const kDoctor = R"(Usage: quillmesh doctor [--fix] [--provenance] [--json]

Read-only health checks by default. --fix allowlists profile refresh only.

  --fix          Attempt auto-repair for missing profiles (runs capability update)
  --provenance   Report capabilities/upstream.lock SHA + expiry (full provenance)
  --json         Structured CommandResult JSON

Exit codes:
  0  no errors detected
  1  one or more errors detected
)";

}  // namespace

std::string doctor_help_page() {
    return kDoctor;
}

// Counts the checks by status while copying the summary. Statuses "ok", "warn", "err", "warn" give
// warnings "2" and errors "1"; a status other than these two is not counted but still appears in
// checks. The ok field is taken from the summary and not derived from the counts, so the two must
// be kept in agreement where the summary is made.
CommandResult doctor_command_result(const DoctorSummary& d) {
    int warnings = 0, errors = 0;
    for (const auto& c : d.checks) {
        if (c.status == "warn") ++warnings;
        if (c.status == "err") ++errors;
    }
    // The data entries set here are all strings, so booleans are spelled out as "true" or "false"
    // and the counts go through to_string.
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

int run_doctor_command(const CommandArgs& args, OutputMode mode) {
    return render(doctor_command_result(core::diag::run_doctor(parse_doctor_options(args))), mode);
}

}  // namespace quillmesh::cli::commands
