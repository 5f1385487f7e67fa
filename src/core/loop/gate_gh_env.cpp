#include "core/loop/gate_gh_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/loop/gate_api_path.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

extern char** environ;

namespace quillmesh::core::loop {

namespace {

constexpr std::string_view kDecided[] = {
    "GH_HOST",
    "GH_REPO",
    "GH_CONFIG_DIR",
    // gh's own folders below them; git keeps the run's config folder.
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "HTTPS_PROXY",
    "https_proxy",
    "HTTP_PROXY",
    "http_proxy",
    "ALL_PROXY",
    "all_proxy",
    "NO_PROXY",
    "no_proxy",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "GH_DEBUG",
    "DEBUG",
    "GH_PAGER",
    "PAGER",
    "GH_EDITOR",
    "GIT_EDITOR",
    "VISUAL",
    "EDITOR",
    "GH_BROWSER",
    "BROWSER",
    "GH_PROMPT_DISABLED",
    "GH_NO_UPDATE_NOTIFIER",
};

// The decided names whose values the run keeps from its own start; the folders, the prompt
// and the update check are the gate's, and no editor is kept at all.
constexpr std::string_view kKeptFromTheRun[] = {
    "GH_HOST",    "GH_REPO",       "XDG_CONFIG_HOME", "HTTPS_PROXY", "https_proxy",
    "HTTP_PROXY", "http_proxy",    "ALL_PROXY",       "all_proxy",   "NO_PROXY",
    "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR",    "GH_DEBUG",    "DEBUG",
    "GH_PAGER",   "PAGER",         "GH_BROWSER",      "BROWSER",
};

// The keys of a host entry that name the account and how git reaches it.
constexpr std::string_view kHostKeys[] = {"user", "oauth_token", "git_protocol"};
// gh's own settings, which a hosts file holds no entry of.
constexpr std::string_view kSettings[] = {"aliases", "git_protocol",     "editor", "prompt",
                                          "pager",   "http_unix_socket", "browser"};

// A host's gh folders live below this name in the user's runtime or cache folder.
constexpr std::string_view kFoldersName = "quillmesh-gh";
constexpr std::string_view kFolderPrefix = "run-";

// gh's help is short: a run whose gh takes longer is no gh to trust with the agent's calls.
constexpr auto kHelpTimeout = std::chrono::seconds(20);
constexpr std::uint64_t kMaxHostsBytes = 1u << 20;

const std::string* lookup(const EnvList& env, std::string_view name) {
    for (const auto& [k, v] : env)
        if (k == name) return &v;
    return nullptr;
}

std::string value_of(const EnvList& env, std::string_view name) {
    const std::string* v = lookup(env, name);
    return v ? *v : std::string();
}

bool is_directory_not_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder the run's gh folders go below: the runtime folder while it is one, else the cache.
std::string folders_parent(const EnvList& env) {
    const std::string runtime = value_of(env, "XDG_RUNTIME_DIR");
    if (runtime.starts_with('/') && is_directory_not_link(runtime))
        return base::path_join(runtime, std::string(kFoldersName));
    std::string cache = value_of(env, "XDG_CACHE_HOME");
    if (!cache.starts_with('/')) {
        const std::string home = value_of(env, "HOME");
        if (!home.starts_with('/')) return "";
        cache = base::path_join(home, ".cache");
    }
    return base::path_join(cache, std::string(kFoldersName));
}

// Where the run's gh keeps its configuration, as gh itself looks for it.
std::string user_gh_config_dir(const EnvList& env) {
    if (std::string dir = value_of(env, "GH_CONFIG_DIR"); !dir.empty()) return dir;
    if (std::string xdg = value_of(env, "XDG_CONFIG_HOME"); !xdg.empty())
        return base::path_join(xdg, "gh");
    const std::string home = value_of(env, "HOME");
    return home.empty() ? "" : base::path_join(home, ".config", "gh");
}

}  // namespace

std::span<const std::string_view> gh_decided_env_names() {
    return kDecided;
}

const std::string* GhRunRecord::value(std::string_view name) const {
    return lookup(env, name);
}

std::string gh_record_text(const GhRunRecord& record) {
    using platform::json::quote;
    std::string out = "{\"env\":{";
    for (std::size_t i = 0; i < record.env.size(); ++i)
        out += (i ? "," : "") + quote(record.env[i].first) + ":" + quote(record.env[i].second);
    out += "},\"builtins\":{\"source\":" + quote(record.builtins.source) + ",\"words\":[";
    for (std::size_t i = 0; i < record.builtins.words.size(); ++i)
        out += (i ? "," : "") + quote(record.builtins.words[i]);
    return out + "]}}";
}

std::optional<GhRunRecord> read_gh_record(std::string_view text) {
    const auto parsed = platform::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* env = parsed->find("env");
    const auto* builtins = parsed->find("builtins");
    if (!env || !env->is_object() || !builtins || !builtins->is_object()) return std::nullopt;
    const auto* source = builtins->find("source");
    const auto* words = builtins->find("words");
    if (!source || !source->is_string() || !words || !words->is_array()) return std::nullopt;
    GhRunRecord r;
    for (const auto& m : env->members) {
        // Only what the record is for: a name outside the decided ones is no record's.
        if (!m.value.is_string() ||
            std::find(std::begin(kDecided), std::end(kDecided), m.key) == std::end(kDecided))
            return std::nullopt;
        r.env.emplace_back(m.key, m.value.text);
    }
    r.builtins.source = source->text;
    for (const auto& w : words->items) {
        if (!w.is_string()) return std::nullopt;
        r.builtins.words.push_back(w.text);
    }
    return r;
}

std::string gh_record_refusal(const GhRunRecord& record) {
    if (const std::string* host = record.value("GH_HOST"); host && !gh_host_readable(*host))
        return "the run's GH_HOST '" + base::escape_control_bytes(*host) +
               "' is not a host[:port]: gh would send every call elsewhere";
    if (const std::string* repo = record.value("GH_REPO");
        repo && !repo->empty() && read_gh_repo_name(*repo).repo.empty())
        return "the run's GH_REPO '" + base::escape_control_bytes(*repo) +
               "' is not [HOST/]OWNER/REPO with a host[:port]";
    for (const char* folder : {"GH_CONFIG_DIR", "XDG_DATA_HOME"}) {
        const std::string* path = record.value(folder);
        if (!path || !is_directory_not_link(*path))
            return "the run's gh folder " + (path ? base::escape_control_bytes(*path) : folder) +
                   " is gone: its run has ended";
    }
    return "";
}

std::string gh_host_entries(std::string_view text) {
    std::string out;
    bool in_host = false;
    // The indentation of the host's first child: only lines there are its own keys; deeper
    // ones belong to a child's block (gh's per-account `users:` map, tokens and all), which
    // goes with its child.
    std::size_t child_indent = 0;
    for (const std::string_view line : base::split_lines(text)) {
        if (line.empty() || line.find_first_not_of(' ') == std::string_view::npos ||
            line[line.find_first_not_of(' ')] == '#')
            continue;
        if (line[0] != ' ') {
            // A host: its name alone before the colon, nothing after it.
            const std::string_view name = line.substr(0, line.size() - 1);
            in_host =
                line.ends_with(':') && gh_host_readable(name) &&
                std::find(std::begin(kSettings), std::end(kSettings), name) == std::end(kSettings);
            if (in_host) out += std::string(line) + "\n";
            child_indent = 0;
            continue;
        }
        if (!in_host) continue;
        const std::size_t indent = line.find_first_not_of(' ');
        if (child_indent == 0) child_indent = indent;
        if (indent != child_indent) continue;
        const std::string_view item = line.substr(indent);
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = item.substr(0, colon);
        const std::string_view value = item.substr(colon + 1);
        // A plain value on the key's own line: no block, anchor or alias that could hold more.
        const bool plain =
            value.starts_with(' ') && value.size() > 1 && value.find_first_of("&*|>{[!") != 1;
        if (plain &&
            std::find(std::begin(kHostKeys), std::end(kHostKeys), key) != std::end(kHostKeys))
            out += "    " + std::string(item) + "\n";
    }
    return out;
}

EnvList process_environment() {
    EnvList out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

Result<GhRun> prepare_gh_run(const std::string& real_gh, const EnvList& run_env) {
    const std::string parent = folders_parent(run_env);
    if (parent.empty())
        return Result<GhRun>::failure(
            "no folder for gh's private configuration: XDG_RUNTIME_DIR, XDG_CACHE_HOME and HOME "
            "name none");
    auto scratch = base::ScratchDir::create_in(parent, kFolderPrefix);
    if (!scratch)
        return Result<GhRun>::failure("cannot make gh's private folder below " + parent + ": " +
                                      scratch.message());
    GhRun run{std::move(*scratch), {}};
    auto folder = run.folder.open();
    if (!folder) return Result<GhRun>::failure(folder.message());

    // The user's hosts, and nothing else of gh's configuration: no alias, no editor, no pager.
    std::string hosts;
    if (const std::string dir = user_gh_config_dir(run_env); !dir.empty()) {
        const std::string path = base::path_join(dir, "hosts.yml");
        const auto read = base::read_regular_file(path, kMaxHostsBytes);
        if (read)
            hosts = gh_host_entries(*read.text);
        else if (!base::read_found_nothing(read))
            return Result<GhRun>::failure("cannot read gh's hosts file " + path + ": " +
                                          base::read_failure_text(read));
    }
    auto config = folder->make("config");
    if (!config) return Result<GhRun>::failure(config.message());
    if (auto made = folder->make("data"); !made) return Result<GhRun>::failure(made.message());
    for (const auto& [name, text] :
         {std::pair<const char*, std::string>{"hosts.yml", hosts}, {"config.yml", "aliases: {}\n"}})
        if (auto written = config->write_atomic(name, text, {.mode = mode_t{0600}}); !written)
            return Result<GhRun>::failure(written.message());

    GhRunRecord& r = run.record;
    for (const auto name : kKeptFromTheRun)
        if (const std::string* v = lookup(run_env, name)) r.env.emplace_back(name, *v);
    r.env.emplace_back("GH_CONFIG_DIR", config->path());
    r.env.emplace_back("XDG_DATA_HOME", folder->path_of("data"));
    r.env.emplace_back("GH_PROMPT_DISABLED", "1");
    r.env.emplace_back("GH_NO_UPDATE_NOTIFIER", "1");

    // The commands this gh runs itself, read as it will run the agent's calls.
    base::RunOptions help;
    help.argv = {real_gh, "help"};
    help.env = run_env;
    for (const auto name : kDecided) help.unset_env.emplace_back(name);
    help.extra_env = r.env;
    help.timeout = kHelpTimeout;
    const auto ran = base::ProcessService{}.run(help);
    r.builtins = ran && ran->exit_code == 0
                     ? gh_builtins_from_help(ran->stdout_text, "the installed gh")
                     : GhBuiltins{
                           "the installed gh, whose commands could not be read at the "
                           "run's start",
                           {}};
    return run;
}

}  // namespace quillmesh::core::loop
