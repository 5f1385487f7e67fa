#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/memory/memory.h"
#include "core/memory/review.h"
#include "platform/clock/clock.h"

namespace quillmesh::core::memory {
namespace {

namespace chr = std::chrono;

// Days since 1970-01-01 as a date; days before year 0 clamp to 0000-01-01.
std::string date_of_day(std::int64_t day) {
    constexpr std::int64_t year_zero = -719528;  // 0000-01-01
    if (day < year_zero) return "0000-01-01";
    const chr::year_month_day ymd{chr::sys_days{chr::days{day}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::int64_t today() {
    return chr::floor<chr::days>(platform::clock::now()).time_since_epoch().count();
}

std::vector<std::string> references(std::string_view text) {
    std::vector<std::string> refs;
    size_t pos = 0;
    while (true) {
        const size_t open = text.find('`', pos);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('`', open + 1);
        if (close == std::string_view::npos) break;
        const std::string span(text.substr(open + 1, close - open - 1));
        pos = close + 1;
        if (span.empty() || span.find("://") != std::string::npos) continue;
        if (span.find('/') == std::string::npos && span[0] != '.' && span[0] != '~') continue;
        // `processes/<topic>.md` names a pattern, not a file.
        const size_t lt = span.find('<');
        if (lt != std::string::npos && span.find('>', lt) != std::string::npos) continue;
        if (std::find(refs.begin(), refs.end(), span) == refs.end()) refs.push_back(span);
    }
    return refs;
}

std::string resolve_reference(const std::string& ref, const std::string& base_dir) {
    if (ref.size() >= 2 && ref.starts_with("~/")) {
        // The usual home lookup: USERPROFILE, then HOME, then the passwd entry.
        auto home = base::home_directory();
        return base::path_join(home ? *home : std::string(), ref.substr(2));
    }
    if (ref.starts_with("/")) return ref;
    return base::path_join(base_dir, ref);
}

std::string effective_date(const MemEntry& e) {
    if (!e.date.empty()) return e.date;
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0 || st.st_mtime <= 0) return "";
    return date_of_day(chr::floor<chr::days>(chr::sys_seconds{chr::seconds{st.st_mtime}})
                           .time_since_epoch()
                           .count());
}

std::string file_of(const MemEntry& e) {
    const size_t slash = e.path.rfind('/');
    return slash == std::string::npos ? e.path : e.path.substr(slash + 1);
}

std::string cut(const MemEntry& e) {
    return e.text.substr(0, 100);
}

std::string at(const MemEntry& e) {
    return file_of(e) + ":" + std::to_string(e.line);
}

}  // namespace

std::string stale_cutoff_date(std::int32_t days) {
    return date_of_day(today() - days);
}

StaleOrphans find_stale_orphans(const std::vector<MemEntry>& entries, const std::string& base_dir,
                                std::int32_t stale_after) {
    StaleOrphans out;
    const std::string cutoff = stale_cutoff_date(stale_after);
    for (const auto& e : entries) {
        std::vector<std::string> missing;
        for (const auto& ref : references(e.text)) {
            // A relative reference names a file beside the note first, then in the workspace.
            const bool beside = !ref.starts_with("/") && !ref.starts_with("~/") &&
                                base::path_exists(base::path_join(base::parent_path(e.path), ref));
            if (!beside && !base::path_exists(resolve_reference(ref, base_dir)))
                missing.push_back(ref);
        }
        if (missing.empty()) continue;
        for (const auto& ref : missing) out.orphans.push_back({e, "missing path `" + ref + "`"});
        const std::string date = effective_date(e);
        if (date.empty() || !(date < cutoff)) continue;
        std::vector<std::string> quoted;
        for (const auto& ref : missing) quoted.push_back("`" + ref + "`");
        out.stale.push_back({e, "last seen " + date + " (>" + std::to_string(stale_after) +
                                    "d) and refs missing: " + base::join_strings(quoted, ", ")});
    }
    return out;
}

MemoryReport memory_review(const std::string& workspace, const std::string& knowledge_dir,
                           std::int32_t stale_after, bool fix) {
    const std::int32_t n = stale_after >= 1 ? stale_after : 90;
    const std::string days = std::to_string(n);
    const auto entries = collect_mem_entries(knowledge_dir);
    // Only the pairs that are printed are kept.
    const auto duplicates = find_duplicates(entries, 20);
    const auto contradictions = find_contradictions(entries);
    const auto found = find_stale_orphans(entries, workspace, n);

    std::vector<std::string> out = {"",
                                    "=== Memory Review ===",
                                    "",
                                    "Scanned " + std::to_string(entries.size()) +
                                        " entries under " + knowledge_dir +
                                        " (stale-after=" + days + "d)",
                                    "",
                                    "Duplicates (similarity \xE2\x89\xA5 80%):"};
    const std::string bullet = "  \xE2\x80\xA2 ";
    const std::string dash = " \xE2\x80\x94 ";
    std::size_t issues = 0;
    auto none_if = [&](std::size_t printed) {
        if (printed == 0) out.emplace_back("  (none)");
    };

    std::size_t printed = 0;
    for (const auto& d : duplicates) {
        if (printed == 20) break;
        ++printed;
        const int percent = static_cast<int>(d.similarity * 100);
        out.push_back(bullet + std::to_string(percent) + "%  " + at(d.a) + " \xE2\x86\x94 " +
                      at(d.b));
        out.push_back("      A: " + cut(d.a));
        out.push_back("      B: " + cut(d.b));
        if (fix)
            out.push_back(
                "      suggestion: merge into one entry and delete the weaker duplicate (" +
                at(d.b) + ")");
    }
    none_if(printed);
    issues += printed;

    out.insert(out.end(), {"", "Contradictions (use X vs don't use X):"});
    printed = 0;
    std::set<std::string> seen;
    for (const auto& c : contradictions) {
        const std::string key =
            std::to_string(c.use.line) + ":" + std::to_string(c.avoid.line) + ":" + c.subject;
        if (!seen.insert(key).second) continue;
        ++printed;
        out.push_back(bullet + "subject `" + c.subject + "`");
        out.push_back("      use:     " + at(c.use) + dash + cut(c.use));
        out.push_back("      avoid:   " + at(c.avoid) + dash + cut(c.avoid));
        if (fix)
            out.emplace_back(
                "      suggestion: reconcile guidance; keep a single current recommendation");
    }
    none_if(printed);
    issues += printed;

    out.insert(out.end(), {"", "Stale (older than " + days + "d AND missing refs):"});
    printed = 0;
    for (const auto& f : found.stale) {
        if (printed == 20) break;
        ++printed;
        out.push_back(bullet + at(f.entry) + dash + f.detail);
        out.push_back("      " + cut(f.entry));
        if (fix) out.emplace_back("      suggestion: update the entry or remove obsolete guidance");
    }
    none_if(printed);
    issues += printed;

    out.insert(out.end(), {"", "Orphaned references (path no longer exists):"});
    printed = 0;
    seen.clear();
    for (std::size_t i = 0; i < found.orphans.size() && i < 30; ++i) {
        const auto& f = found.orphans[i];
        const std::string key = f.entry.path + ":" + std::to_string(f.entry.line) + ":" + f.detail;
        if (!seen.insert(key).second) continue;
        ++printed;
        out.push_back(bullet + at(f.entry) + dash + f.detail);
        if (fix) out.emplace_back("      suggestion: fix the path or delete the orphaned note");
    }
    none_if(printed);
    issues += printed;

    out.emplace_back("");
    if (issues == 0) {
        out.emplace_back("Knowledge base looks clean \xE2\x80\x94 no issues found.");
    } else {
        out.push_back("Found " + std::to_string(issues) + " issue(s).");
        if (!fix) out.emplace_back("Re-run with --fix for merge/update suggestions.");
    }
    OrderedData data;
    data.set("subcommand", "review");
    data.set("issues", std::to_string(issues));
    return {issues == 0, base::join_strings(out, "\n"), std::move(data)};
}

}  // namespace quillmesh::core::memory
