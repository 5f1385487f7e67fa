#include <map>
#include <unordered_map>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/unicode_lower.h"
#include "core/memory/memory.h"
#include "core/memory/review.h"
#include "core/workspace/workspace.h"

namespace quillmesh::core::memory {
namespace {

bool only_table_rule_bytes(std::string_view t) {
    return t.find_first_not_of("|-: ") == std::string_view::npos;
}

std::string table_row_text(std::string_view t) {
    const size_t first = t.find_first_not_of('|');
    if (first == std::string_view::npos) return "";
    const size_t last = t.find_last_not_of('|');
    std::string_view inner = t.substr(first, last - first + 1);
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
        const size_t bar = inner.find('|', start);
        std::string cell = base::trim(
            inner.substr(start, bar == std::string_view::npos ? inner.npos : bar - start));
        if (!cell.empty()) cells.push_back(std::move(cell));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return base::join_strings(cells, " \xE2\x80\x94 ");
}

// The entry text of one trimmed line, or none for a line that makes no entry.
std::optional<std::string> entry_text(std::string_view t) {
    if (t.empty() || t.starts_with("#") || t.starts_with("<!--") || t.starts_with("| Date |") ||
        t.starts_with("|------"))
        return std::nullopt;
    if (t.starts_with("|")) {
        if (t.ends_with("|") && only_table_rule_bytes(t)) return std::nullopt;
        return table_row_text(t);
    }
    if (t.starts_with("- ") || t.size() >= 24) return std::string(t);
    return std::nullopt;
}

bool is_subject_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' ||
           c == '/';
}

// Both maps iterate in the order their subjects first appeared.
struct SubjectMap {
    std::vector<std::string> order;
    std::map<std::string, std::vector<const MemEntry*>> lists;
    void add(const std::string& subject, const MemEntry& e) {
        auto [it, fresh] = lists.try_emplace(subject);
        if (fresh) order.push_back(subject);
        it->second.push_back(&e);
    }
};

}  // namespace

std::vector<MemEntry> collect_mem_entries(const std::string& dir) {
    std::vector<MemEntry> entries;
    for (const auto& path : list_md_files(dir)) {
        auto read = base::read_regular_file(path, knowledge_file_cap);
        if (!read) continue;
        std::int32_t number = 0;
        for (auto line : base::split_lines(*read.text)) {
            ++number;
            const std::string t = base::trim(line);
            auto text = entry_text(t);
            if (!text) continue;
            entries.push_back({path, number, std::move(*text), workspace::first_iso_date(t)});
        }
    }
    return entries;
}

std::string normalize_mem(const std::string& text) {
    const std::string lower = base::simple_lower(text);
    std::string out;
    size_t i = 0;
    while (i < lower.size()) {
        if (lower[i] == ' ') {
            ++i;
            continue;
        }
        const size_t end = std::min(lower.find(' ', i), lower.size());
        if (!out.empty()) out += ' ';
        out.append(lower, i, end - i);
        i = end;
    }
    return out;
}

std::vector<std::string> bigrams(std::string_view text) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < text.size(); ++i) out.emplace_back(text.substr(i, 2));
    return out;
}

std::vector<MemDuplicate> find_duplicates(const std::vector<MemEntry>& entries) {
    // Each entry's normal form and bigram counts are computed once for all its pairs.
    struct Prepared {
        std::string norm;
        std::vector<std::string> grams;
        std::unordered_map<std::string, int> counts;
    };
    std::vector<Prepared> prepared(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& p = prepared[i];
        p.norm = normalize_mem(entries[i].text);
        p.grams = bigrams(p.norm);
        for (const auto& g : p.grams) ++p.counts[g];
    }
    std::vector<MemDuplicate> out;
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        const auto& a = prepared[i];
        if (a.norm.empty()) continue;
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const auto& b = prepared[j];
            if (b.norm.empty()) continue;
            double similarity = 1.0;
            if (a.norm != b.norm) {
                if (a.grams.empty() || b.grams.empty()) continue;
                // Multiset intersection: the smaller count of each distinct bigram.
                std::size_t common = 0;
                for (const auto& [gram, count] : a.counts) {
                    auto it = b.counts.find(gram);
                    if (it != b.counts.end()) common += std::min(count, it->second);
                }
                similarity = 2.0 * static_cast<double>(common) /
                             static_cast<double>(a.grams.size() + b.grams.size());
            }
            if (similarity >= 0.8) out.push_back({entries[i], entries[j], similarity});
        }
    }
    return out;
}

std::string token_after(std::string_view text, std::string_view marker) {
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return "";
    const std::string rest = base::trim(text.substr(at + marker.size()));
    size_t n = 0;
    while (n < rest.size() && is_subject_byte(rest[n])) ++n;
    return rest.substr(0, n);
}

std::vector<MemContradiction> find_contradictions(const std::vector<MemEntry>& entries) {
    static constexpr std::string_view avoid_markers[] = {
        "do not use ", "don't use ",  "dont use ",    "never use ",
        "avoid use ",  "never call ", "do not call ", "don't call "};
    static constexpr std::string_view use_markers[] = {"always use ", "should use ", "prefer ",
                                                       " use "};
    static constexpr std::string_view negations[] = {"don't", "dont", "do not", "never", "avoid"};
    SubjectMap avoid, use;
    for (const auto& e : entries) {
        const std::string lower = base::simple_lower(e.text);
        for (auto m : avoid_markers) {
            if (lower.find(m) == std::string::npos) continue;
            if (auto s = token_after(lower, m); !s.empty()) avoid.add(s, e);
        }
        for (auto m : use_markers) {
            const size_t idx = lower.find(m);
            if (idx == std::string::npos) continue;
            const size_t from = idx > 12 ? idx - 12 : 0;
            const std::string_view window = std::string_view(lower).substr(from, idx - from);
            bool negated = false;
            for (auto n : negations) negated = negated || window.find(n) != std::string_view::npos;
            if (negated) continue;
            if (auto s = token_after(lower, m); !s.empty()) use.add(s, e);
        }
    }
    std::vector<MemContradiction> out;
    for (const auto& subject : avoid.order) {
        auto it = use.lists.find(subject);
        if (it == use.lists.end()) continue;
        for (const MemEntry* u : it->second)
            for (const MemEntry* v : avoid.lists[subject]) out.push_back({*u, *v, subject});
    }
    return out;
}

}  // namespace quillmesh::core::memory
