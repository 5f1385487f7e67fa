// Review entries, their analyses and the review report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>

#include "core/memory/memory.h"
#include "core/memory/review.h"
#include "core/workspace/workspace.h"
#include "generated_notes.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh;
using namespace quillmesh::core::memory;
using quillmesh::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The path is the same for all entries made here and the date is empty, so the tests tell entries
// apart by line or text.
MemEntry entry(const std::string& text, int line = 1) {
    return {"/k/a.md", line, text, ""};
}

TEST(CollectMemEntries, LineRules) {
    TempDir t;
    t.write("k/a.md",
            "# Title\n<!-- c -->\n| Date | Learning | Context |\n|------|---|\n"
            "| 2024-05-01 | Use pnpm for installs | build |\n|---|:---:|---|\n|x\n| a || b |\n"
            "|\t|\n\n1. Run the tests\n- x\n- [ ] update docs - 2024-06-01\n"
            "a prose line of 24 bytes\n## Release\n");
    auto got = collect_mem_entries(t("k"));
    // Each row is line, text, date. The cells of a table row are joined by an em dash and empty
    // ones dropped, so "| a || b |" becomes two parts and "|\t|" an entry with empty text. The
    // date is found at the start of a row or at the end of a bullet.
    std::vector<std::tuple<int, std::string, std::string>> want = {
        {5, "2024-05-01 \xE2\x80\x94 Use pnpm for installs \xE2\x80\x94 build", "2024-05-01"},
        {7, "x", ""},
        {8, "a \xE2\x80\x94 b", ""},
        {9, "", ""},
        {12, "- x", ""},
        {13, "- [ ] update docs - 2024-06-01", "2024-06-01"},
        {14, "a prose line of 24 bytes", ""}};
    // An ASSERT, because the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].path, t("k/a.md"));
        EXPECT_EQ(got[i].line, std::get<0>(want[i]));
        EXPECT_EQ(got[i].text, std::get<1>(want[i]));
        EXPECT_EQ(got[i].date, std::get<2>(want[i]));
    }
}

// Every pair compared by the rules as they read, with its similarity.
std::vector<std::tuple<size_t, size_t, double>> all_pairs_at_80(
    const std::vector<MemEntry>& entries) {
    std::vector<std::tuple<size_t, size_t, double>> out;
    std::vector<std::vector<std::string>> grams;
    std::vector<std::string> norms;
    for (const auto& e : entries) {
        norms.push_back(normalize_mem(e.text));
        grams.push_back(bigrams(norms.back()));
        // std::set_intersection needs sorted input. It also counts repeats, taking the smaller
        // number of each bigram: "aaaa" has "aa" three times and "aaaaa" four times, so 3 are
        // common and the similarity is 6 / 7.
        std::sort(grams.back().begin(), grams.back().end());
    }
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size(); ++j) {
            // Entries with no text left pair with nothing, not even with each other.
            if (norms[i].empty() || norms[j].empty()) continue;
            // This has to come before the bigram check: two entries "a" have no bigrams at all and
            // still count as exact copies.
            if (norms[i] == norms[j]) {
                out.emplace_back(i, j, 1.0);
                continue;
            }
            std::vector<std::string> common;
            std::set_intersection(grams[i].begin(), grams[i].end(), grams[j].begin(),
                                  grams[j].end(), std::back_inserter(common));
            // One-byte texts have no bigrams. Without this, "a" against "b" would divide zero by
            // zero.
            if (grams[i].empty() || grams[j].empty()) continue;
            // The Dice coefficient: "abcdef" and "abcdeg" have five bigrams each and share four,
            // which gives 2 * 4 / 10 = 0.8. The limit itself counts as a duplicate.
            const double similarity = 2.0 * static_cast<double>(common.size()) /
                                      static_cast<double>(grams[i].size() + grams[j].size());
            if (similarity >= 0.8) out.emplace_back(i, j, similarity);
        }
    return out;
}

