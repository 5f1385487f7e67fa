#include <algorithm>
#include <cstdint>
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

std::vector<MemEntry> collect_mem_entries(const std::string& dir,
                                          std::vector<std::string>* unreadable) {
    std::vector<MemEntry> entries;
    for (const auto& path : list_md_files(dir)) {
        auto read = base::read_regular_file(path, knowledge_file_cap);
        if (!read && unreadable && !base::read_found_nothing(read))
            unreadable->push_back(path + ": " + base::read_failure_text(read));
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

namespace {

// A bigram occurrence as one number: the two bytes, and which occurrence of them in the text
// it is, so the multiset intersection of two texts is the set intersection of their tokens.
std::vector<std::uint32_t> bigram_tokens(std::string_view norm) {
    std::vector<std::uint32_t> grams;
    for (size_t i = 0; i + 1 < norm.size(); ++i)
        grams.push_back(static_cast<std::uint32_t>(static_cast<unsigned char>(norm[i])) << 8 |
                        static_cast<unsigned char>(norm[i + 1]));
    std::sort(grams.begin(), grams.end());
    for (size_t i = 1, k = 0; i < grams.size(); ++i) {
        k = (grams[i] & 0xFFFF) == (grams[i - 1] & 0xFFFF) ? k + 1 : 0;
        grams[i] = (grams[i] & 0xFFFF) | static_cast<std::uint32_t>(k) << 16;
    }
    std::sort(grams.begin(), grams.end());
    return grams;
}

// The tokens two sorted lists share, given `common` of them before places i and j, or none
// as soon as the rest can no longer bring the count to `needed`.
std::optional<size_t> common_tokens(const std::vector<std::uint32_t>& a,
                                    const std::vector<std::uint32_t>& b, size_t i, size_t j,
                                    size_t common, size_t needed) {
    while (i < a.size() && j < b.size()) {
        if (common + std::min(a.size() - i, b.size() - j) < needed) return std::nullopt;
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            ++common, ++i, ++j;
        }
    }
    if (common < needed) return std::nullopt;
    return common;
}

// Sizes that could reach 80 %: the common tokens are at most the smaller count, and 2c / (a + b)
// >= 4 / 5 then needs the smaller to hold at least two thirds of the larger.
bool sizes_at_80(size_t a, size_t b) {
    return 3 * std::min(a, b) >= 2 * std::max(a, b);
}

// How many of a text's rarest tokens must be indexed so that every partner at 80 % or more
// shares one of them: a partner holds at least two thirds as many tokens (the size bound), so
// the pair shares at least 2(a + b) / 5 >= 2n/3 of the n tokens, and a prefix one longer than
// the n - ceil(2n/3) tokens that may be missing holds a common one.
size_t prefix_length(size_t n) {
    return n == 0 ? 0 : n - (2 * n + 2) / 3 + 1;
}

}  // namespace

// A similarity join with prefix, size and position filters: each text's tokens are ranked
// rarest first, and a pair is looked at only when one of the rare tokens that every pair at
// 80 % must share is common to both and the tokens left after it can still reach 80 %. Only
// the pairs that pass are compared, exactly, so the pairs found are those of comparing every
// pair, built in the same order and only as far as the limit.
std::vector<MemDuplicate> find_duplicates(const std::vector<MemEntry>& entries, size_t limit) {
    const size_t n = entries.size();
    std::vector<std::string> norms(n);
    std::vector<std::vector<std::uint32_t>> tokens(n);
    std::unordered_map<std::uint32_t, std::uint32_t> frequency;
    std::unordered_map<std::string_view, std::vector<size_t>> same;
    for (size_t i = 0; i < n; ++i) norms[i] = normalize_mem(entries[i].text);
    for (size_t i = 0; i < n; ++i) {
        if (norms[i].empty()) continue;
        tokens[i] = bigram_tokens(norms[i]);
        for (auto t : tokens[i]) ++frequency[t];
        same[norms[i]].push_back(i);
    }
    // Tokens renamed by rank, rarest first: a text's sorted ranks are its tokens in the order
    // of the filters, and two texts share as many ranks as tokens.
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> by_rarity;
        by_rarity.reserve(frequency.size());
        for (auto [t, count] : frequency) by_rarity.emplace_back(count, t);
        std::sort(by_rarity.begin(), by_rarity.end());
        for (size_t r = 0; r < by_rarity.size(); ++r)
            frequency[by_rarity[r].second] = static_cast<std::uint32_t>(r);
        for (auto& list : tokens) {
            for (auto& t : list) t = frequency[t];
            std::sort(list.begin(), list.end());
        }
    }
    // The rare tokens of each text, with their place in its list, by text in list order.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> index(frequency.size());
    for (size_t i = 0; i < n; ++i)
        for (size_t p = 0; p < prefix_length(tokens[i].size()); ++p)
            index[tokens[i][p]].emplace_back(static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(p));
    // Per later text: the rare tokens found in common so far, or below 0 once it cannot reach
    // 80 %.
    std::vector<std::int32_t> shared(n, 0);
    std::vector<std::uint32_t> touched;
    std::vector<std::pair<size_t, size_t>> candidates;  // later text, rare tokens in common
    std::vector<MemDuplicate> out;
    for (size_t i = 0; i + 1 < n && out.size() < limit; ++i) {
        if (norms[i].empty()) continue;
        const size_t a = tokens[i].size();
        touched.clear();
        for (size_t p = 0; p < prefix_length(a); ++p) {
            const auto& postings = index[tokens[i][p]];
            auto it = std::upper_bound(
                postings.begin(), postings.end(), i,
                [](size_t value, const std::pair<std::uint32_t, std::uint32_t>& e) {
                    return value < e.first;
                });
            for (; it != postings.end(); ++it) {
                const auto [j, q] = *it;
                const size_t b = tokens[j].size();
                if (shared[j] < 0 || !sizes_at_80(a, b)) continue;
                // What the pair can still share: those found, this one and the fewer of the tokens
                // after it in either text; 80 % needs 2(a + b) / 5 of them.
                const size_t bound = static_cast<size_t>(shared[j]) + std::min(a - p, b - q);
                if (shared[j] == 0) touched.push_back(j);
                if (5 * bound >= 2 * (a + b)) {
                    ++shared[j];
                } else {
                    shared[j] = -1;
                }
            }
        }
        candidates.clear();
        for (auto j : touched) {
            if (shared[j] > 0) candidates.emplace_back(j, shared[j]);
            shared[j] = 0;
        }
        for (size_t j : same[norms[i]])
            if (j > i) candidates.emplace_back(j, 0);
        std::sort(candidates.begin(), candidates.end());
        for (size_t k = 0; k < candidates.size(); ++k) {
            const auto [j, found] = candidates[k];
            if (out.size() == limit) break;
            if (k > 0 && candidates[k - 1].first == j) continue;
            double similarity = 1.0;
            if (norms[i] != norms[j]) {
                const auto& ta = tokens[i];
                const auto& tb = tokens[j];
                if (ta.empty() || tb.empty()) continue;
                // The tokens up to the last rare one of either text are counted: every token
                // they share there is rare in both.
                const size_t last_a = ta[prefix_length(ta.size()) - 1];
                const size_t last_b = tb[prefix_length(tb.size()) - 1];
                const std::uint32_t counted = static_cast<std::uint32_t>(std::min(last_a, last_b));
                const size_t from_a = static_cast<size_t>(
                    std::upper_bound(ta.begin(), ta.end(), counted) - ta.begin());
                const size_t from_b = static_cast<size_t>(
                    std::upper_bound(tb.begin(), tb.end(), counted) - tb.begin());
                const size_t sizes = ta.size() + tb.size();
                const auto common =
                    common_tokens(ta, tb, from_a, from_b, found, (2 * sizes + 4) / 5);
                if (!common) continue;
                similarity = 2.0 * static_cast<double>(*common) / static_cast<double>(sizes);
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

std::vector<SubjectGuidance> contradicting_subjects(const std::vector<MemEntry>& entries) {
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
    std::vector<SubjectGuidance> out;
    for (const auto& subject : avoid.order) {
        auto it = use.lists.find(subject);
        if (it == use.lists.end()) continue;
        out.push_back({subject, std::move(it->second), std::move(avoid.lists[subject])});
    }
    return out;
}

std::vector<MemContradiction> find_contradictions(const std::vector<MemEntry>& entries) {
    std::vector<MemContradiction> out;
    for (const auto& g : contradicting_subjects(entries))
        for (const MemEntry* u : g.use)
            for (const MemEntry* v : g.avoid) out.push_back({*u, *v, g.subject});
    return out;
}

}  // namespace quillmesh::core::memory
