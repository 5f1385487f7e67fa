#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Texts are compared through their bigram tokens: a bigram's two bytes and which occurrence
// of them in the text it is, so the multiset intersection of two texts is the set
// intersection of their tokens. Tokens are numbered densely as they are first met.
struct TokenTable {
    std::vector<std::vector<std::uint32_t>> lists;  // per text, in text order
    std::vector<std::uint32_t> token;               // per number: occurrence << 16 | bytes
    std::vector<std::uint64_t> word;                // per number: the word it was first met in
};

thread_local std::uint64_t hashed_bytes = 0;

std::uint64_t word_hash(std::string_view w) {
    hashed_bytes += w.size();
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : w) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The hash of the word around a bigram at `p` of the text: the word it starts or lies in, or
// for a space and a byte, the word that follows. The places are asked for in increasing
// order, so each word is found and hashed once, however many bigrams it holds: a text of one
// long word stays linear.
class WordAt {
  public:
    explicit WordAt(std::string_view s) : s_(s) {}
    std::uint64_t hash(size_t p) {
        const size_t at = s_[p] == ' ' ? p + 1 : p;
        if (!found_ || at < begin_ || at >= end_) {
            const size_t space = s_.rfind(' ', at);
            begin_ = space == std::string_view::npos ? 0 : space + 1;
            end_ = std::min(s_.find(' ', at), s_.size());
            hash_ = word_hash(s_.substr(begin_, end_ - begin_));
            found_ = true;
        }
        return hash_;
    }

  private:
    std::string_view s_;
    bool found_ = false;
    size_t begin_ = 0, end_ = 0;
    std::uint64_t hash_ = 0;
};

}  // namespace

std::uint64_t review_hashed_bytes() {
    return hashed_bytes;
}

namespace {

TokenTable bigram_tokens(const std::vector<std::string>& norms) {
    TokenTable t;
    t.lists.resize(norms.size());
    std::unordered_map<std::uint32_t, std::uint32_t> numbers;
    std::vector<std::uint32_t> seen(1 << 16, 0);
    auto code = [](std::string_view s, size_t p) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[p])) << 8 |
               static_cast<unsigned char>(s[p + 1]);
    };
    for (size_t i = 0; i < norms.size(); ++i) {
        const std::string_view s = norms[i];
        auto& list = t.lists[i];
        WordAt word(s);
        for (size_t p = 0; p + 1 < s.size(); ++p) {
            // An occurrence past 65,535 wraps onto an earlier number; both texts number alike,
            // so the intersection keeps its size.
            const std::uint32_t c = code(s, p);
            const std::uint32_t token = c | seen[c]++ << 16;
            auto [it, fresh] =
                numbers.try_emplace(token, static_cast<std::uint32_t>(t.token.size()));
            if (fresh) {
                t.token.push_back(token);
                t.word.push_back(word.hash(p));
            }
            list.push_back(it->second);
        }
        for (size_t p = 0; p + 1 < s.size(); ++p) seen[code(s, p)] = 0;
    }
    return t;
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

// Token counts per group of tokens. For any grouping, the tokens two texts share are at most
// the sum over the groups of the smaller count, and at least |a - b| summed over the groups
// are not shared; both bounds let a pair go without merging its lists. Counts stop at 255:
// the second bound holds all the same, the first while one side has no more than 255 tokens.
constexpr size_t lanes = 16;          // texts per block of the coarse counts
constexpr size_t coarse_groups = 16;  // groups of whole words
constexpr size_t fine_groups = 64;    // groups by rarity rank
constexpr size_t coarse_limit = 255;  // texts with more tokens skip the coarse pass

struct alignas(16) CoarseBlock {
    std::uint8_t count[coarse_groups][lanes] = {};  // 16 texts side by side, group by group
    // Twice each size, at most 4,094; a lane past the last text holds a size no pair reaches.
    std::int16_t twice_size[lanes] = {0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000,
                                      0x4000, 0x4000, 0x4000, 0x4000, 0x4000, 0x4000,
                                      0x4000, 0x4000, 0x4000, 0x4000};
};
struct alignas(16) FineCounts {
    std::uint8_t count[fine_groups] = {};
};