// The pairs of `entries` equal those of comparing every pair, in order, however many are
// asked for.
void expect_pairs_of_all(std::vector<MemEntry> entries) {
    // Texts repeat, so the line is set to the index plus one and serves as the identity of an
    // entry when pairs are compared. The vector is taken by value, which leaves the caller's
    // entries as they were.
    for (auto& e : entries) e.line = static_cast<std::int32_t>(&e - entries.data()) + 1;
    const auto want = all_pairs_at_80(entries);
    // More than 40 pairs make sure that the limit of 20 really cuts the list, and that the
    // comparison is not passed by finding next to nothing.
    ASSERT_GT(want.size(), 40u);
    // SIZE_MAX asks for all pairs and 0 for none. With 20 the result has to be the first 20 pairs
    // in order, not just some 20.
    for (size_t limit : {SIZE_MAX, size_t{20}, size_t{0}}) {
        const auto got = find_duplicates(entries, limit);
        ASSERT_EQ(got.size(), std::min(limit, want.size()));
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].a.line, static_cast<std::int32_t>(std::get<0>(want[k])) + 1);
            EXPECT_EQ(got[k].b.line, static_cast<std::int32_t>(std::get<1>(want[k])) + 1);
            // Compared exactly, so find_duplicates has to reach the same rounded double as the
            // formula in all_pairs_at_80.
            EXPECT_EQ(got[k].similarity, std::get<2>(want[k]));
        }
    }
}

TEST(FindDuplicates, FindsTheSamePairsAsComparingAllAndKeepsOnlyThoseAskedFor) {
    // Generated notes with near copies, among them exact copies, texts that differ only in case
    // and spaces, empty and one-byte texts, texts whose bigrams repeat, texts with the same
    // bigrams in another order, and pairs right at and just below 80 %.
    const std::vector<std::string> odd = {"Use pnpm for installs",
                                          "use  PNPM   for installs",
                                          "",
                                          "   ",
                                          "a",
                                          "A",
                                          "b",
                                          "ab",
                                          "abc",
                                          "ba",
                                          "aaaa",
                                          "aaaaa",
                                          "aaaaaa",
                                          "abab",
                                          "baba",
                                          "aba",
                                          "bab",
                                          "abcabc",
                                          "abcab",
                                          "abcabcabc abc",
                                          "abcdef",
                                          "abcdeg",
                                          "abcde",
                                          "abcdf",
                                          "the cache the cache the cache",
                                          "cache the cache the cache the",
                                          "Use pnpm for installs",
                                          "- x",
                                          "- x"};
    std::vector<MemEntry> entries;
    const auto notes = quillmesh::testing::generated_notes(400, 5);
    for (size_t k = 0; k < notes.size(); ++k) {
        entries.push_back(entry(notes[k]));
        // The odd texts are scattered among the notes so that their partners lie at varying
        // distances: k = 3 takes the first, k = 16 the second, and so on round the list. The next
        // line does the same from the eighth on, with k = 11 taking "ab".
        if (k % 13 == 3) entries.push_back(entry(odd[(k / 13) % odd.size()]));
        if (k % 29 == 11) entries.push_back(entry(odd[(k / 29 + 7) % odd.size()]));
        // Long texts, past 255 bigrams, with a copy that grows by a word or loses one.
        if (k % 60 == 20) {
            std::string text;
            // At k = 20 this joins notes 0, 3, 6 and so on to 18, seven in all. The first k to get
            // here is 20, so k - 20 does not go below zero.
            for (size_t m = k - 20; m < k; m += 3) text += notes[m] + " ";
            entries.push_back(entry(text));
            // k = 20 and 140 append a word, while k = 80 and 200 cut the first six bytes.
            entries.push_back(entry(k % 120 == 20 ? text + "again" : text.substr(6)));
        }
        // Every fourth word taken from the next note: pairs on both sides of 80 %, some on it.
        if (k % 5 == 2 && k + 1 < notes.size()) {
            std::istringstream mine(notes[k]), next(notes[k + 1]);
            std::string word, other, text;
            for (size_t w = 0; mine >> word; ++w) {
                // Both streams advance together, so words 3, 7 and 11, counted from 0, are
                // replaced by the word at the same place in the next note. Once that note has run
                // out, the entry keeps its own word.
                if (!(next >> other)) other = word;
                text += (w ? " " : "") + (w % 4 == 3 ? other : word);
            }
            entries.push_back(entry(text));
        }
    }
    // Each odd text is added once more at the end, so each has at least one entry whatever the
    // steps above picked.
    for (const auto& text : odd) entries.push_back(entry(text));
    expect_pairs_of_all(entries);
}

