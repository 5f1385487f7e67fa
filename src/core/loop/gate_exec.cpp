#include "core/loop/gate_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/base/constants.h"
#include "core/base/create_new_file.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/loop/gate_api.h"
#include "core/loop/gate_argv.h"
#include "core/loop/gate_gh_env.h"
#include "core/loop/gate_graphql.h"
#include "core/loop/loop.h"
#include "core/loop/receipt.h"
#include "platform/clock/clock.h"
#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::loop {

namespace {

using Args = std::vector<std::string>;

// A body file is text a person writes; far larger is no comment.
constexpr std::uint64_t kMaxBodyFileBytes = 16u << 20;

OrderedData exec_data(const std::string& status, const std::string& action) {
    OrderedData d;
    d.set("subcommand", "gate-exec");
    d.set("status", status);
    d.set("action", action);
    return d;
}

bool mentions_secret(const std::string& word) {
    const std::string lower = base::to_lower_ascii(word);
    return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

// One write of the whole line, so concurrent gate processes never interleave their lines;
// through the run's folder, so a link at the log leading out of it is refused. "" when the
// line was appended, else why not, naming the log.
std::string append_denial_line(const std::string& run_dir, const std::string& line) {
    auto run = base::Dir::open_root(run_dir);
    if (!run)
        return "cannot append to " + base::path_join(run_dir, "gate-denials.jsonl") + ": " +
               run.message();
    if (auto appended = run->append("gate-denials.jsonl", line, {.mode = 0644}); !appended)
        return appended.message();
    return "";
}

Args split_gh_argv(const std::string& text) {
    Args out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        const auto end = nl == std::string::npos ? text.size() : nl;
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The shim's count-and-variables form, which keeps line feeds and empty arguments.
std::optional<Args> lossless_gh_argv() {
    const std::string count_text = base::env_or_empty(kGhArgCountVar);
    if (count_text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long count = std::strtol(count_text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || count < 0 || count > 100000) return std::nullopt;
    Args out;
    for (long i = 1; i <= count; ++i) {
        const std::string name = std::string(kGhArgVarPrefix) + std::to_string(i);
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        out.emplace_back(v);
    }
    return out;
}

// The parts of a joined action that need a receipt.
Args receipt_parts(const std::string& action) {
    const auto& required = gate_receipt_required();
    Args out;
    for (const auto& part : gate_actions(action))
        if (std::find(required.begin(), required.end(), part) != required.end())
            out.push_back(part);
    return out;
}

// `default_host` is where gh sends a call that names no host: GH_HOST as gh runs with it.
bool receipt_check(const std::string& action, const std::string& run_dir, const Args& words,
                   const std::string& default_host) {
    const Args parts = receipt_parts(action);
    if (parts.empty() || run_dir.empty()) return false;
    const GateTarget target = gate_target_from_argv(words);
    if (target.repo.empty() || target.number.empty()) return false;
    // gh sends a call that names no host to GH_HOST, else to github.com.
    std::string host = target.host.empty() ? default_host : target.host;
    if (host.empty()) host = "github.com";
    // Each part needs its own receipt.
    for (const auto& part : parts)
        if (!gate_find_receipt(run_dir, part, host + "/" + target.repo, target.number,
                               base::env_or_empty("QMX_GATE_SECRET")))
            return false;
    return true;
}

// The verdict's reason, or ours when a receipt step failed only because nothing can verify
// one: without the secret no receipt is ever accepted, and the reason should say why.
std::string refusal_reason(const std::string& action, const GateVerdict& verdict, bool receipt_ok) {
    const bool needs_receipt = !receipt_parts(action).empty();
    if (needs_receipt && !receipt_ok && base::env_or_empty("QMX_GATE_SECRET").empty() &&
        verdict.reason.find("gate-issue-receipt") != std::string::npos)
        return "no verifier receipt can be verified: QMX_GATE_SECRET is not set";
    return verdict.reason;
}

// The temporary files handed to gh, removed when the call is over.
struct PrivateCopies {
    Args paths;
    PrivateCopies() = default;
    PrivateCopies(const PrivateCopies&) = delete;
    PrivateCopies& operator=(const PrivateCopies&) = delete;
    ~PrivateCopies() {
        for (const auto& p : paths) ::unlink(p.c_str());
    }
};

// Our standard input, whole, as gh would read a body given as "-".
std::optional<std::string> read_standard_input() {
    std::string text;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxBodyFileBytes) return std::nullopt;
    }
}

// Where the call carries text the agent wrote: the body flags its row declares, or what an
// api call sends as a body.
std::vector<ApiBody> body_places(const GhCall& gh) {
    if (gh.row && gh.row->action == "api") return api_call_bodies(gh);
    std::vector<ApiBody> out;
    for (const auto& f : gh.flags)
        if (f.body == GhBody::text || f.body == GhBody::file)
            out.push_back({f.body == GhBody::text ? ApiBody::Form::text : ApiBody::Form::file,
                           f.word,
                           f.offset,
                           {}});
    return out;
}

// Puts the attribution in front of every body of the call `argv`, in `call`: a body given as
// text in its word, a body file, standard input or an api call's JSON body as a private copy
// that gh reads instead, so the agent's own file is never touched. "" when done, else why the
// call is refused.
std::string attribute_bodies(const Args& argv, Args& call, PrivateCopies& copies) {
    const GhCall gh = read_gh_call(argv);
    std::string actor = base::env_or_empty("QMX_GATE_ACTOR");
    if (actor.empty()) actor = "loop-agent";
    const std::string run_id = base::env_or_empty("QMX_GATE_RUNID");
    const std::string block = gate_apply_attribution("", actor, run_id);
    std::optional<std::string> standard_input;
    for (const auto& place : body_places(gh)) {
        std::string& word = call[place.word];
        const std::string value = word.substr(place.offset);
        const std::string head = word.substr(0, place.offset);
        if (place.form == ApiBody::Form::text) {
            word = head + gate_apply_attribution(value, actor, run_id);
            continue;
        }
        if (place.form == ApiBody::Form::document) {
            word = head + graphql_mark_literals(value, place.literals, block);
            continue;
        }
        std::string body;
        if (value == "-") {
            if (!standard_input) standard_input = read_standard_input();
            if (!standard_input)
                return "the gate cannot read the body on standard input (unreadable, or over " +
                       std::to_string(kMaxBodyFileBytes) + " bytes)";
            body = *standard_input;
        } else {
            const auto read = base::read_regular_file(value, kMaxBodyFileBytes);
            if (!read)
                return "the gate cannot read the body file '" + base::escape_control_bytes(value) +
                       "': " + base::read_failure_text(read);
            body = *read.text;
        }
        if (place.form == ApiBody::Form::input) {
            MarkedJson marked = mark_json_bodies(body, block);
            if (!marked.error.empty()) return marked.error;
            body = std::move(marked.text);
        } else {
            body = gate_apply_attribution(body, actor, run_id);
        }
        auto copy = base::write_private_temp_file("quillmesh-gh-body-", body);
        if (!copy) return "the gate cannot make a private copy of the body: " + copy.message();
        copies.paths.push_back(*copy);
        word = head + *copy;
    }
    return "";
}

// What the run recorded for gh, as the shim hands it over; none outside a run's shim.
std::optional<GhRunRecord> shim_record() {
    const char* text = std::getenv(kGhRecordVar);
    return text ? read_gh_record(text) : std::nullopt;
}

const GhBuiltins& builtins_of(const std::optional<GhRunRecord>& record) {
    return record ? record->builtins : gh_table_builtins();
}

std::string recorded_host(const std::optional<GhRunRecord>& record) {
    const std::string* host = record ? record->value("GH_HOST") : nullptr;
    return host ? *host : "";
}

GatePolicy policy_from_env() {
    GatePolicy p;
    p.tier = base::env_or_empty("QMX_GATE_TIER");
    p.allowlist = base::split_list(base::env_or_empty("QMX_GATE_ALLOW"));
    p.deny = base::split_list(base::env_or_empty("QMX_GATE_DENY"));
    p.run_dir = base::env_or_empty("QMX_GATE_RUNDIR");
    p.run_id = base::env_or_empty("QMX_GATE_RUNID");
    return p;
}

}  // namespace

std::string sh_quote(const std::string& word) {
    if (word.empty()) return "''";
    bool plain = true;
    for (unsigned char c : word) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("%+,-./:=@_").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) {
            plain = false;
            break;
        }
    }
    return plain ? word : base::shell_quote(word);
}

