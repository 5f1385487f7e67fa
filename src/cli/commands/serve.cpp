// The `serve` command: its flags, options, help page, result and run.
#include "cli/commands/commands.h"

#include <cstdio>
#include <cstdlib>

#include "cli/dispatch.h"
#include "cli/options/grammar.h"
#include "core/base/identity.h"
#include "core/base/numbers.h"
#include "platform/text/escape.h"
#include "server/help_results.h"
#include "server/serve.h"

namespace quillmesh::cli::commands {

using namespace options;
using namespace tables;

CommandSpec serve_command_spec() {
    CommandSpec c = top_level("serve");
    c.flags = {
        string_flag("host",
                    "Bind address (default 127.0.0.1; remote requires --allow-remote + token)"),
        // Read as typed: the options parser refuses what is not a port, "" included.
        typed_int_flag("port", "Port (default 3847)"),
        bool_flag("allow-remote", "Allow binding non-localhost (requires --auth-token)"),
        // A token typed on the command line shows in process listings and shell history.
        string_flag("auth-token",
                    "Bearer token for remote access; set env QUILLMESH_TOKEN instead of "
                    "passing it here"),
        bool_flag("no-browser", "Don't open browser on start")};
    return c;
}

Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args,
                                                 const std::optional<std::string>& env_token) {
    server::ServeOptions o;
    o.auth_token = env_token.value_or("");
    bool no_browser = false;
    std::optional<std::string> port;
    Grammar g;
    g.values = {text_flag("--host", o.host),
                ValueFlag{"--port", [&port](const std::string& v) { port = v; }, true, {}},
                text_flag("--auth-token", o.auth_token)};
    g.switches = {true_switch("--allow-remote", o.allow_remote),
                  true_switch("--no-browser", no_browser)};
    if (auto s = scan_tokens(args, g); !s) return s.error();
    // Checked before anything starts: a port the listener cannot take is never served on.
    if (port && (!core::base::exact_number(*port, o.port) || o.port < 1 || o.port > 65535))
        return Result<server::ServeOptions>::failure(
            "--port must be a whole number from 1 to 65535: " + *port);
    o.open_browser = !no_browser;
    return o;
}

Result<server::ServeOptions> parse_serve_options(const std::vector<std::string>& args) {
    const char* token = std::getenv("QUILLMESH_TOKEN");
    return parse_serve_options(args, token ? std::optional<std::string>(token) : std::nullopt);
}

using core::CommandResult;

namespace {

// The remote example passes the token through the environment: a token typed as an
// argument is visible to every user in process listings and stays in shell history.
const char* const kServeHead =
    R"(Usage: quillmesh serve [--host HOST] [--port PORT] [--allow-remote] [--auth-token TOKEN] [--no-browser] [--json]

Run the quillmesh HTTP server (feature-complete API over core).

  --host HOST       Bind address (default 127.0.0.1; remote requires --allow-remote + token)
  --port PORT       Port (default 3847)
  --allow-remote    Allow binding non-localhost (requires --auth-token)
  --auth-token TEXT Bearer token for remote access (or env QUILLMESH_TOKEN)
  --no-browser      Don't open browser on start
  --json            Structured CommandResult JSON

Examples:
  quillmesh serve
  quillmesh serve --port 3847 --no-browser
  QUILLMESH_TOKEN=$TOKEN quillmesh serve --host 0.0.0.0 --allow-remote

See: )";

}  // namespace

std::string serve_help_page() {
    return kServeHead + core::base::disposition_doc() + "\n";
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

// The pages of the commands whose areas the server carries.
std::optional<core::CommandResult> area_help_result(std::string_view command,
                                                    const std::string& workspace) {
    if (command == "skills") return skills_help_result();
    if (command == "mcp") return mcp_help_result();
    if (command == "plugin") return plugin_help_result();
    if (command == "workspace") return workspace_help_result();
    if (command == "memory") return memory_help_result();
    if (command == "project") return project_help_result();
    if (command == "loop") return loop_help_result();
    if (command == "devcompanion") return devcompanion_help_result(workspace);
    return std::nullopt;
}

}  // namespace

int run_serve_command(const CommandArgs& args, OutputMode mode) {
    auto parsed = parse_serve_options(args);
    if (!parsed) return refuse_arguments(parsed.error().message, mode);
    server::set_help_results(area_help_result);
    // The final result comes only when the server stops: say where it listens as soon as it
    // does, on standard error so that standard output stays the one result.
    if (mode != OutputMode::quiet)
        parsed->listening = [](const std::string& url) {
            const std::string line = "[serve] listening on " + url + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        };
    auto served = server::run_serve(*parsed);
    if (!served) {
        // The listener never started: no result, only the reason.
        std::fprintf(stderr, "%s\n",
                     platform::text::escape_control_bytes_by_line(served.message()).c_str());
        return 1;
    }
    return render_escaped(serve_command_result(served->ok, served->message, served->data), mode);
}

}  // namespace quillmesh::cli::commands