TEST(FindDuplicates, FindsTheSamePairsAsComparingAllAmongNotesOfRareWords) {
    // Notes from a large vocabulary over many bytes, so most bigrams are rare, each fifth one a
    // copy of an earlier note with a word changed, added or dropped.
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_.,;:!?/+*=<>(){}[]@#$%&~^";
    // The seed is fixed, and the standard defines the output of mt19937 exactly. Taking remainders
    // instead of using a distribution, whose results differ between libraries, gives the same
    // notes everywhere.
    std::mt19937 random(9);
    std::vector<std::string> words;
    for (size_t w = 0; w < 3000; ++w) {
        std::string word;
        // Words are 3 to 9 bytes long, as the remainder runs from 0 to 6.
        for (size_t c = 0, length = 3 + random() % 7; c < length; ++c)
            word += alphabet[random() % alphabet.size()];
        words.push_back(word);
    }
    std::vector<std::vector<std::string>> notes;
    std::vector<MemEntry> entries;
    for (size_t k = 0; k < 400; ++k) {
        std::vector<std::string> note;
        // The first copy is made at k = 4, when four notes exist, so there is always one to pick
        // from. Copies go into `notes` as well and can be copied again.
        if (k % 5 == 4) {
            note = notes[random() % notes.size()];
            const size_t at = random() % note.size();
            switch (random() % 3) {
                case 0:
                    note[at] = words[random() % words.size()];
                    break;
                case 1:
                    note.insert(note.begin() + at, words[random() % words.size()]);
                    break;
                default:
                    // The last word of a note is kept: an empty note would make the remainder by
                    // note.size() above a division by zero when it is copied later.
                    if (note.size() > 1) note.erase(note.begin() + at);
            }
        } else {
            // New notes have 4 to 13 words.
            for (size_t w = 0, count = 4 + random() % 10; w < count; ++w)
                note.push_back(words[random() % words.size()]);
        }
        notes.push_back(note);
        std::string text = "-";
        for (const auto& word : note) text += " " + word;
        entries.push_back(entry(text));
    }
    expect_pairs_of_all(entries);
}

TEST(FindDuplicates, KeepsOnlyTheFirstPairsOfIdenticalLines) {
    // Identical lines: only the first pairs are built, in order.
    const std::vector<MemEntry> same(2000, entry("always use pnpm"));
    const auto first = find_duplicates(same, 20);
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first[19].a.line, same[0].line);
}

// Each word is hashed once however many bigrams it holds: an entry of one 128 KB word, and
// its near copy, cost the review a few passes over their text, not one per bigram.
TEST(FindDuplicates, AnEntryOfOneLongWordIsHashedOnce) {
    std::string word;
    // Steps of 7 go through all 26 letters before repeating, as 7 and 26 share no factor: a, h, o,
    // v, c and so on. There is no space in it, so the normalised text stays one word of 131,072
    // bytes.
    for (size_t i = 0; word.size() < 128 * 1024; ++i) word += static_cast<char>('a' + i * 7 % 26);
    const std::vector<MemEntry> entries = {entry(word), entry(word + "z"), entry("a b c d")};
    // The counter is a running total, so the cost of this one call is the difference between two
    // readings.
    const std::uint64_t before = review_hashed_bytes();
    const auto pairs = find_duplicates(entries);
    const std::uint64_t hashed = review_hashed_bytes() - before;
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].b.text, word + "z");
    // The sum in brackets is the text of the three entries: two long words, plus 8 bytes for the
    // "z" and the 7 bytes of "a b c d". The bound allows four passes over it, about 1 MB. Hashing
    // the whole word for each of its 131,071 bigrams would take billions of bytes.
    EXPECT_LE(hashed, 4 * (2 * word.size() + 8)) << hashed;
}