void count_in(std::uint8_t& c) {
    if (c < 255) ++c;
}

// The tokens of two texts that cannot be shared, by the fine groups.
unsigned unshared_at_least(const FineCounts& a, const FineCounts& b) {
#if defined(__SSE2__)
    const auto* x = reinterpret_cast<const __m128i*>(a.count);
    const auto* y = reinterpret_cast<const __m128i*>(b.count);
    __m128i sum = _mm_add_epi64(_mm_sad_epu8(_mm_load_si128(x), _mm_load_si128(y)),
                                _mm_sad_epu8(_mm_load_si128(x + 1), _mm_load_si128(y + 1)));
    sum = _mm_add_epi64(sum,
                        _mm_add_epi64(_mm_sad_epu8(_mm_load_si128(x + 2), _mm_load_si128(y + 2)),
                                      _mm_sad_epu8(_mm_load_si128(x + 3), _mm_load_si128(y + 3))));
    sum = _mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum));
    return static_cast<unsigned>(_mm_cvtsi128_si32(sum));
#else
    unsigned d = 0;
    for (size_t g = 0; g < fine_groups; ++g)
        d += a.count[g] > b.count[g] ? a.count[g] - b.count[g] : b.count[g] - a.count[g];
    return d;
#endif
}

// One text's coarse counts, ready to be held against a block.
struct CoarseProbe {
#if defined(__SSE2__)
    __m128i count[coarse_groups];  // each count in every lane
#else
    std::uint8_t count[coarse_groups];
#endif
    size_t size = 0;

    CoarseProbe(const CoarseBlock& block, size_t lane, size_t tokens) : size(tokens) {
        for (size_t g = 0; g < coarse_groups; ++g)
#if defined(__SSE2__)
            count[g] = _mm_set1_epi8(static_cast<char>(block.count[g][lane]));
#else
            count[g] = block.count[g][lane];
#endif
    }
};

// Of the 16 texts of `block`, those the coarse counts do not rule out as partners of the
// probe, as bits: 80 % needs 5 common >= 2(a + b).
unsigned coarse_partners(const CoarseBlock& block, const CoarseProbe& probe) {
#if defined(__SSE2__)
    const auto* rows = reinterpret_cast<const __m128i*>(block.count);
    __m128i common = _mm_setzero_si128();
#pragma GCC unroll 16
    for (size_t g = 0; g < coarse_groups; ++g)
        common = _mm_adds_epu8(common, _mm_min_epu8(_mm_load_si128(rows + g), probe.count[g]));
    const __m128i zero = _mm_setzero_si128();
    const __m128i five = _mm_set1_epi16(5);
    const __m128i twice_a = _mm_set1_epi16(static_cast<short>(2 * probe.size));
    const auto* twice_b = reinterpret_cast<const __m128i*>(block.twice_size);
    const __m128i short_lo =
        _mm_cmpgt_epi16(_mm_add_epi16(_mm_load_si128(twice_b), twice_a),
                        _mm_mullo_epi16(_mm_unpacklo_epi8(common, zero), five));
    const __m128i short_hi =
        _mm_cmpgt_epi16(_mm_add_epi16(_mm_load_si128(twice_b + 1), twice_a),
                        _mm_mullo_epi16(_mm_unpackhi_epi8(common, zero), five));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(short_lo, short_hi))) & 0xFFFF;
#else
    unsigned bits = 0;
    for (size_t lane = 0; lane < lanes; ++lane) {
        size_t common = 0;
        for (size_t g = 0; g < coarse_groups; ++g)
            common += std::min(block.count[g][lane], probe.count[g]);
        if (5 * common >= 2 * probe.size + static_cast<size_t>(block.twice_size[lane]))
            bits |= 1u << lane;
    }
    return bits;
#endif
}

