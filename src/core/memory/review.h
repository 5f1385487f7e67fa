// The review's view of the knowledge base: one entry per meaningful line, and the analyses
// that judge those entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::memory {

struct MemEntry {
    std::string path;
    std::int32_t line = 0;  // 1-based; blank and skipped lines count
    std::string text;
    std::string date;  // first YYYY-MM-DD of the trimmed line, or ""
};

struct MemDuplicate {
    MemEntry a;  // the earlier entry
    MemEntry b;
    double similarity = 0;
};

struct MemContradiction {
    MemEntry use;
    MemEntry avoid;
    std::string subject;
};

struct MemFinding {
    MemEntry entry;
    std::string detail;
};

struct StaleOrphans {
    std::vector<MemFinding> stale;
    std::vector<MemFinding> orphans;
};

// With `unreadable` given, a file that stands there but cannot be read adds "<path>: <why>"
// there.
std::vector<MemEntry> collect_mem_entries(const std::string& dir,
                                          std::vector<std::string>* unreadable = nullptr);
std::string normalize_mem(const std::string& text);
std::vector<std::string> bigrams(std::string_view text);
// The first `limit` pairs at 80 % or more, in the order of the earlier entry, then the later.
std::vector<MemDuplicate> find_duplicates(const std::vector<MemEntry>& entries,
                                          std::size_t limit = SIZE_MAX);
// The bytes this thread's reviews have hashed to tell words apart: the work of the duplicate
// search, which grows with the text and not with the square of its longest word.
std::uint64_t review_hashed_bytes();
std::string token_after(std::string_view text, std::string_view marker);
// One subject that some entries recommend and others forbid: the entries in list order, an
// entry once for each marker that names the subject. Points into the list it was found in.
struct SubjectGuidance {
    std::string subject;
    std::vector<const MemEntry*> use;
    std::vector<const MemEntry*> avoid;
};
// The contradicting subjects in the order their first forbidding entry names them; their
// pairs, every use with every avoid, are the contradictions.
std::vector<SubjectGuidance> contradicting_subjects(const std::vector<MemEntry>& entries);
std::vector<MemContradiction> find_contradictions(const std::vector<MemEntry>& entries);

// The UTC date `days` days before today, clamped to 0000-01-01.
std::string stale_cutoff_date(std::int32_t days);
StaleOrphans find_stale_orphans(const std::vector<MemEntry>& entries, const std::string& base_dir,
                                std::int32_t stale_after);

}  // namespace quillmesh::core::memory
