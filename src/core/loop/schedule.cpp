#include "core/loop/schedule.h"

#include <sys/stat.h>

#include <climits>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/knowledge.h"
#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/strings.h"
#include "core/loop/crontab.h"
#include "core/loop/loop.h"

namespace quillmesh::core::loop {

namespace {

const char* const kOpenMarker = "<!-- loop-escalations -->";
const char* const kCloseMarker = "<!-- /loop-escalations -->";
constexpr std::uint64_t kMaxWorkflowBytes = 1u << 20;

Result<std::string> cadence_error(const std::string& input, const std::string& reason) {
    return Result<std::string>::failure("invalid cadence \"" + input + "\" \xE2\x80\x94 " + reason);
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_runner_word(const std::string& runner) {
    // A leading "-" would be read as a flag by every scheduled run.
    if (runner.starts_with("-")) return false;
    for (unsigned char c : runner)
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    return true;
}

bool has_control_byte(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

constexpr const char* kWorkflowsDir = ".github/workflows";

std::string workflow_name(const std::string& name) {
    return "quillmesh-" + name + ".yml";
}

std::string runner_args(const LoopOptions& o) {
    if (o.no_llm) return " --no-llm";
    const std::string runner = base::trim(o.runner);
    return runner.empty() ? "" : " --runner " + runner;
}

std::string platform_of(const LoopOptions& o) {
    const std::string p = base::trim(o.platform);
    return p.empty() ? "local" : p;
}

OrderedData schedule_data(const std::string& platform) {
    OrderedData d;
    d.set("subcommand", "schedule");
    d.set("platform", platform);
    return d;
}

VerbReport refuse_value(const std::string& platform, const std::string& what,
                        const std::string& value) {
    return {false, "[loop] refusing " + what + " '" + value + "': not safe to schedule",
            schedule_data(platform)};
}

VerbReport drift_check(const base::Dir& ws, const LoopOptions& o, const std::string& platform) {
    const std::string& root = ws.path();
    std::vector<std::string> missing, drifts;
    for (const auto& dir : list_loop_dirs(root)) {
        const LoopMeta meta = parse_loop_meta(dir);
        const auto cron = cadence_to_cron(meta.cadence);
        const std::string name = loop_dir_name(dir);
        // Loops that could not be scheduled safely have no workflow to compare.
        if (!cron || !is_valid_loop_name(name) ||
            (!meta.tier.empty() && !is_valid_loop_name(meta.tier)))
            continue;
        const std::string expected = emit_github_workflow(name, meta.tier, meta.cadence, *cron,
                                                          std::string(base::embedded_version), "");
        const std::string rel = std::string(kWorkflowsDir) + "/" + workflow_name(name);
        const std::string path = ws.path_of(rel);
        const auto st = ws.stat_followed(rel);
        if (!st || !S_ISREG(st->st_mode)) {
            missing.push_back(name + " (expected " + path + ")");
            continue;
        }
        const auto read = ws.read_file(rel, kMaxWorkflowBytes);
        if (base::trim(read ? *read.text : "") != base::trim(expected)) drifts.push_back(name);
    }
    OrderedData d;
    d.set("subcommand", "sync");
    d.set("platform", platform);
    d.set("workspace", root);
    d.set("count", std::to_string(missing.size() + drifts.size()));
    if (missing.empty() && drifts.empty())
        return {true, "[loop] sync --platform github-actions: all workflows in sync.",
                std::move(d)};
    std::string message = "[loop] sync --platform github-actions: drift detected\n";
    if (!missing.empty())
        message += "  Missing workflows: " + base::join_strings(missing, ", ") + "\n";
    if (!drifts.empty()) message += "  Out-of-sync: " + base::join_strings(drifts, ", ") + "\n";
    message += "  Fix: quillmesh loop schedule <name> --platform github-actions --force";
    d.set("drifts", base::join_strings(drifts, ","));
    d.set("missing", base::join_strings(missing, ","));
    return {o.dry_run, message, std::move(d)};
}

// An item's "<!--" as "<\\!--", which Markdown shows the same: an item that held a block
// marker would otherwise end the block early, and every sync would add to the file.
std::string escape_comment_opening(const std::string& item) {
    std::string out;
    for (std::size_t i = 0; i < item.size(); ++i) {
        out += item[i];
        if (item.compare(i, 4, "<!--") == 0) out += '\\';
    }
    return out;
}

std::string merge_block(const std::string& old, const std::string& block) {
    const auto start = old.find(kOpenMarker);
    if (start != std::string::npos) {
        const auto close = old.find(kCloseMarker, start);
        if (close != std::string::npos)
            return old.substr(0, start) + block +
                   old.substr(close + std::string_view(kCloseMarker).size());
        return old + "\n" + block + "\n";
    }
    std::size_t end = old.size();
    while (end > 0 && (old[end - 1] == ' ' || old[end - 1] == '\t' || old[end - 1] == '\r' ||
                       old[end - 1] == '\n'))
        --end;
    return old.substr(0, end) + "\n" + block + "\n";
}

VerbReport escalation_sync(const base::Dir& ws, const LoopOptions& o) {
    const std::string& root = ws.path();
    std::vector<std::string> lines;
    for (const auto& dir : list_loop_dirs(root))
        for (const auto& e : read_state_md(dir).escalations)
            lines.push_back("- [ ] [loop-escalation] " + loop_dir_name(dir) + ": " +
                            escape_comment_opening(e));
    OrderedData d;
    d.set("subcommand", "sync");
    d.set("workspace", root);
    d.set("count", std::to_string(lines.size()));
    if (lines.empty()) return {true, "[loop] No loop escalations to sync.", std::move(d)};
    std::vector<std::string> block_lines = {kOpenMarker};
    block_lines.insert(block_lines.end(), lines.begin(), lines.end());
    block_lines.emplace_back(kCloseMarker);
    const std::string block = base::join_strings(block_lines, "\n");
    const std::string count = std::to_string(lines.size());
    if (o.dry_run) {
        d.set("mode", "dry-run");
        return {true,
                "[loop] dry-run: would sync " + count +
                    " escalation(s) to knowledge/todos/pending.md\n" + block,
                std::move(d)};
    }
    // Links below the workspace that stay inside it are followed (knowledge -> kb), one
    // leading out is refused.
    const std::string rel = std::string("knowledge/").append(base::todo_list_file);
    const std::string todos = ws.path_of(rel);
    const auto outcome = base::rewrite_text_file(
        ws, rel, base::knowledge_file_cap,
        [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            return merge_block(old.value_or(""), block);
        });
    if (!outcome.ok())
        return {false, "write todos failed: " + base::rewrite_failure_text(outcome, todos), {}};
    return {true, "[loop] Synced " + count + " escalation(s) to knowledge/todos/pending.md",
            std::move(d)};
}

}  // namespace

Result<std::string> cadence_to_cron(const std::string& cadence) {
    const std::string t = base::trim(cadence);
    if (t.size() < 2) return cadence_error(cadence, "expected <N>m|h|d|w e.g. 15m, 4h, 1d, 1w");
    const char unit = t.back();
    const std::string digits = t.substr(0, t.size() - 1);
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return cadence_error(cadence, "expected <N>m|h|d|w");
        n = std::min<long long>(n * 10 + (c - '0'), INT_MAX);
    }
    if (n == 0) return cadence_error(cadence, "N must be >0");
    const std::string ns = std::to_string(n);
    switch (unit) {
        case 'm':
            if (n > 59)
                return cadence_error(cadence, "minutes must be 1-59 (use hours for larger)");
            return n == 1 ? std::string("* * * * *") : "*/" + ns + " * * * *";
        case 'h':
            if (n == 24) return std::string("0 0 * * *");
            if (n > 23) return cadence_error(cadence, "hours must be 1-24");
            return n == 1 ? std::string("0 * * * *") : "0 */" + ns + " * * *";
        case 'd':
            return n == 1 ? std::string("0 0 * * *") : "0 0 */" + ns + " * *";
        case 'w':
            if (n != 1) return cadence_error(cadence, "only 1w supported (weekly)");
            return std::string("0 0 * * 0");
        default:
            return cadence_error(cadence, "expected suffix m|h|d|w");
    }
}

std::string emit_github_workflow(const std::string& name, const std::string& tier,
                                 const std::string& cadence, const std::string& cron,
                                 const std::string& version, const std::string& extra_args) {
    const std::string v = version.empty() ? "1.18.0" : version;
    return "# Code generated by quillmesh loop schedule " + name +
           " --platform github-actions \xE2\x80\x94 DO NOT EDIT.\n"
           "# Regenerate: quillmesh loop schedule " +
           name + " --platform github-actions\n# Source: loops/" + name +
           "/loop.yaml (cadence: " + cadence + " \xE2\x86\x92 " + cron +
           ")\nname: quillmesh \xE2\x80\x94 " + name + " (" + tier +
           ")\n\non:\n  schedule:\n    - cron: '" + cron +
           "'\n  workflow_dispatch:\n\nconcurrency:\n  group: quillmesh-" + name +
           "\n  cancel-in-progress: false\n\npermissions:\n  contents: write\n"
           "  pull-requests: write\n  issues: write\n\njobs:\n  run:\n    runs-on: ubuntu-latest\n"
           "    steps:\n      - uses: actions/checkout@v4\n      - name: Setup uv + quillmesh\n"
           "        run: |\n          pip install -q uv\n          uvx --from quillmesh-cli==" +
           v +
           " quillmesh --help\n      - name: Run loop\n        env:\n"
           "          GITHUB_TOKEN: ${{ secrets.GITHUB_TOKEN }}\n"
           "          GH_TOKEN: ${{ secrets.GITHUB_TOKEN }}\n"
           "        run: uvx --from quillmesh-cli==" +
           v + " quillmesh loop run " + name + " --non-interactive" + extra_args + "\n";
}

bool is_safe_cron(const std::string& cron) {
    int fields = 0;
    bool in_field = false;
    for (unsigned char c : cron) {
        if (c == ' ') {
            in_field = false;
            continue;
        }
        if (!is_ascii_alnum(c) && c != '*' && c != ',' && c != '/' && c != '-') return false;
        if (!in_field) ++fields;
        in_field = true;
    }
    return fields == 5;
}

VerbReport loop_schedule(const base::Dir& ws, const LoopOptions& o) {
    const std::string& root = ws.path();
    const std::string platform = platform_of(o);
    if (platform != "github-actions" && platform != "local")
        return {false,
                "unsupported platform '" + platform +
                    "' \xE2\x80\x94 supported: local, github-actions (see #729)\n  Use: quillmesh "
                    "loop schedule <loop> --platform github-actions",
                schedule_data(platform)};
    const std::string& name = o.name;
    // The crontab views need no loop.
    if (platform == "local" && o.list_mode) return crontab_list(platform);
    if (name.empty())
        return {false,
                "Usage: quillmesh loop schedule <loop-name> --platform github-actions [--dry-run] "
                "[--force]",
                schedule_data(platform)};
    if (!is_valid_loop_name(name)) return refuse_value(platform, "loop name", name);
    const auto dir = resolve_loop_dir(root, name);
    if (!dir) {
        OrderedData d = schedule_data(platform);
        d.set("workspace", root);
        return {false, "Loop '" + name + "' not found. Run: quillmesh loop init " + name,
                std::move(d)};
    }
    const LoopMeta meta = parse_loop_meta(*dir);
    if (!meta.tier.empty() && !is_valid_loop_name(meta.tier))
        return refuse_value(platform, "tier", meta.tier);
    std::string cron = base::trim(o.cron);
    if (!cron.empty()) {
        if (!is_safe_cron(cron)) return refuse_value(platform, "cron", cron);
        if (has_control_byte(meta.cadence)) return refuse_value(platform, "cadence", meta.cadence);
    } else {
        const auto converted = cadence_to_cron(meta.cadence);
        if (!converted)
            return {false,
                    "invalid cadence \"" + meta.cadence + "\" for loop \"" + name +
                        "\": " + converted.message() + "\n  Use --cron to override or fix loops/" +
                        name + "/loop.yaml",
                    schedule_data(platform)};
        cron = *converted;
    }
    const std::string runner = base::trim(o.runner);
    if (!is_runner_word(runner)) return refuse_value(platform, "runner", runner);
    if (platform == "local") return crontab_schedule(root, name, cron, runner_args(o), o);

    const std::string version(base::embedded_version);
    const std::string text =
        emit_github_workflow(name, meta.tier, meta.cadence, cron, version, runner_args(o));
    if (o.dry_run) {
        OrderedData d;
        d.set("subcommand", "schedule");
        d.set("workspace", root);
        d.set("name", name);
        d.set("platform", platform);
        d.set("mode", "dry-run");
        d.set("cron", cron);
        return {true, "[loop] schedule dry-run (github-actions workflow):\n" + text, std::move(d)};
    }
    const std::string rel = std::string(kWorkflowsDir) + "/" + workflow_name(name);
    const std::string path = ws.path_of(rel);
    // Looked at through the handle: a link leading out is refused below, not looked through.
    const auto st = ws.stat_followed(rel);
    if (st && S_ISREG(st->st_mode) && !o.force) {
        OrderedData d = schedule_data(platform);
        d.set("path", path);
        return {false,
                "[loop] Workflow already exists at " + path +
                    "\n  Use --force to overwrite or --dry-run to preview.\n  To check drift: "
                    "quillmesh loop sync --platform github-actions",
                std::move(d)};
    }
    // A link in the way that stays inside is followed; one leading out is refused, naming it.
    auto workflows = ws.make(kWorkflowsDir);
    if (!workflows) return {false, "mkdir failed: " + workflows.message(), {}};
    if (auto written = workflows->write_atomic(workflow_name(name), text); !written)
        return {false, "write workflow failed: " + written.message(), {}};
    OrderedData d;
    d.set("subcommand", "schedule");
    d.set("workspace", root);
    d.set("name", name);
    d.set("platform", platform);
    d.set("path", path);
    d.set("cron", cron);
    return {true,
            "[loop] Wrote " + path + "\n  Cron: " + cron + " (cadence " + meta.cadence +
                ")\n  Version pin: quillmesh-cli==" + version +
                "\n  Next: commit and push, then enable Actions. Secrets: GITHUB_TOKEN is "
                "auto-provided; add ANTHROPIC_API_KEY/OPENAI_API_KEY as repo secrets if loop "
                "uses LLM.\n  Sync check: quillmesh loop sync --platform github-actions",
            std::move(d)};
}

VerbReport loop_sync(const base::Dir& ws, const LoopOptions& o) {
    const std::string platform = platform_of(o);
    if (platform == "local") return escalation_sync(ws, o);
    if (platform == "github-actions") return drift_check(ws, o, platform);
    OrderedData d;
    d.set("subcommand", "sync");
    d.set("platform", platform);
    return {false,
            "unsupported platform '" + platform +
                "' for sync \xE2\x80\x94 supported: local, github-actions",
            std::move(d)};
}

}  // namespace quillmesh::core::loop