std::string gate_apply_attribution(const std::string& body, const std::string& actor,
                                   const std::string& run_id) {
    const std::string marker(base::gate_attribution_marker);
    if (body.find(marker) != std::string::npos) return body;
    return "\n\n" + marker + " by @" + actor + " in run `" + run_id + "`\n\n" + body;
}

VerbReport gate_deny(const GatePolicy& policy, const Args& argv, const std::string& action,
                     const std::string& reason) {
    std::string unlogged;
    if (!policy.run_dir.empty()) {
        std::string args;
        for (std::size_t i = 0; i < argv.size(); ++i) {
            const bool hide = mentions_secret(argv[i]) || (i > 0 && mentions_secret(argv[i - 1]));
            if (i > 0) args += ",";
            args +=
                platform::json::quote(hide ? "[redacted]" : argv[i], platform::json::gate_escapes);
        }
        unlogged = append_denial_line(
            policy.run_dir,
            "{\"ts\":" +
                platform::json::quote(platform::clock::now_stamp(), platform::json::gate_escapes) +
                ",\"action\":" + platform::json::quote(action, platform::json::gate_escapes) +
                ",\"tier\":" + platform::json::quote(policy.tier, platform::json::gate_escapes) +
                ",\"argv\":[" + args + "],\"reason\":" +
                platform::json::quote(reason, platform::json::gate_escapes) + "}\n");
    }
    std::string message =
        "[gate] denied (" + reason + "): tier=" + policy.tier + " action='" + action + "' (exit 2)";
    if (!unlogged.empty()) message += "\n[gate] the denial was not logged: " + unlogged;
    return {false, std::move(message), exec_data("denied", action)};
}