TEST(FindDuplicates, DiceBoundaries) {
    // Rows on both sides of 80 %. "ab" and "abc" share one bigram: 2 / 3. "abcde" and "abcdf"
    // share three of four: 6 / 8. The tab row shares five of seven: 10 / 14, because a tab is not
    // turned into a space. The last row shows É folded to é.
    struct Row {
        std::string a, b;
        double similarity;  // below 0: no duplicate
    } rows[] = {
        {"Use  PNPM", "use pnpm", 1.0},
        {"Use\tpnpm", "use pnpm", -1},
        {"ab", "abc", -1},
        {"abcde", "abcdf", -1},
        {"abcdef", "abcdeg", 0.8},
        {"a", "a", 1.0},
        {"a", "b", -1},
        {"", "", -1},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1.0},
    };
    for (const auto& row : rows) {
        auto got = find_duplicates({entry(row.a, 1), entry(row.b, 2)});
        if (row.similarity < 0) {
            EXPECT_TRUE(got.empty()) << row.a << " / " << row.b;
        } else {
            ASSERT_EQ(got.size(), 1u) << row.a << " / " << row.b;
            EXPECT_EQ(got[0].similarity, row.similarity);
            EXPECT_EQ(got[0].a.line, 1);
            EXPECT_EQ(got[0].b.line, 2);
        }
    }
    // Three copies give the pairs 1-2, 1-3 and 2-3: each pair is reported, not one group.
    EXPECT_EQ(find_duplicates({entry("x"), entry("x"), entry("x")}).size(), 3u);
    EXPECT_TRUE(find_duplicates({entry("x")}).empty());
    EXPECT_EQ(bigrams("abca"), (std::vector<std::string>{"ab", "bc", "ca"}));
    // Runs of spaces shrink to one and the ends are trimmed, but a tab inside stays, which is why
    // the tab row above is no exact copy.
    EXPECT_EQ(normalize_mem("  A\tB   C "), "a\tb c");
}

TEST(TokenAfter, SubjectBytes) {
    // The subject starts after the marker and any further spaces, and runs to the first byte that
    // is not allowed. Lower-case letters, digits, "/", ".", "_" and "-" belong to it, so "eval."
    // keeps its dot. A comma or a byte outside ASCII ends it, and the capital in "Npm" ends it
    // before it begins. Callers therefore pass lower-case text.
    struct Row {
        std::string text, marker, subject;
    } rows[] = {{"never use eval, please", "never use ", "eval"},
                {"prefer   pnpm", "prefer ", "pnpm"},
                {"always use ", "always use ", ""},
                {"use src/legacy/ now", "use ", "src/legacy/"},
                {"use eval.", "use ", "eval."},
                {"use Npm", "use ", ""},
                {"use a_b-c9\xC3\xA9", "use ", "a_b-c9"},
                {"nothing", "use ", ""}};
    for (const auto& row : rows)
        EXPECT_EQ(token_after(row.text, row.marker), row.subject) << row.text;
}

TEST(FindContradictions, MarkersWindowsAndRepeats) {
    // One pair of entries can come back more than once with the same subject, so the length of
    // this list is not a count of conflicting pairs.
    auto twice = find_contradictions({entry("Always use pnpm", 1), entry("Never use pnpm", 2)});
    ASSERT_EQ(twice.size(), 2u);
    for (const auto& c : twice) {
        EXPECT_EQ(c.use.line, 1);
        EXPECT_EQ(c.avoid.line, 2);
        EXPECT_EQ(c.subject, "pnpm");
    }
    // The avoided subject reads "var." with its dot, by the rule of the SubjectBytes rows, and so
    // differs from the preferred "var".
    EXPECT_TRUE(find_contradictions(
                    {entry("Never use var. Always use const."), entry("Prefer var for hoisting")})
                    .empty());
    // The first " use " lies inside "don't use ": no recommendation of pnpm.
    EXPECT_TRUE(
        find_contradictions({entry("don't use npm, use pnpm"), entry("never use pnpm")}).empty());
    // An entry is also compared with itself. The result has size one, so the "use npm" inside
    // "never use npm" is not taken for a second recommendation.
    auto self = find_contradictions({entry("prefer npm but never use npm")});
    ASSERT_EQ(self.size(), 1u);
    EXPECT_EQ(self[0].subject, "npm");
}

TEST(StaleCutoff, DateArithmetic) {
    platform::clock::ScopedFixedTime at(
        platform::clock::TimePoint(std::chrono::seconds(1728734400)));  // 2024-10-12 12:00 UTC
    EXPECT_EQ(stale_cutoff_date(0), "2024-10-12");
    // 12 days lead back to the end of September, 30 to the end of August and 31 to the end of
    // July. The 17 left of the 90 end on July 14.
    EXPECT_EQ(stale_cutoff_date(90), "2024-07-14");
    // 366 days and not 365 make a full year here, since 2024-02-29 lies between.
    EXPECT_EQ(stale_cutoff_date(366), "2023-10-12");
    // A count that would lead before year 0 stops at its first day. The text keeps four digits for
    // the year, so dates can still be compared as strings.
    EXPECT_EQ(stale_cutoff_date(2147483647), "0000-01-01");
}