// Tokens renamed by rank, rarest first: a text's sorted ranks are its tokens in the order
// of the prefix filter, and two texts share as many ranks as tokens.
std::vector<std::uint32_t> rarity_ranks(const TokenTable& table,
                                        const std::vector<std::uint32_t>& frequency) {
    const size_t universe = table.token.size();
    std::vector<std::uint32_t> rank(universe);
    std::vector<std::uint32_t> order(universe);
    for (size_t t = 0; t < universe; ++t) order[t] = static_cast<std::uint32_t>(t);
    std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return frequency[x] != frequency[y] ? frequency[x] < frequency[y]
                                            : table.token[x] < table.token[y];
    });
    for (size_t r = 0; r < universe; ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
    return rank;
}

// Coarse groups hold whole words, the tokens that come and go together, so a word one
// text has and the other lacks shows in the counts; the heaviest words are dealt first,
// each to the lightest group, weighed by how much their tokens tell texts apart.
std::vector<std::uint8_t> word_groups(const TokenTable& table,
                                      const std::vector<std::uint32_t>& frequency, size_t n) {
    const size_t universe = table.token.size();
    std::vector<std::uint8_t> coarse_group(universe);
    std::unordered_map<std::uint64_t, double> weight;
    for (size_t t = 0; t < universe; ++t)
        weight[table.word[t]] +=
            static_cast<double>(frequency[t]) * static_cast<double>(n - frequency[t]);
    std::vector<std::pair<double, std::uint64_t>> words;
    words.reserve(weight.size());
    for (auto [w, x] : weight) words.emplace_back(-x, w);
    std::sort(words.begin(), words.end());
    std::unordered_map<std::uint64_t, std::uint8_t> group_of;
    double load[coarse_groups] = {};
    for (auto [x, w] : words) {
        const auto g = std::min_element(std::begin(load), std::end(load)) - load;
        load[g] -= x;
        group_of[w] = static_cast<std::uint8_t>(g);
    }
    for (size_t t = 0; t < universe; ++t) coarse_group[t] = group_of[table.word[t]];
    return coarse_group;
}

}  // namespace

