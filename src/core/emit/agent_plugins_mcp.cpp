/*
 * Builds mcp.json for a portable bundle from the server ids a product asks for. emit_portable_mcp
 * takes each id through a name check, find_template, the template decoder and
 * build_mcp_server_json, which picks local_entry or remote_entry. A problem with one server adds a
 * warning and drops that server only. Finished entries wait as JSON text in a map and are written
 * together at the end, so no file is written when none survives.
 */
#include "core/emit/agent_plugins_mcp.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/bundle/bundle.h"
#include "core/emit/addresses.h"
#include "core/mcp/mcp.h"

namespace quillmesh::core::emit {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string quoted(std::string_view s) {
    return "\"" + bundle::json_text(s) + "\"";
}

// `value` goes in as it is, so it must already be JSON text, such as the result of quoted or
// string_array.
std::string member(std::string_view name, const std::string& value) {
    return "\"" + std::string(name) + "\": " + value;
}

std::string string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

template <class Entries>
Pairs sorted_pairs(const Entries& entries) {
    Pairs out(entries.begin(), entries.end());
    // Sorting by name makes the output independent of the template's order; being stable, it keeps
    // entries with equal names in their given order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::string string_object(const Pairs& pairs) {
    std::string out = "{";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ", ";
        out += quoted(pairs[i].first) + ": " + quoted(pairs[i].second);
    }
    return out + "}";
}

std::string entry_text(const std::vector<std::string>& members) {
    std::string out = "{ ";
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ", ";
        out += members[i];
    }
    return out + " }";
}

Result<std::string> local_entry(const mcp::McpTemplateJson& t) {
    using R = Result<std::string>;
    const std::string& cmd = t.command;
    // A space or tab would mean arguments folded into the command; those belong in args.
    if (cmd.find_first_of(" \t") != std::string::npos)
        return R::failure("command must be single token");
    // Refused anywhere in the text, not only as a path step, so a..b fails too.
    if (cmd.find("..") != std::string::npos) return R::failure("command must not contain ..");
    // A bare name such as node passes and so does ./bin/server, while bin/server and /opt/server
    // are refused.
    if (cmd.find('/') != std::string::npos && !cmd.starts_with("./"))
        return R::failure("command with slash must start with ./");
    std::vector<std::string> members{member("type", quoted("stdio")),
                                     member("command", quoted(cmd))};
    if (!t.args.empty()) members.push_back(member("args", string_array(t.args)));
    if (!t.env.empty()) {
        // The comparison is case-sensitive, and one hit refuses the whole server instead of
        // dropping the variable.
        for (const auto& [name, value] : t.env)
            if (name == "PLUGIN_ROOT" || name == "PLUGIN_DATA")
                return R::failure("env must not contain PLUGIN_ROOT/PLUGIN_DATA");
        members.push_back(member("env", string_object(sorted_pairs(t.env))));
    }
    // Written out literally; nothing here replaces the placeholder.
    members.push_back(member("cwd", quoted("${PLUGIN_ROOT}")));
    return entry_text(members);
}

bool is_loopback_host(std::string_view authority) {
    // A port is cut only when digits alone follow the last colon. [::1]:8080 becomes [::1], while
    // a plain [::1] stays whole because 1] follows its last colon.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos && colon + 1 < authority.size() &&
        std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(colon) + 1, authority.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))
        authority = authority.substr(0, colon);
    std::string host = base::to_lower_ascii(authority);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<std::string> remote_entry(const mcp::McpTemplateJson& t) {
    using R = Result<std::string>;
    std::string type = "streamable-http";
    if (!t.transport.empty()) {
        // Case is ignored, and both the hyphen and underscore spellings are written as
        // streamable-http, which is also the type when only a url is given.
        std::string lower = base::to_lower_ascii(t.transport);
        if (lower == "sse") {
            type = "sse";
        } else if (lower == "stdio") {
            // build_mcp_server_json comes here only with an empty command, so a stdio server has
            // nothing to start.
            return R::failure("stdio server missing command");
        } else if (lower != "streamable-http" && lower != "streamable_http") {
            return R::failure("unknown transport " + t.transport);
        }
        if (t.url.empty()) return R::failure("http server missing url");
    } else if (t.url.empty()) {
        return R::failure("template has neither command nor transport/url");
    }
    const std::string& url = t.url;
    if (!url.starts_with("https://") && !url.starts_with("http://"))
        return R::failure("url must be http(s)");
    std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.find('@') != std::string_view::npos)
        return R::failure("url must not contain user info");
    if (url.find('#') != std::string::npos) return R::failure("url must not contain fragment");
    if (url.starts_with("http://") && !is_loopback_host(authority))
        return R::failure("non-loopback url must use https");

    std::vector<std::string> members{member("type", quoted(type)), member("url", quoted(url))};
    if (!t.headers.empty()) {
        Pairs headers = sorted_pairs(t.headers);
        // HTTP header names ignore case, so Accept and accept would be the same header given
        // twice.
        std::set<std::string> seen;
        for (const auto& h : headers)
            if (!seen.insert(base::to_lower_ascii(h.first)).second)
                return R::failure("duplicate header name case-insensitive: " + h.first);
        members.push_back(member("headers", string_object(headers)));
    }
    return entry_text(members);
}