// The shared setting of the report tests. `t` is declared first because the constructor takes the
// home folder from it. The clock stays fixed for as long as the fixture lives, which keeps ages
// and cutoffs the same on any day.
struct Review : ::testing::Test {
    TempDir t;
    quillmesh::testing::EnvGuard env;
    // 2025-01-10 12:00 UTC: the cutoff for 90 days is 2024-10-12.
    platform::clock::ScopedFixedTime clock{
        platform::clock::TimePoint(std::chrono::seconds(1736510400))};
    Review() { env.sandbox_home(t("home")); }
};

TEST_F(Review, GoldenReport) {
    // The second table row refers to this file, so that reference has to exist and stay out of the
    // report.
    t.write("ws/docs/a.md", "");
    // The first row is dated on the cutoff and is not stale, the second is one day older and is.
    // Both name a missing script, so both are orphans whatever their age.
    t.write("ws/knowledge/learnings/general.md",
            "# General Learnings\n\n| Date | Learning | Context |\n|------|----------|---------|\n"
            "| 2024-10-12 | Always use pnpm for `tools/gone.sh` | Session |\n"
            "| 2024-10-11 | Never use pnpm, see `tools/old.sh` and `https://x.io/a` and "
            "`docs/a.md` | Session notes |\n");
    // The texts differ in one digit. Each is 43 bytes long and has 42 bigrams, of which 40 are
    // shared, so the similarity is 80 / 84, shown as 95%.
    t.write("ws/knowledge/todos/pending.md",
            "- [ ] 2024-01-01 - update the release notes\n- [ ] 2024-01-02 - update the release "
            "notes\n");
    const std::string k = t("ws/knowledge");
    // A stale-after of 0 falls back to 90 days, as the head of the report shows. The result is not
    // ok as soon as there are findings.
    auto r = memory_review(t("ws"), k, 0, false);
    EXPECT_FALSE(r.ok);
    // The five issues are one duplicate, one contradiction, one stale entry and two orphans. The
    // web address is not taken for a path. Quoted entries are cut at 100 bytes with each em dash
    // counting three, which is why "Session notes" ends as "Session n".
    EXPECT_EQ(
        r.message,
        "\n=== Memory Review ===\n\nScanned 4 entries under " + k +
            " (stale-after=90d)\n\nDuplicates (similarity \xE2\x89\xA5 80%):\n"
            "  \xE2\x80\xA2 95%  pending.md:1 \xE2\x86\x94 pending.md:2\n"
            "      A: - [ ] 2024-01-01 - update the release notes\n"
            "      B: - [ ] 2024-01-02 - update the release notes\n"
            "\nContradictions (use X vs don't use X):\n"
            "  \xE2\x80\xA2 subject `pnpm`\n"
            "      use:     general.md:5 \xE2\x80\x94 2024-10-12 \xE2\x80\x94 Always use pnpm for "
            "`tools/gone.sh` \xE2\x80\x94 Session\n"
            "      avoid:   general.md:6 \xE2\x80\x94 2024-10-11 \xE2\x80\x94 Never use pnpm, see "
            "`tools/old.sh` and `https://x.io/a` and `docs/a.md` \xE2\x80\x94 Session n\n"
            "\nStale (older than 90d AND missing refs):\n"
            "  \xE2\x80\xA2 general.md:6 \xE2\x80\x94 last seen 2024-10-11 (>90d) and refs "
            "missing: `tools/old.sh`\n"
            "      2024-10-11 \xE2\x80\x94 Never use pnpm, see `tools/old.sh` and `https://x.io/a` "
            "and `docs/a.md` \xE2\x80\x94 Session n\n"
            "\nOrphaned references (path no longer exists):\n"
            "  \xE2\x80\xA2 general.md:5 \xE2\x80\x94 missing path `tools/gone.sh`\n"
            "  \xE2\x80\xA2 general.md:6 \xE2\x80\x94 missing path `tools/old.sh`\n"
            "\nFound 5 issue(s).\nRe-run with --fix for merge/update suggestions.");
    EXPECT_EQ(*r.data.find("issues"), "5");

    // With 7 days the cutoff moves to 2025-01-03 and both table rows are past it, so the test
    // looks for single lines instead of the whole report. The suggestions take the place of the
    // hint about --fix.
    auto fixed = memory_review(t("ws"), k, 7, true);
    EXPECT_NE(fixed.message.find("(stale-after=7d)"), std::string::npos);
    EXPECT_NE(fixed.message.find("Stale (older than 7d AND missing refs):"), std::string::npos);
    for (const char* line :
         {"      suggestion: merge into one entry and delete the weaker duplicate (pending.md:2)\n",
          "      suggestion: reconcile guidance; keep a single current recommendation\n",
          "      suggestion: update the entry or remove obsolete guidance\n",
          "      suggestion: fix the path or delete the orphaned note\n"})
        EXPECT_NE(fixed.message.find(line), std::string::npos) << line;
    EXPECT_EQ(fixed.message.find("Re-run with --fix"), std::string::npos);
}

