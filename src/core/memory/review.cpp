/*
 * Gathers the findings of a knowledge review and prints them on demand. gather_memory_review
 * collects the entries, searches them for duplicates, contradictions and missing paths, and adds
 * up the issues. The result is then shared as const, and head, write_message and report only read
 * it, so the verdict is available before any text is written. The limit of 20 stale findings
 * stands both in the count and in the printing loop, and the two must agree or the total would not
 * match the list.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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
    // A very large stale_after leads here, since today minus that many days can lie far outside
    // the years chrono can represent. With the clamped cutoff no entry dated year 0 or later
    // counts as old.
    if (day < year_zero) return "0000-01-01";
    const chr::year_month_day ymd{chr::sys_days{chr::days{day}}};
    char buf[16];
    // Zero padding matters beyond looks: find_stale_orphans compares dates as strings, which
    // follows calendar order only while the fields have fixed widths.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

std::int64_t today() {
    return chr::floor<chr::days>(platform::clock::now()).time_since_epoch().count();
}

// Returns the backtick spans that look like paths, without repeats and in order of first
// appearance. "See `a/b.md`, `ls` and `./x`" gives a/b.md and ./x; ls is dropped because it has no
// slash and no leading dot or tilde.
std::vector<std::string> references(std::string_view text) {
    std::vector<std::string> refs;
    size_t pos = 0;
    while (true) {
        const size_t open = text.find('`', pos);
        if (open == std::string_view::npos) break;
        const size_t close = text.find('`', open + 1);
        // A backtick without a partner ends the scan, and the text behind it is not taken for a
        // path.
        if (close == std::string_view::npos) break;
        const std::string span(text.substr(open + 1, close - open - 1));
        // Moves past the closing backtick before the skips below; otherwise a `continue` would
        // find the same span again without end. It also keeps the text between two spans from
        // being read as one.
        pos = close + 1;
        // A span with a scheme holds slashes as well, so it has to go before the slash test would
        // accept it.
        if (span.empty() || span.find("://") != std::string::npos) continue;
        if (span.find('/') == std::string::npos && span[0] != '.' && span[0] != '~') continue;
        // `processes/<topic>.md` names a pattern, not a file.
        const size_t lt = span.find('<');
        if (lt != std::string::npos && span.find('>', lt) != std::string::npos) continue;
        if (std::find(refs.begin(), refs.end(), span) == refs.end()) refs.push_back(span);
    }
    return refs;
}

// Only a leading `~/` is expanded. Other spans starting with a tilde, such as `~name/x`, are
// joined to base_dir like any relative path.
std::string resolve_reference(const std::string& ref, const std::string& base_dir) {
    if (ref.size() >= 2 && ref.starts_with("~/")) {
        // The usual home lookup: USERPROFILE, then HOME, then the passwd entry.
        auto home = base::home_directory();
        return base::path_join(home ? *home : std::string(), ref.substr(2));
    }
    if (ref.starts_with("/")) return ref;
    return base::path_join(base_dir, ref);
}

// Prefers the date noted in the entry and falls back to the file's modification time. An empty
// result means the age is unknown, and find_stale_orphans then does not call the entry stale.
std::string effective_date(const MemEntry& e) {
    if (!e.date.empty()) return e.date;
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0 || st.st_mtime <= 0) return "";
    return date_of_day(chr::floor<chr::days>(chr::sys_seconds{chr::seconds{st.st_mtime}})
                           .time_since_epoch()
                           .count());
}

std::string file_of(const MemEntry& e) {
    return base::base_name(e.path);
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

// An entry yields one orphan for each missing path but at most one stale finding, which names them
// all. With a limit of 90 days, an entry 120 days old with two missing paths gives two orphans and
// one stale finding.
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
        // Age alone is never reported: an old entry whose references all exist stops here, before
        // its file's time is looked up.
        if (missing.empty()) continue;
        for (const auto& ref : missing) out.orphans.push_back({e, "missing path `" + ref + "`"});
        const std::string date = effective_date(e);
        // The comparison is strict, so with a limit of 90 an entry dated exactly 90 days ago is
        // not yet stale.
        if (date.empty() || !(date < cutoff)) continue;
        std::vector<std::string> quoted;
        for (const auto& ref : missing) quoted.push_back("`" + ref + "`");
        out.stale.push_back({e, "last seen " + date + " (>" + std::to_string(stale_after) +
                                    "d) and refs missing: " + base::join_strings(quoted, ", ")});
    }
    return out;
}

// Everything the report prints, gathered before the first line is written, so the verdict
// is known up front and the contradiction blocks (which can run to millions) are written as
// they are made.
struct ReviewFindings {
    std::string knowledge_dir;
    std::int32_t days = 90;
    bool fix = false;
    // The contradiction lists hold pointers to entries, so this vector must not grow or be
    // reordered once they are built.
    std::vector<MemEntry> entries;
    std::vector<MemDuplicate> duplicates;
    // Per subject, only the first entry of each line number on either side: a block is keyed
    // by the two line numbers and the subject, so the others would repeat a printed block.
    std::vector<SubjectGuidance> contradictions;
    StaleOrphans found;
    // Points into found.orphans of this same object. Changing that vector would leave the pointers
    // dangling, and a copy of the struct would still point into the original.
    std::vector<const MemFinding*> orphans;  // the printed ones
    std::vector<std::string> unreadable;     // files whose entries could not be judged
    // Matches what is printed when no contradiction limit is set, with one issue added for each
    // unreadable file.
    std::size_t issues = 0;
};

namespace {

std::vector<const MemEntry*> first_of_each_line(const std::vector<const MemEntry*>& list) {
    std::vector<const MemEntry*> out;
    std::set<std::int32_t> lines;
    for (const MemEntry* e : list)
        if (lines.insert(e->line).second) out.push_back(e);
    return out;
}

}  // namespace

MemoryReviewRun gather_memory_review(const std::string& workspace, const std::string& knowledge_dir,
                                     std::int32_t stale_after, bool fix) {
    // Allocated once and passed on by pointer, so the findings stay at one address and the
    // pointers inside them remain valid.
    auto f = std::make_shared<ReviewFindings>();
    f->knowledge_dir = knowledge_dir;
    // Values below 1 mean the default, which is how the 0 that MemoryOptions starts with becomes
    // 90 days.
    f->days = stale_after >= 1 ? stale_after : 90;
    f->fix = fix;
    f->entries = collect_mem_entries(knowledge_dir, &f->unreadable);
    f->issues += f->unreadable.size();
    // Only the pairs that are printed are kept.
    f->duplicates = find_duplicates(f->entries, 20);
    f->issues += f->duplicates.size();
    for (auto& g : contradicting_subjects(f->entries)) {
        g.use = first_of_each_line(g.use);
        g.avoid = first_of_each_line(g.avoid);
        // Each use entry is set against each avoid entry, so 3 and 2 make 6 issues. The pairs are
        // only counted here; write_message forms them while printing.
        f->issues += g.use.size() * g.avoid.size();
        f->contradictions.push_back(std::move(g));
    }
    f->found = find_stale_orphans(f->entries, workspace, f->days);
    f->issues += std::min<std::size_t>(f->found.stale.size(), 20);
    std::set<std::string> seen;
    // The limit of 30 applies to the findings looked at, before repeats are removed, so fewer may
    // be printed.
    for (std::size_t i = 0; i < f->found.orphans.size() && i < 30; ++i) {
        // Has to be a reference, because its address is stored below; a local copy would be gone
        // after this pass of the loop.
        const auto& o = f->found.orphans[i];
        if (seen.insert(o.entry.path + ":" + std::to_string(o.entry.line) + ":" + o.detail).second)
            f->orphans.push_back(&o);
    }
    f->issues += f->orphans.size();
    return MemoryReviewRun{std::move(f)};
}

MemoryReport MemoryReviewRun::head() const {
    OrderedData data;
    data.set("subcommand", "review");
    data.set("issues", std::to_string(findings->issues));
    // A single issue is enough to make the report not ok.
    return {findings->issues == 0, "", std::move(data)};
}

void MemoryReviewRun::write_message(const std::function<void(std::string_view)>& write,
                                    std::size_t contradiction_limit) const {
    const ReviewFindings& f = *findings;
    bool first = true;
    // Puts the newline in front of a line and not behind it, so the message ends without one. As
    // the first line is empty, the message starts with a line break.
    auto line = [&](std::string_view text) {
        if (!first) write("\n");
        first = false;
        write(text);
    };
    const std::string days = std::to_string(f.days);
    const std::string bullet = "  \xE2\x80\xA2 ";
    const std::string dash = " \xE2\x80\x94 ";
    auto none_if = [&](bool empty) {
        if (empty) line("  (none)");
    };

    line("");
    line("=== Memory Review ===");
    line("");
    line("Scanned " + std::to_string(f.entries.size()) + " entries under " + f.knowledge_dir +
         " (stale-after=" + days + "d)");
    line("");
    line("Duplicates (similarity \xE2\x89\xA5 80%):");
    for (const auto& d : f.duplicates) {
        // The fraction is dropped, so 0.956 shows as 95% and a near match is not rounded up to
        // 100%.
        const int percent = static_cast<int>(d.similarity * 100);
        line(bullet + std::to_string(percent) + "%  " + at(d.a) + " \xE2\x86\x94 " + at(d.b));
        line("      A: " + cut(d.a));
        line("      B: " + cut(d.b));
        if (f.fix)
            line("      suggestion: merge into one entry and delete the weaker duplicate (" +
                 at(d.b) + ")");
    }
    none_if(f.duplicates.empty());

    line("");
    line("Contradictions (use X vs don't use X):");
    bool any = false;
    std::size_t blocks = 0;
    for (const auto& g : f.contradictions) {
        for (const MemEntry* u : g.use) {
            // The limit counts blocks over all subjects. A break leaves just one loop, so the test
            // stands at both levels; for later subjects it stops at once, before a use line is
            // built.
            if (blocks == contradiction_limit) break;
            // Built once for a use entry and written again for each avoid entry it is paired with.
            const std::string use_line = "      use:     " + at(*u) + dash + cut(*u);
            for (const MemEntry* v : g.avoid) {
                if (blocks == contradiction_limit) break;
                ++blocks;
                any = true;
                line(bullet + "subject `" + g.subject + "`");
                line(use_line);
                line("      avoid:   " + at(*v) + dash + cut(*v));
                if (f.fix)
                    line(
                        "      suggestion: reconcile guidance; keep a single current "
                        "recommendation");
            }
        }
    }
    none_if(!any);

    line("");
    line("Stale (older than " + days + "d AND missing refs):");
    std::size_t printed = 0;
    for (const auto& s : f.found.stale) {
        // Printing stops at the same 20 that gather_memory_review counted.
        if (printed == 20) break;
        ++printed;
        line(bullet + at(s.entry) + dash + s.detail);
        line("      " + cut(s.entry));
        if (f.fix) line("      suggestion: update the entry or remove obsolete guidance");
    }
    none_if(printed == 0);

    line("");
    line("Orphaned references (path no longer exists):");
    for (const MemFinding* o : f.orphans) {
        line(bullet + at(o->entry) + dash + o->detail);
        if (f.fix) line("      suggestion: fix the path or delete the orphaned note");
    }
    none_if(f.orphans.empty());

    // Unlike the sections above, this one is left out entirely when it has nothing to list.
    if (!f.unreadable.empty()) {
        line("");
        line("Unreadable files (not reviewed):");
        for (const auto& why : f.unreadable) line(bullet + why);
    }

    line("");
    // Goes by the gathered total, so the closing line stays the same even if contradiction_limit
    // held blocks back.
    if (f.issues == 0) {
        line("Knowledge base looks clean \xE2\x80\x94 no issues found.");
    } else {
        line("Found " + std::to_string(f.issues) + " issue(s).");
        if (!f.fix) line("Re-run with --fix for merge/update suggestions.");
    }
}

MemoryReport MemoryReviewRun::report(std::size_t contradiction_limit) const {
    // Takes the verdict and data from head and then appends the pieces in order, so the whole
    // message is held in memory, unlike with a direct call to write_message.
    MemoryReport r = head();
    write_message([&](std::string_view piece) { r.message.append(piece); }, contradiction_limit);
    return r;
}

MemoryReport memory_review(const std::string& workspace, const std::string& knowledge_dir,
                           std::int32_t stale_after, bool fix) {
    return gather_memory_review(workspace, knowledge_dir, stale_after, fix).report();
}

}  // namespace quillmesh::core::memory