// The template, or a warning (and possibly an omitted note) explaining why there is none.
std::optional<std::string> find_template(const std::string& repo_root, const std::string& id,
                                         bundle::CompilationResult& result) {
    using base::path_join;
    const std::string dir = path_join(path_join(path_join(repo_root, "mcp"), "templates"), id);
    const std::string primary = path_join(dir, "config.template.json");
    const std::string local = path_join(dir, "config.local.template.json");
    auto is_file = [](const std::string& p) {
        return base::path_exists(p) && !base::is_directory(p);
    };
    // The local variant is used only when the main template is missing.
    if (is_file(primary)) return primary;
    if (is_file(local)) return local;

    const std::string registry =
        path_join(path_join(path_join(repo_root, "mcp"), "registry"), id + ".yaml");
    // A registry entry without a template gives a warning but no omitted note; the note is added
    // below, when there is no registry entry either.
    if (is_file(registry)) {
        auto read =
            base::read_text_file(registry, bundle::source_read);  // unreadable counts as empty
        const std::string text = read ? *read : std::string();
        if (text.find("streamable_http") != std::string::npos)
            result.warnings.push_back("MCP '" + id +
                                      "' has no template; registry indicates http \u2014 skipping "
                                      "(needs template)");
        else
            result.warnings.push_back("MCP '" + id + "' template not found: " + primary);
        return std::nullopt;
    }
    result.warnings.push_back("MCP '" + id + "' template not found: " + primary);
    result.omitted.push_back("mcp:" + id);
    return std::nullopt;
}

}  // namespace

Result<std::string> build_mcp_server_json(const mcp::McpTemplateJson& tmpl) {
    // A command wins: when a template has both a command and a url, the url is ignored.
    return tmpl.command.empty() ? remote_entry(tmpl) : local_entry(tmpl);
}

// True means mcp.json was handed to the writer. False covers both a product that asks for no
// servers, which adds no warning, and one whose servers were all dropped.
bool emit_portable_mcp(const bundle::EmitRequest& r) {
    if (r.product.mcp.empty()) return false;
    std::map<std::string, std::string> servers;  // byte order of ids, a prefix first
    for (const auto& id : r.product.mcp) {
        // A server id names a directory under mcp/templates.
        if (!base::is_plain_component(id)) {
            r.result.warnings.push_back("MCP '" + id +
                                        "' skipped: server id must be one plain "
                                        "path component");
            r.result.omitted.push_back("mcp:" + id);
            continue;
        }
        auto path = find_template(r.repo_root, id, r.result);
        if (!path) continue;
        // Has to come before the read, so that a template outside the data root is dropped without
        // its text being loaded.
        if (!base::relative_to(*path, r.repo_root)) {
            r.result.warnings.push_back("MCP template '" + id +
                                        "' refused: its link leads outside the data root");
            r.result.omitted.push_back("mcp:" + id);
            continue;
        }
        auto text = base::read_text_file(*path, bundle::source_read);
        if (!text) {
            r.result.warnings.push_back("MCP template '" + id + "' unreadable: " + text.message());
            continue;
        }
        auto decoded = mcp::read_mcp_template(*text);
        if (!decoded.ok()) {
            r.result.warnings.push_back("MCP template '" + id +
                                        "' invalid JSON: " + decoded.error.text());
            continue;
        }
        auto entry = build_mcp_server_json(*decoded.value);
        if (!entry) {
            r.result.warnings.push_back("MCP '" + id + "' skipped: " + entry.message());
            continue;
        }
        // An id listed twice is built twice; the later entry replaces the earlier one, which keeps
        // the keys in the file unique.
        if (servers.count(id))
            r.result.warnings.push_back("MCP '" + id + "' duplicate \u2014 overwriting");
        servers[id] = *entry;
    }
    // This warning comes on top of those for the single servers.
    if (servers.empty()) {
        r.result.warnings.push_back("MCP requested but no servers emitted for " + r.product.id);
        return false;
    }

    std::string t = "{\n  \"$schema\": \"" + agent_plugins_schema_host() +
                    "/schemas/1.0.0/mcp.schema.json\",\n  \"mcpServers\": {\n";
    // The comma goes before each entry but the first, so the last one ends without a trailing
    // comma.
    bool first = true;
    for (const auto& [id, entry] : servers) {
        if (!first) t += ",\n";
        first = false;
        t += "    " + quoted(id) + ": " + entry;
    }
    t += "\n  }\n}\n";
    bundle::write_text_artifact(r.out, base::path_join(r.out_dir, "mcp.json"), t, "generated",
                                r.result, r.staged);
    r.result.emitted.push_back("mcp.json");
    return true;
}

}  // namespace quillmesh::core::emit
