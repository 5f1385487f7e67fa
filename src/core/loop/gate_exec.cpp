#include "core/loop/gate_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "core/loop/gate_argv.h"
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

// One write of the whole line, so concurrent gate processes never interleave their lines.
void append_denial_line(const std::string& run_dir, const std::string& line) {
    const std::string path = base::path_join(run_dir, "gate-denials.jsonl");
    (void)platform::fs::real_disk().append(path, line.data(), line.size(), {.mode = 0644});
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

bool receipt_check(const std::string& action, const std::string& run_dir, const Args& words) {
    const auto& required = gate_receipt_required();
    if (std::find(required.begin(), required.end(), action) == required.end()) return false;
    if (run_dir.empty()) return false;
    const GateTarget target = gate_target_from_argv(words);
    if (target.repo.empty() || target.number.empty()) return false;
    // gh sends a call that names no host to GH_HOST, else to github.com.
    std::string host = target.host.empty() ? base::env_or_empty("GH_HOST") : target.host;
    if (host.empty()) host = "github.com";
    return gate_find_receipt(run_dir, action, host + "/" + target.repo, target.number,
                             base::env_or_empty("QMX_GATE_SECRET"))
        .has_value();
}

// The verdict's reason, or ours when a receipt step failed only because nothing can verify
// one: without the secret no receipt is ever accepted, and the reason should say why.
std::string refusal_reason(const std::string& action, const GateVerdict& verdict, bool receipt_ok) {
    const auto& required = gate_receipt_required();
    const bool needs_receipt =
        std::find(required.begin(), required.end(), action) != required.end();
    if (needs_receipt && !receipt_ok && base::env_or_empty("QMX_GATE_SECRET").empty() &&
        verdict.reason.find("gate-issue-receipt") != std::string::npos)
        return "no verifier receipt can be verified: QMX_GATE_SECRET is not set";
    return verdict.reason;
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
    if (!policy.run_dir.empty()) {
        std::string args;
        for (std::size_t i = 0; i < argv.size(); ++i) {
            const bool hide = mentions_secret(argv[i]) || (i > 0 && mentions_secret(argv[i - 1]));
            if (i > 0) args += ",";
            args +=
                platform::json::quote(hide ? "[redacted]" : argv[i], platform::json::gate_escapes);
        }
        append_denial_line(
            policy.run_dir,
            "{\"ts\":" +
                platform::json::quote(platform::clock::now_stamp(), platform::json::gate_escapes) +
                ",\"action\":" + platform::json::quote(action, platform::json::gate_escapes) +
                ",\"tier\":" + platform::json::quote(policy.tier, platform::json::gate_escapes) +
                ",\"argv\":[" + args + "],\"reason\":" +
                platform::json::quote(reason, platform::json::gate_escapes) + "}\n");
    }
    return {
        false,
        "[gate] denied (" + reason + "): tier=" + policy.tier + " action='" + action + "' (exit 2)",
        exec_data("denied", action)};
}

VerbReport gate_forward(const GatePolicy& policy, const Args& argv, const std::string& action,
                        bool receipt_ok) {
    if (const std::string why = gate_call_refusal(argv); !why.empty())
        return gate_deny(policy, argv, action, why);
    const GateVerdict verdict =
        gate_evaluate(policy.tier, policy.allowlist, policy.deny, action, receipt_ok);
    if (!verdict.allowed)
        return gate_deny(policy, argv, action, refusal_reason(action, verdict, receipt_ok));
    const std::string real_gh = base::env_or_empty("QMX_REAL_GH");
    if (real_gh.empty() || !base::is_file(real_gh))
        return gate_deny(policy, argv, action,
                         "QMX_REAL_GH unset \xE2\x80\x94 refusing to recurse through the shim");

    Args call = argv;
    if (action == "comment") {
        std::string actor = base::env_or_empty("QMX_GATE_ACTOR");
        if (actor.empty()) actor = "loop-agent";
        const std::string run_id = base::env_or_empty("QMX_GATE_RUNID");
        // Every form gh reads as the body: --body x, --body=x, -b x, -bx, -b=x, -eb x.
        for (const auto& f : read_gh_call(argv).flags) {
            if (f.name == "body") {
                std::string& word = call[f.word];
                word = word.substr(0, f.offset) +
                       gate_apply_attribution(word.substr(f.offset), actor, run_id);
            } else if (f.name == "body-file") {
                const auto read = base::read_regular_file(f.value, kMaxBodyFileBytes);
                if (read && !read.text->empty())
                    (void)base::FsService{}.write_atomic(
                        f.value, gate_apply_attribution(*read.text, actor, run_id));
            }
        }
    }

    // By argument list: no shell ever sees the agent's words. gh reads our standard input
    // (a body given as "-") and writes straight to the agent, whatever the size. The
    // receipt secret and the shim's copies of the words stay behind: gh has no use for them.
    base::RunOptions run;
    run.argv = {real_gh};
    run.argv.insert(run.argv.end(), call.begin(), call.end());
    run.attached = true;
    run.unset_env = {"QMX_GATE_SECRET", "GH_ARGV", kGhArgCountVar,
                     std::string(kGhArgVarPrefix) + "*"};
    int status = 127;
    if (auto ran = base::ProcessService{}.run(run)) status = ran->exit_code;
    return {status == 0, "[gate] allowed: " + action + " (exit " + std::to_string(status) + ")",
            exec_data(status == 0 ? "allowed" : "gh_error", action)};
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
    const std::string action = classify_gh_argv(words);
    return gate_forward(policy, words, action, receipt_check(action, policy.run_dir, words));
}

VerbReport loop_gate_check(const Args& rest) {
    const std::string gh_argv = base::env_or_empty("GH_ARGV");
    std::string tier = base::env_or_empty("QMX_GATE_TIER");
    std::string allow = base::env_or_empty("QMX_GATE_ALLOW");
    std::string deny = base::env_or_empty("QMX_GATE_DENY");
    Args words;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string& w = rest[i];
        const bool flag = w == "--tier" || w == "--allow" || w == "--deny" || w == "--secret";
        if (flag) {
            if (i + 1 >= rest.size()) continue;
            const std::string& value = rest[++i];
            if (w == "--tier") tier = value;
            if (w == "--allow") allow = value;
            if (w == "--deny") deny = value;
            if (w == "--secret") ::setenv("QMX_GATE_SECRET", value.c_str(), 1);
            continue;
        }
        if (!w.empty() && w[0] == '-') continue;
        words.push_back(w);
    }
    if (!gh_argv.empty()) words = split_gh_argv(gh_argv);
    const std::string run_dir = base::env_or_empty("QMX_GATE_RUNDIR");
    const std::string action = classify_gh_argv(words);
    const bool receipt_ok = receipt_check(action, run_dir, words);
    GateVerdict verdict =
        gate_evaluate(tier, base::split_list(allow), base::split_list(deny), action, receipt_ok);
    if (std::string why = gate_call_refusal(words); !why.empty()) verdict = {false, std::move(why)};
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