// A similarity join, exact: each pair passes cheap bounds on the tokens it can share before
// its token lists are merged, and the pairs are built in the order of comparing every pair,
// only as far as the limit. A text whose rare tokens are few in the store finds its partners
// through an index of the rare tokens that every pair at 80 % must share (the prefix filter);
// any other text is held against every later one, 16 at a time, through token counts over 16
// groups of whole words, then over 64 groups by rarity.
std::vector<MemDuplicate> find_duplicates(const std::vector<MemEntry>& entries, size_t limit) {
    const size_t n = entries.size();
    std::vector<std::string> norms(n);
    for (size_t i = 0; i < n; ++i) norms[i] = normalize_mem(entries[i].text);
    TokenTable table = bigram_tokens(norms);
    auto& tokens = table.lists;
    const size_t universe = table.token.size();
    std::vector<std::uint32_t> frequency(universe, 0);
    for (const auto& list : tokens)
        for (auto t : list) ++frequency[t];
    const std::vector<std::uint32_t> rank = rarity_ranks(table, frequency);
    const std::vector<std::uint8_t> coarse_group = word_groups(table, frequency, n);
    const size_t blocks = (n + lanes - 1) / lanes;
    std::vector<CoarseBlock> coarse(blocks);
    std::vector<FineCounts> fine(n);
    std::vector<std::uint32_t> sizes(n);
    for (size_t i = 0; i < n; ++i) {
        auto& list = tokens[i];
        sizes[i] = static_cast<std::uint32_t>(list.size());
        coarse[i / lanes].twice_size[i % lanes] =
            static_cast<std::int16_t>(2 * std::min<size_t>(list.size(), 2047));
        for (auto& t : list) {
            count_in(coarse[i / lanes].count[coarse_group[t]][i % lanes]);
            t = rank[t];
            count_in(fine[i].count[t % fine_groups]);
        }
        std::sort(list.begin(), list.end());
    }
    // The rare tokens of each text, with their place in its list, by text in list order.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> index(universe);
    std::unordered_map<std::string_view, std::vector<size_t>> same;
    for (size_t i = 0; i < n; ++i) {
        if (!norms[i].empty()) same[norms[i]].push_back(i);
        for (size_t p = 0; p < prefix_length(tokens[i].size()); ++p)
            index[tokens[i][p]].emplace_back(static_cast<std::uint32_t>(i),
                                             static_cast<std::uint32_t>(p));
    }
    std::vector<MemDuplicate> out;
    // Whether the fine counts leave a pair room for 80 %.
    auto near = [&](size_t i, size_t j) {
        return 5 * static_cast<size_t>(unshared_at_least(fine[i], fine[j])) <=
               static_cast<size_t>(sizes[i]) + sizes[j];
    };
    // A pair compared exactly, its lists merged from places i and j on, `common` tokens
    // already known to be shared before them.
    auto compare = [&](size_t i, size_t j, size_t from_a, size_t from_b, size_t common) {
        const auto& ta = tokens[i];
        const auto& tb = tokens[j];
        const size_t total = ta.size() + tb.size();
        double similarity = 1.0;
        if (norms[i] != norms[j]) {
            if (ta.empty() || tb.empty()) return;
            const auto found = common_tokens(ta, tb, from_a, from_b, common, (2 * total + 4) / 5);
            if (!found) return;
            similarity = 2.0 * static_cast<double>(*found) / static_cast<double>(total);
        }
        if (similarity >= 0.8) out.push_back({entries[i], entries[j], similarity});
    };
    // Per later text: the rare tokens found in common so far, or below 0 once it cannot reach
    // 80 %.
    std::vector<std::int32_t> shared(n, 0);
    std::vector<std::uint32_t> touched;
    std::vector<std::pair<size_t, size_t>> candidates;  // later text, rare tokens in common
    for (size_t i = 0; i + 1 < n && out.size() < limit; ++i) {
        if (norms[i].empty()) continue;
        const size_t a = tokens[i].size();
        // A look-up in the index costs about four steps of the scan.
        size_t postings = 0;
        for (size_t p = 0; p < prefix_length(a); ++p) postings += index[tokens[i][p]].size();
        if (4 * postings >= n - 1 - i) {
            if (a > coarse_limit) {
                for (size_t j = i + 1; j < n && out.size() < limit; ++j)
                    if (near(i, j)) compare(i, j, 0, 0, 0);
                continue;
            }
            const CoarseProbe probe(coarse[i / lanes], i % lanes, a);
            for (size_t b = (i + 1) / lanes; b < blocks && out.size() < limit; ++b) {
                unsigned bits = coarse_partners(coarse[b], probe);
                if (b * lanes <= i) bits &= ~((2u << (i - b * lanes)) - 1);
                for (; bits != 0 && out.size() < limit; bits &= bits - 1) {
                    const size_t j = b * lanes + static_cast<size_t>(std::countr_zero(bits));
                    if (near(i, j)) compare(i, j, 0, 0, 0);
                }
            }
            continue;
        }
        touched.clear();
        for (size_t p = 0; p < prefix_length(a); ++p) {
            const auto& postings_of = index[tokens[i][p]];
            auto it = std::upper_bound(
                postings_of.begin(), postings_of.end(), i,
                [](size_t value, const std::pair<std::uint32_t, std::uint32_t>& e) {
                    return value < e.first;
                });
            for (; it != postings_of.end(); ++it) {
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
        for (size_t k = 0; k < candidates.size() && out.size() < limit; ++k) {
            const auto [j, found] = candidates[k];
            if ((k > 0 && candidates[k - 1].first == j) || !near(i, j)) continue;
            if (found == 0) {
                compare(i, j, 0, 0, 0);
                continue;
            }
            // The tokens up to the last rare one of either text are counted: every token
            // they share there is rare in both.
            const auto& ta = tokens[i];
            const auto& tb = tokens[j];
            const std::uint32_t counted =
                std::min(ta[prefix_length(ta.size()) - 1], tb[prefix_length(tb.size()) - 1]);
            const auto from_a = std::upper_bound(ta.begin(), ta.end(), counted) - ta.begin();
            const auto from_b = std::upper_bound(tb.begin(), tb.end(), counted) - tb.begin();
            compare(i, j, static_cast<size_t>(from_a), static_cast<size_t>(from_b), found);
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
