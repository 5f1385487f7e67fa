/*
 * Checks the store of data files built into the program, first against the source checkout and
 * then on small stores made in memory. The first group compares keys, contents, directories and
 * catalogue records with what is on disk, so it needs the checkout the tests were built from. The
 * second group pins the exact results of lookups, listings and prefix ranges, which all work on
 * one sorted list of keys. The last test puts a substitute behind the free embedded_ functions and
 * sees the built-in store return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/base/data_root.h"
#include "core/base/store.h"
#include "test_support.h"

namespace quillmesh::core::base {
namespace {

namespace fs = std::filesystem;

// These must cover each top directory that is built in: a file from an unlisted one would be in
// the store but not in the expected set, and the comparison of keys would fail.
const char* const kTopDirs[] = {"agents", "capabilities", "catalogs", "distributions", "loops",
                                "mcp",    "packs",        "plugins",  "profiles",      "skills"};

// Every regular file of the data tree in the source checkout, relative with "/".
std::set<std::string> tree_files() {
    std::set<std::string> out;
    const fs::path root = QUILLMESH_SOURCE_DIR;
    for (const char* top : kTopDirs) {
        // A missing directory is skipped, because the iterator would throw on it.
        if (!fs::is_directory(root / top)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root / top))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
    }
    return out;
}

TEST(BuiltinStore, HoldsExactlyTheDataTreeFilesByteForByte) {
    const auto expected = tree_files();
    // Without this, a wrong source path and an empty store would agree with each other and the
    // test would pass.
    ASSERT_FALSE(expected.empty());
    std::set<std::string> keys;
    for (const EmbeddedFile& f : embedded_store().files()) {
        keys.insert(std::string(f.key));
        EXPECT_EQ(f.text,
                  testing::read_file(std::string(QUILLMESH_SOURCE_DIR) + "/" + std::string(f.key)))
            << f.key;
    }
    EXPECT_EQ(keys, expected);
}

TEST(BuiltinStore, KeysAreInByteOrderAndDirsAreTheProperAncestors) {
    auto files = embedded_store().files();
    // Strictly less rules out duplicate keys as well as wrong order. A prefix can map to one
    // contiguous range only while the keys are sorted.
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].key, files[i].key);

    std::set<std::string> ancestors;
    for (const EmbeddedFile& f : files) {
        std::string key(f.key);
        // Cuts the key at each slash: a/b/c gives a and a/b, never the key itself.
        for (size_t p = key.find('/'); p != std::string::npos; p = key.find('/', p + 1))
            ancestors.insert(key.substr(0, p));
    }
    auto dirs = embedded_store().dirs();
    EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
    EXPECT_EQ(std::set<std::string>(dirs.begin(), dirs.end()), ancestors);
    for (std::string_view d : dirs) EXPECT_FALSE(embedded_is_file(d)) << d;
}

TEST(BuiltinStore, ServerDocumentsStayOutsideTheStore) {
    const std::string src = QUILLMESH_SOURCE_DIR;
    EXPECT_EQ(openapi_json(), testing::read_file(src + "/docs/surface/openapi.json"));
    EXPECT_EQ(cli_help_md(), testing::read_file(src + "/docs/surface/cli-help.md"));
    EXPECT_FALSE(embedded_is_file("docs/surface/openapi.json"));
    EXPECT_FALSE(embedded_is_dir("docs"));
    EXPECT_FALSE(embedded_is_dir("docs/surface"));
    auto r = embedded_read_file("docs/surface/openapi.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "embedded file not found: docs/surface/openapi.json");
    EXPECT_EQ(r.error().code, 0);
}

TEST(BuiltinStore, IsAValidRootAndListsItsTopLevel) {
    EXPECT_TRUE(embedded_is_valid_root());
    std::set<std::string> tops;
    for (const auto& f : tree_files()) tops.insert(f.substr(0, f.find('/')));
    auto ls = embedded_ls("");
    EXPECT_EQ(std::set<std::string>(ls.begin(), ls.end()), tops);
    EXPECT_TRUE(std::is_sorted(ls.begin(), ls.end()));
}

TEST(BuiltinStore, CatalogueRecordsMatchTheStore) {
    for (const auto& e : embed::index()) {
        // A negative id ends the records that are compared here; entries from there on are not
        // looked at.
        if (e.id < 0) break;
        EmbedFileData d = embed_file_metadata(e.key);
        EXPECT_EQ(d.path, "../../" + std::string(e.file.key));
        EXPECT_EQ(d.len, static_cast<int>(e.file.text.size()));
        EXPECT_EQ(d.to_string(), e.file.text);
        EXPECT_TRUE(d.compression.empty());
    }
}

TEST(BuiltinStoreDeathTest, UnknownKeyStopsTheProgram) {
    // Looks for the smallest key from 1 up that no record uses. The loop still increments after
    // the pass that finds it, hence the "- 1" below: if 1 is taken and 2 is free, the loop stops
    // with unknown at 3, and 2 is the key to use.
    std::uint64_t unknown = 1;
    for (bool taken = true; taken; ++unknown) {
        taken = false;
        for (const auto& e : embed::index()) taken = taken || e.key == unknown;
    }
    // The call runs in a child process, so its exit does not end the test program.
    EXPECT_EXIT(embed_file_metadata(unknown - 1), ::testing::ExitedWithCode(1),
                "unknown embed file");
}

// A small tree with the shapes that matter: names that are prefixes of each other, an empty
// file, upper case before lower case, a subdirectory named once.
EmbeddedStore sample_store() {
    return EmbeddedStore::owning({
        {"agents/platform-engineer/AGENT.md", "# pe\n"},
        {"agents/platform-engineer/references/A.md", "a"},
        {"agents/platform-engineer/references/B.md", "b"},
        {"profiles/pi/skills/architect/skill.md", "x"},
        {"skills/quality/megalinter-check/LICENSE", "l1"},
        {"skills/quality/megalinter/LICENSE", "l2"},
        {"skills/tooling/nb/NOTICE.txt", "n"},
        {"skills/tooling/nb/SKILL.md", "s"},
        {"skills/tooling/nb/assets/a.png", "p"},
        {"skills/tooling/nb/references/empty.md", ""},
    });
}

TEST(EmbeddedStore, QueriesAreExact) {
    const EmbeddedStore s = sample_store();
    EXPECT_TRUE(s.is_dir("skills"));
    EXPECT_FALSE(s.is_dir("skills/"));
    // The root is no directory to is_dir, although ls("") lists its children.
    EXPECT_FALSE(s.is_dir(""));
    EXPECT_FALSE(s.is_file("agents"));
    EXPECT_TRUE(s.is_file("agents/platform-engineer/AGENT.md"));
    EXPECT_FALSE(s.is_dir("agents/platform-engineer/AGENT.md"));
    EXPECT_FALSE(s.is_file("agents/platform-engineer/agent.md"));
    EXPECT_FALSE(s.is_file("./agents/platform-engineer/AGENT.md"));
    EXPECT_FALSE(s.is_file("agents\\platform-engineer\\AGENT.md"));
    EXPECT_TRUE(s.is_file("profiles/pi/skills/architect/skill.md"));
    EXPECT_FALSE(s.is_file("profiles/pi/skills/architect/SKILL.md"));
    // An empty file is a success with empty text, which keeps it apart from a missing one, where
    // the read fails.
    auto empty = s.read_file("skills/tooling/nb/references/empty.md");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
}

TEST(EmbeddedStore, ListsDirectChildrenOnceInByteOrder) {
    const EmbeddedStore s = sample_store();
    EXPECT_EQ(s.ls("agents/platform-engineer"),
              (std::vector<std::string>{"AGENT.md", "references"}));
    EXPECT_EQ(s.ls("skills/tooling/nb"),
              (std::vector<std::string>{"NOTICE.txt", "SKILL.md", "assets", "references"}));
    // The order of children differs from the order of their files: as a bare name megalinter sorts
    // before megalinter-check, but with the slash appended it sorts after. Taking names in file
    // order would give the wrong list.
    EXPECT_EQ(s.ls("skills/quality"), (std::vector<std::string>{"megalinter", "megalinter-check"}));
    EXPECT_EQ(s.ls(""), (std::vector<std::string>{"agents", "profiles", "skills"}));
    // ls reports no error: a trailing slash, a file and an unknown name each give an empty list.
    EXPECT_TRUE(s.ls("skills/").empty());
    EXPECT_TRUE(s.ls("agents/platform-engineer/AGENT.md").empty());
    EXPECT_TRUE(s.ls("missing").empty());
    // In byte order "-" sorts before "/": megalinter-check's files come first.
    auto files = s.files();
    auto pos = [&](std::string_view k) {
        return std::find_if(files.begin(), files.end(),
                            [&](const EmbeddedFile& f) { return f.key == k; }) -
               files.begin();
    };
    EXPECT_LT(pos("skills/quality/megalinter-check/LICENSE"),
              pos("skills/quality/megalinter/LICENSE"));
}

TEST(EmbeddedStore, PrefixRangeHoldsExactlyTheKeysThatStartWithIt) {
    const EmbeddedStore s = sample_store();
    auto keys = [&](std::string_view prefix) {
        std::string out;
        for (const auto& f : s.with_prefix(prefix)) out += std::string(f.key) + ";";
        return out;
    };
    EXPECT_EQ(keys("skills/quality/megalinter/"), "skills/quality/megalinter/LICENSE;");
    // The prefix is matched by bytes, not by path parts, so without the closing slash the sibling
    // megalinter-check is included.
    EXPECT_EQ(keys("skills/quality/megalinter"),
              "skills/quality/megalinter-check/LICENSE;skills/quality/megalinter/LICENSE;");
    EXPECT_EQ(keys("skills/tooling/nb/"),
              "skills/tooling/nb/NOTICE.txt;skills/tooling/nb/SKILL.md;"
              "skills/tooling/nb/assets/a.png;skills/tooling/nb/references/empty.md;");
    EXPECT_EQ(keys("agents/platform-engineer/AGENT.md"), "agents/platform-engineer/AGENT.md;");
    EXPECT_EQ(s.with_prefix("").size(), s.files().size());
    // These sort before the first key, past the last one or into a gap between two keys.
    for (const char* none : {"a/", "skills/tooling/nb/z", "zzz", "skills/quality/megalinter/L/"})
        EXPECT_TRUE(s.with_prefix(none).empty()) << none;
}

TEST(EmbeddedStore, PrefixRangeOfEveryLengthAndStartMatchesAPlainFilter) {
    // Runs of 1 to 17 files side by side, so the end of a range falls at, before and after
    // each power of two from its start, and at the end of the store.
    std::vector<std::pair<std::string, std::string>> files;
    // Adding 100 keeps the numbers at three digits, so byte order equals numeric order. d101 has
    // f100 alone and d117 has f100 to f116, 153 files in all.
    for (int run = 1; run <= 17; ++run)
        for (int i = 0; i < run; ++i)
            files.emplace_back("d" + std::to_string(100 + run) + "/f" + std::to_string(100 + i),
                               "");
    const EmbeddedStore s = EmbeddedStore::owning(files);
    // d117/f116 is the last key; d117/f117 and zz lie past it and match nothing.
    std::set<std::string> prefixes = {"", "d", "d1", "zz", "d117/f116", "d117/f117"};
    for (const auto& f : s.files())
        for (size_t n = 1; n <= f.key.size(); ++n) prefixes.emplace(f.key.substr(0, n));
    for (const auto& prefix : prefixes) {
        // The expected keys come from a plain scan of all files, which does not rely on their
        // order.
        std::vector<std::string_view> want, got;
        for (const auto& f : s.files())
            if (f.key.starts_with(prefix)) want.push_back(f.key);
        for (const auto& f : s.with_prefix(prefix)) got.push_back(f.key);
        EXPECT_EQ(got, want) << prefix;
        // A search from any place finds the same range.
        for (size_t from = 0; from <= s.files().size() + 1; ++from) {
            auto hinted = s.with_prefix(prefix, from);
            // Comparing data() also pins the place of an empty range. from goes up to 154, one
            // more than the number of files, so a start beyond the end must be accepted too.
            ASSERT_EQ(hinted.data(), s.with_prefix(prefix).data()) << prefix << " " << from;
            ASSERT_EQ(hinted.size(), want.size()) << prefix << " " << from;
        }
    }
}

// profiles/ is required and skills/ or loops/ must join it; the last two stores show that neither
// half is enough alone.
TEST(EmbeddedStore, ValidRootNeedsProfilesAndSkillsOrLoops) {
    EXPECT_TRUE(
        EmbeddedStore::owning({{"profiles/a/x", ""}, {"loops/l/loop.yaml", ""}}).is_valid_root());
    EXPECT_TRUE(EmbeddedStore::owning({{"profiles/a/x", ""}, {"skills/s/x", ""}}).is_valid_root());
    EXPECT_FALSE(EmbeddedStore::owning({{"skills/s/x", ""}, {"loops/l/x", ""}}).is_valid_root());
    EXPECT_FALSE(EmbeddedStore::owning({{"profiles/a/x", ""}}).is_valid_root());
}

TEST(EmbeddedStore, ScopedSubstituteIsSeenAndThenRestored) {
    const EmbeddedStore broken = EmbeddedStore::owning({{"agents/a/AGENT.md", "x"}});
    {
        // broken is declared outside the block and so outlives the scope. The free functions
        // answer from the substitute until the block ends.
        ScopedEmbeddedStore scope(broken);
        EXPECT_FALSE(embedded_is_valid_root());
        EXPECT_TRUE(embedded_is_file("agents/a/AGENT.md"));
    }
    EXPECT_TRUE(embedded_is_valid_root());
}

}  // namespace
}  // namespace quillmesh::core::base