namespace {

// gate_forward with the record the shim handed over, read once per call.
VerbReport forward_with(const GatePolicy& policy, const Args& argv, const std::string& action,
                        bool receipt_ok, const std::optional<GhRunRecord>& record) {
    if (const std::string why = gate_call_refusal(argv, builtins_of(record)); !why.empty())
        return gate_deny(policy, argv, action, why);
    if (record)
        if (const std::string why = gh_record_refusal(*record); !why.empty())
            return gate_deny(policy, argv, action, why);
    const GateVerdict verdict =
        gate_evaluate(policy.tier, policy.allowlist, policy.deny, action, receipt_ok);
    if (!verdict.allowed)
        return gate_deny(policy, argv, action, refusal_reason(action, verdict, receipt_ok));
    const std::string real_gh = base::env_or_empty("QMX_REAL_GH");
    if (real_gh.empty() || !base::is_file(real_gh))
        return gate_deny(policy, argv, action,
                         "QMX_REAL_GH unset \xE2\x80\x94 refusing to recurse through the shim");
    // gh runs only as a run decided, never in the environment the agent set up.
    if (!record)
        return gate_deny(policy, argv, action,
                         "no gh environment recorded (" + std::string(kGhRecordVar) +
                             "): the gate runs gh only for a loop run's shim");

    Args call = argv;
    PrivateCopies copies;
    if (std::string why = attribute_bodies(argv, call, copies); !why.empty())
        return gate_deny(policy, argv, action, why);

    // By argument list: no shell ever sees the agent's words. gh reads our standard input
    // (a body given as "-") and writes straight to the agent, whatever the size; a terminal
    // there would let gh ask for a body the gate never sees, so gh gets none. The receipt
    // secret and the shim's copies of the words stay behind: gh has no use for them. What gh
    // reads for its host, folders, proxies, certificates, prompts, pager, editor and browser
    // is the run's, never the agent's.
    base::RunOptions run;
    run.argv = {real_gh};
    run.argv.insert(run.argv.end(), call.begin(), call.end());
    run.attached = true;
    run.null_stdin = ::isatty(STDIN_FILENO) == 1;
    run.unset_env = {"QMX_GATE_SECRET", "GH_ARGV", kGhArgCountVar,
                     std::string(kGhArgVarPrefix) + "*", kGhRecordVar};
    for (const auto name : gh_decided_env_names()) run.unset_env.emplace_back(name);
    run.extra_env = record->env;
    int status = 127;
    if (auto ran = base::ProcessService{}.run(run)) status = ran->exit_code;
    return {status == 0, "[gate] allowed: " + action + " (exit " + std::to_string(status) + ")",
            exec_data(status == 0 ? "allowed" : "gh_error", action)};
}

}  // namespace