TEST_F(Review, CleanStoreAndUndatedEntries) {
    // Nothing has been written yet, so ws/knowledge does not exist. That counts as a store with no
    // entries and no issues, not as an error.
    auto clean = memory_review(t("ws"), t("ws/knowledge"), -5, true);
    EXPECT_TRUE(clean.ok);
    EXPECT_NE(clean.message.find("Scanned 0 entries"), std::string::npos);
    EXPECT_TRUE(
        clean.message.ends_with("\n\nKnowledge base looks clean \xE2\x80\x94 no issues found."));

    // An undated entry takes its file's modification date; its entry keeps an empty date.
    const std::string file =
        t.write("ws/knowledge/old.md", "see `~/notes/x.md` and `.env` and `config`\n");
    // 86400 * 365 seconds is the length of 1970, which was not a leap year, so the file dates from
    // the first day of 1971.
    struct utimbuf times {
        86400 * 365, 86400 * 365
    };  // 1971-01-01
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
    auto found = find_stale_orphans(collect_mem_entries(t("ws/knowledge")), t("ws"), 90);
    ASSERT_EQ(found.stale.size(), 1u);
    EXPECT_EQ(found.stale[0].entry.date, "");
    // `config` is missing from the list: a bare word without a slash or dot is not taken for a
    // path.
    EXPECT_EQ(found.stale[0].detail,
              "last seen 1971-01-01 (>90d) and refs missing: `~/notes/x.md`, `.env`");
    // Once both files exist the entry has no missing references, however old it is. "~" stands for
    // the home folder set in the fixture, and .env is found in the workspace root.
    t.write("home/notes/x.md", "");
    t.write("ws/.env", "");
    EXPECT_TRUE(
        find_stale_orphans(collect_mem_entries(t("ws/knowledge")), t("ws"), 90).orphans.empty());
}

TEST_F(Review, RelativeReferencesNameFilesBesideTheNoteThenInTheWorkspace) {
    t.write("ws/knowledge/learnings/general.md", "");
    t.write("ws/docs/guide.md", "");
    // The note lies directly in knowledge/, so its first reference is found from there and the
    // second from the workspace root. The "<topic>" in the third marks a pattern, which is not
    // looked up. The fourth is in neither place and is the one orphan expected.
    t.write("ws/knowledge/note.md",
            "beside: `learnings/general.md`\n"
            "root: `docs/guide.md`\n"
            "pattern: `processes/<topic>.md`\n"
            "gone: `todos/pending.md`\n");
    const auto found = find_stale_orphans(collect_mem_entries(t("ws/knowledge")), t("ws"), 90);
    ASSERT_EQ(found.orphans.size(), 1u);
    EXPECT_EQ(found.orphans[0].detail, "missing path `todos/pending.md`");
}

TEST(ReviewOfAFreshWorkspace, FindsNothing) {
    TempDir t;
    core::workspace::WorkspaceOptions init;
    init.subcommand = "init";
    init.dir = t.path();
    init.name = "ws";
    ASSERT_TRUE(core::workspace::run_workspace(init).ok);
    // The files that init writes must not trip the review themselves, by example rows or
    // references that lead nowhere. On failure the report is printed and names the template at
    // fault.
    const auto r = memory_review(t("ws"), t("ws/knowledge"), 90, false);
    EXPECT_TRUE(r.ok) << r.message;
}

}  // namespace