VerbReport gate_forward(const GatePolicy& policy, const Args& argv, const std::string& action,
                        bool receipt_ok) {
    return forward_with(policy, argv, action, receipt_ok, shim_record());
}

VerbReport loop_gate_exec(const Args& words_after_verb) {
    Args words;
    if (auto lossless = lossless_gh_argv())
        words = std::move(*lossless);
    else if (const std::string gh_argv = base::env_or_empty("GH_ARGV"); !gh_argv.empty())
        words = split_gh_argv(gh_argv);
    else
        words = words_after_verb;
    const GatePolicy policy = policy_from_env();
    const std::optional<GhRunRecord> record = shim_record();
    const std::string action = classify_gh_argv(words, builtins_of(record));
    return forward_with(policy, words, action,
                        receipt_check(action, policy.run_dir, words, recorded_host(record)),
                        record);
}

GateCheckWords read_gate_check_words(const Args& rest) {
    GateCheckWords out;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        const std::string& w = rest[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w == "--json" || w == "--quiet") {
            if (out.output.empty()) out.output = w;
            continue;
        }
        const auto eq = w.find('=');
        const std::string name = w.substr(0, eq);
        if (name != "--tier" && name != "--allow" && name != "--deny" && name != "--secret") break;
        std::string value;
        if (eq != std::string::npos) {
            value = w.substr(eq + 1);
        } else if (i + 1 < rest.size()) {
            value = rest[++i];
        } else {
            out.missing = name;
            ++i;
            break;
        }
        (name == "--tier"    ? out.tier
         : name == "--allow" ? out.allow
         : name == "--deny"  ? out.deny
                             : out.secret) = value;
    }
    out.gh.assign(rest.begin() + static_cast<std::ptrdiff_t>(std::min(i, rest.size())), rest.end());
    return out;
}

VerbReport loop_gate_check(const Args& rest) {
    const std::string gh_argv = base::env_or_empty("GH_ARGV");
    const GateCheckWords read = read_gate_check_words(rest);
    const std::string tier = read.tier.value_or(base::env_or_empty("QMX_GATE_TIER"));
    const std::string allow = read.allow.value_or(base::env_or_empty("QMX_GATE_ALLOW"));
    const std::string deny = read.deny.value_or(base::env_or_empty("QMX_GATE_DENY"));
    if (read.secret) ::setenv("QMX_GATE_SECRET", read.secret->c_str(), 1);
    const std::string& missing = read.missing;
    Args words = read.gh;
    if (!gh_argv.empty()) words = split_gh_argv(gh_argv);
    const std::string run_dir = base::env_or_empty("QMX_GATE_RUNDIR");
    const std::string action = classify_gh_argv(words);
    const bool receipt_ok = receipt_check(action, run_dir, words, base::env_or_empty("GH_HOST"));
    GateVerdict verdict =
        gate_evaluate(tier, base::split_list(allow), base::split_list(deny), action, receipt_ok);
    if (std::string why = gate_call_refusal(words); !why.empty()) verdict = {false, std::move(why)};
    // No call at all is nothing to allow.
    if (words.empty()) verdict = {false, "no gh call given"};
    if (!missing.empty()) verdict = {false, missing + " needs a value"};
    const std::string reason =
        verdict.allowed ? verdict.reason : refusal_reason(action, verdict, receipt_ok);
    const std::string word = verdict.allowed ? "allow" : "deny";
    std::string line = "action=" + action + " verdict=" + word + " tier=" + tier +
                       " receipt=" + (receipt_ok ? "true" : "false");
    if (!reason.empty()) line += " reason=" + reason;
    OrderedData d;
    d.set("subcommand", "gate-check");
    d.set("action", action);
    d.set("verdict", word);
    return {verdict.allowed, line, std::move(d)};
}

}  // namespace quillmesh::core::loop
