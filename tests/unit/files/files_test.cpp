// The workspace file backend: path rules, the tree walk, the listing, reading, search and
// writing of files.
#include "core/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/unicode_lower.h"
#include "failing_disk.h"
#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::files;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;
namespace fs = std::filesystem;
namespace base = quillmesh::core::base;

namespace {

// A browse root as the routes get it: the real path of a fresh directory.
struct Root {
    // Declared before path, whose initializer uses it. The browse root is a subdirectory, so a
    // test can put things beside it, such as t("outside"), that lie outside the root and still go
    // away with the temporary directory.
    TempDir t;
    // The temporary directory may itself be reached through a link; without canonical, comparisons
    // with the resolved paths the backend returns would fail.
    std::string path = fs::canonical(t.path()).string() + "/root";
    Root() { fs::create_directories(path); }
    // Plain joining without any cleaning, so "../outside/f" does lead out of the root, which a
    // test below makes use of.
    std::string operator()(const std::string& rel) const { return path + "/" + rel; }
    std::string write(const std::string& rel, const std::string& content) const {
        fs::create_directories(fs::path((*this)(rel)).parent_path());
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // when the path is returned.
        std::ofstream((*this)(rel), std::ios::binary) << content;
        return (*this)(rel);
    }
};

// "path:kind:depth" of each node.
std::vector<std::string> walked(const std::string& root, const std::string& dir,
                                std::int32_t limit) {
    std::vector<WorkspaceFileNode> nodes;
    walk_workspace_tree(root, dir, 0, limit, nodes);
    std::vector<std::string> out;
    for (const auto& n : nodes)
        out.push_back(n.path + ":" + n.kind + ":" + std::to_string(n.depth) +
                      (n.masked ? ":masked" : ""));
    return out;
}

using Strings = std::vector<std::string>;

// Blanks and slashes are stripped from both ends and a lone dot means the root, so "/./" gives an
// empty path. Inside the path nothing is rewritten: "./a" and "a//b" stay as they are. Two dots in
// a row are refused anywhere, even in "a..b", as are a percent sign and a NUL byte. The NUL case
// gives its length because a string built from the bare literal would end at the NUL.
TEST(FilePathRules, NormalizeRel) {
    struct Case {
        std::string in;
        std::string out;  // "!" : refused
    } cases[] = {
        {"", ""},         {" \t\n", ""},
        {"///", ""},      {".", ""},
        {"/./", ""},      {" /a/b/ ", "a/b"},
        {"./a", "./a"},   {"a//b", "a//b"},
        {"a\\b", "a\\b"}, {"../x", "!"},
        {"a/../b", "!"},  {"a..b", "!"},
        {"a%2e", "!"},    {std::string("a\0b", 3), "!"},
    };
    for (const auto& c : cases) {
        auto r = normalize_rel(c.in);
        if (c.out == "!") {
            EXPECT_EQ(r.ok() ? "<ok>" : r.message(), "invalid path") << c.in;
        } else {
            EXPECT_EQ(r.value_or("<refused>"), c.out) << c.in;
        }
    }
}

// The two lists match differently. Secret names ignore case, so .ENV and Server.KEY count, and an
// ending needs its dot: .keystore is secret, keystore is not. The skip list is compared exactly,
// so .GIT and Node_Modules are still shown, and so is "dist " with its trailing blank.
TEST(FilePathRules, SecretNamesAndSkipNames) {
    for (const char* name : {".ENV", ".env", ".env.local", "Server.KEY", "cert.p12", "id_ed25519",
                             "SECRETS.YML", ".pem", ".keystore", "credentials.json", "a.pfx"})
        EXPECT_TRUE(is_secret_file_name(name)) << name;
    for (const char* name : {"env", "id_rsa.pub", "secrets.txt", "keystore", ".envrc", "prod.env"})
        EXPECT_FALSE(is_secret_file_name(name)) << name;
    for (const char* name : {".git", "dist", "node_modules", ".v", "target", "__pycache__", ".venv",
                             "venv", ".turbo", "coverage"})
        EXPECT_TRUE(skip_tree_name(name)) << name;
    for (const char* name : {".GIT", "Node_Modules", ".github", "dist ", "coverage.txt"})
        EXPECT_FALSE(skip_tree_name(name)) << name;
}

// Reading and limiting are tested as one chain. Leading digits are enough, so "4abc" gives 4, but
// a leading blank is not skipped and " 4" falls back to 3. Zero, negative and unreadable values
// also give 3, and anything above 6 gives 6. Numbers too big for 32 bits keep their sign: the
// large positive one ends at 6, the negative one at 3.
TEST(FilePathRules, DepthReading) {
    struct Case {
        std::string text;
        std::int32_t limit;
    } cases[] = {
        {"0", 3},  {"", 3},     {"-2", 3},   {"abc", 3},         {" 4", 3},
        {"1", 1},  {"4abc", 4}, {"6", 6},    {"7", 6},           {"100", 6},
        {"+2", 2}, {"0x5", 5},  {"0b11", 3}, {"99999999999", 6}, {"-99999999999", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list_depth_limit(base::lenient_int(c.text)), c.limit) << "[" << c.text << "]";
}

TEST(FileRoots, WorkspaceAndProject) {
    Root r;
    quillmesh::testing::EnvGuard env;
    env.set("QUILLMESH_WORKSPACE", r.path);
    // An empty argument falls back to the environment variable set above.
    EXPECT_EQ(require_files_workspace("").value_or(""), r.path);
    EXPECT_EQ(require_files_workspace(r("missing")).message(), "workspace not found");
    fs::create_directories(r.t("checkout"));
    fs::create_directories(r("projects/plain"));
    // A project is a link below projects/, and its root is the real path of the target, which may
    // lie outside the workspace as this checkout does. A real directory such as plain is not taken
    // for a project.
    fs::create_directory_symlink(r.t("checkout"), r("projects/demo"));
    fs::create_symlink(r.t("gone"), r("projects/dangling"));
    EXPECT_EQ(resolve_project_files_root(r.path, " demo ").value_or(""),
              fs::canonical(r.t("checkout")).string());
    // These names are refused before any lookup. "a..b" and "..." below pass that check and fail
    // only because no such project exists.
    for (const char* name : {" ", ".", "..", "a/b", "a\\b", "a%b"})
        EXPECT_EQ(resolve_project_files_root(r.path, name).message(), "invalid project") << name;
    for (const char* name : {"plain", "dangling", "a..b", "..."})
        EXPECT_EQ(resolve_project_files_root(r.path, name).message(), "project not found") << name;
}

TEST(FileWalk, OrderSkipsAndMasks) {
    Root r;
    r.write("a.txt", "a");
    r.write("b/c.txt", "cc");
    fs::create_directories(r("A"));
    // Directories come before files, each group in byte order, so capital A sorts before b. The
    // children of a directory follow it directly, before its next sibling.
    EXPECT_EQ(walked(r.path, r.path, 3),
              (Strings{"A:dir:0", "b:dir:0", "b/c.txt:file:1", "a.txt:file:0"}));

    Root s;
    s.write("README.md", "");
    s.write("docs/x", "");
    s.write("a", "");
    s.write("node_modules/pkg/index.js", "");
    // A plain file with a skipped name is left out just as a directory would be.
    s.write("dist", "");
    s.write("Node_Modules/y", "");
    s.write(".github/workflows/ci.yml", "");
    s.write(".env", "");
    fs::create_directories(s(".env.d"));
    // Masking is for files only: this directory and .env.d carry secret-looking names and are
    // listed unmasked, while the file .env is masked but still listed.
    fs::create_directories(s("id_rsa"));
    EXPECT_EQ(walked(s.path, s.path, 3),
              (Strings{".env.d:dir:0", ".github:dir:0", ".github/workflows:dir:1",
                       ".github/workflows/ci.yml:file:2", "Node_Modules:dir:0",
                       "Node_Modules/y:file:1", "docs:dir:0", "docs/x:file:1", "id_rsa:dir:0",
                       ".env:file:0:masked", "README.md:file:0", "a:file:0"}));
    // Limit 0 keeps only the entries of the start directory: of the twelve nodes above, the four
    // at depth 1 or 2 fall away.
    EXPECT_EQ(walked(s.path, s.path, 0).size(), 8u);
    std::vector<WorkspaceFileNode> nodes;
    // A directory that does not exist adds no nodes and is not reported as an error.
    walk_workspace_tree(s.path, s("missing"), 0, 3, nodes);
    EXPECT_TRUE(nodes.empty());
}

TEST(FileWalk, StopsAtFiveHundredNodes) {
    Root r;
    // Starting at 1000 gives all names four digits, so byte order equals number order. Every
    // directory accounts for two nodes, itself and its file, so 500 nodes end after the 250th,
    // d1249. top.txt would come after all directories and is cut off.
    for (int i = 0; i < 260; ++i) {
        fs::create_directories(r("d" + std::to_string(1000 + i)));
        r.write("d" + std::to_string(1000 + i) + "/f", "");
    }
    r.write("top.txt", "");
    auto nodes = walked(r.path, r.path, 3);
    ASSERT_EQ(nodes.size(), 500u);
    EXPECT_EQ(nodes.back(), "d1249/f:file:1");
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), "top.txt:file:0"), 0);

    // The limit counts what the vector already holds and not what one call adds, so a walk into a
    // full vector adds nothing.
    std::vector<WorkspaceFileNode> full(500);
    walk_workspace_tree(r.path, r.path, 0, 3, full);
    EXPECT_EQ(full.size(), 500u);
}

TEST(FileWalk, LinksInsideOutsideAndBackToTheRoot) {
    Root r;
    r.write("real/x.txt", "x");
    fs::create_directories(r.t("outside"));
    fs::create_directory_symlink(r("real"), r("inner"));
    fs::create_directory_symlink(r.t("outside"), r("out"));
    fs::create_symlink(r("missing"), r("dangling"));
    // A link to a directory inside the root is walked under its own name, one that leads outside
    // is left out, and one without a target is listed as a file.
    EXPECT_EQ(walked(r.path, r.path, 3), (Strings{"inner:dir:0", "inner/x.txt:file:1", "real:dir:0",
                                                  "real/x.txt:file:1", "dangling:file:0"}));

    Root loop;
    loop.write("f", "");
    // A link back to the root counts as inside, so only the depth limit ends the walk. Each level
    // gives one directory and one file: limit 2 gives 2 * 3 = 6 nodes, limit 6 gives 2 * 7 = 14.
    fs::create_directory_symlink(loop.path, loop("up"));
    EXPECT_EQ(walked(loop.path, loop.path, 2),
              (Strings{"up:dir:0", "up/up:dir:1", "up/up/up:dir:2", "up/up/f:file:2", "up/f:file:1",
                       "f:file:0"}));
    EXPECT_EQ(walked(loop.path, loop.path, 6).size(), 14u);

    auto listed = list_files_from_root(r.path, "inner", 1);
    ASSERT_TRUE(listed.ok()) << listed.message();
    // The root reported is the resolved directory and not the path asked for: inner becomes real,
    // and up/up ends at the root itself, written as a dot.
    EXPECT_EQ(listed->root, "real");
    EXPECT_EQ(list_files_from_root(loop.path, "up/up", 0)->root, ".");
    EXPECT_EQ(list_files_from_root(r.path, "out", 0).message(), "path outside workspace");
    EXPECT_EQ(list_files_from_root(r.path, "real/x.txt", 0).message(), "not a directory");
}

TEST(FileWalk, SizesAndTheJsonForm) {
    Root r;
    r.write("a \"q\".txt", std::string(5, 'x'));
    // A lone slash is reduced to the empty path, meaning the root, which is reported as a dot.
    auto listed = list_files_from_root(r.path, "/", 0);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(to_json(*listed),
              "{\"ok\":true,\"root\":\".\",\"nodes\":[{\"name\":\"a \\\"q\\\".txt\",\"path\":"
              "\"a \\\"q\\\".txt\",\"kind\":\"file\",\"size\":5,\"depth\":0,\"masked\":false}]}");
}

TEST(FileRead, MarksAndCuts) {
    Root r;
    // A NUL marks a file as binary only within its first 8192 bytes. Index 8191 is the last one
    // looked at, so b1 is binary and b2, with its NUL one byte later, is returned as text.
    std::string at8191(9000, 'a'), at8192(9000, 'a');
    at8191[8191] = '\0';
    at8192[8192] = '\0';
    r.write("b1", at8191);
    r.write("b2", at8192);
    r.write("whole", std::string(content_cap, 'w'));
    // One byte short of the cap, so the three-byte character straddles it. The file is content_cap
    // + 3 bytes long, and the cut goes by bytes: just the first byte of the character, E2, is
    // kept.
    std::string cut(content_cap - 1, 'c');
    cut += "\xE2\x82\xAC!";  // a three-byte character at 262143
    r.write("cut", cut);
    r.write(".env", "SECRET=1");
    r.write("empty", "");
    r.write("docs/readme.md", "hi");
    // Masking goes by the file a link leads to and not by the link's name: notes.txt leads to .env
    // and is masked, while id_rsa leads to a plain readme and is shown. Path and name in the
    // answer are those of the target as well.
    fs::create_symlink(r(".env"), r("notes.txt"));
    fs::create_symlink(r("docs/readme.md"), r("id_rsa"));

    auto b1 = read_file_from_root(r.path, "b1");
    EXPECT_TRUE(b1->binary);
    EXPECT_EQ(b1->content, "");
    // The full size is reported even though a binary file gives no content; a masked one does the
    // same below, with size 8 for SECRET=1.
    EXPECT_EQ(b1->size, 9000);
    auto b2 = read_file_from_root(r.path, "b2");
    EXPECT_FALSE(b2->binary);
    EXPECT_EQ(b2->content, at8192);
    EXPECT_NE(to_json(*b2).find("a\\u0000a"), std::string::npos);
    auto whole = read_file_from_root(r.path, "whole");
    // A file of exactly content_cap bytes is still whole; truncation starts one byte later.
    EXPECT_FALSE(whole->truncated);
    EXPECT_EQ(whole->content.size(), content_cap);
    auto c = read_file_from_root(r.path, "cut");
    EXPECT_TRUE(c->truncated);
    EXPECT_EQ(c->size, static_cast<std::int32_t>(content_cap + 3));
    EXPECT_EQ(c->content, cut.substr(0, content_cap));
    EXPECT_EQ(c->content.back(), '\xE2');
    auto masked = read_file_from_root(r.path, "notes.txt");
    EXPECT_EQ(to_json(*masked),
              "{\"ok\":true,\"path\":\".env\",\"name\":\".env\",\"content\":\"\",\"size\":8,"
              "\"binary\":false,\"truncated\":false,\"masked\":true}");
    auto shown = read_file_from_root(r.path, "id_rsa");
    EXPECT_EQ(shown->path, "docs/readme.md");
    EXPECT_EQ(shown->name, "readme.md");
    EXPECT_EQ(shown->content, "hi");
    EXPECT_EQ(to_json(*read_file_from_root(r.path, "empty")),
              "{\"ok\":true,\"path\":\"empty\",\"name\":\"empty\",\"content\":\"\",\"size\":0,"
              "\"binary\":false,\"truncated\":false,\"masked\":false}");
    // This path reduces to the root, which is a valid directory to list but not a file to read.
    EXPECT_EQ(read_file_from_root(r.path, "./").message(), "invalid path");
    EXPECT_EQ(read_file_from_root(r.path, "docs/").message(), "is a directory");
}

// The hits of a search, as "path:line:snippet".
Strings hits_of(const std::string& root, const std::string& query) {
    auto r = search_files_from_root(root, query);
    // A failed search becomes a single "error:" entry, so a test can compare hits and failures
    // alike, and the result is not used after a failure.
    if (!r) return {"error:" + r.message()};
    Strings out;
    for (const auto& h : r->hits)
        out.push_back(h.path + ":" + std::to_string(h.line) + ":" + h.snippet);
    return out;
}

TEST(FileSearch, NamesLinesAndMarks) {
    Root r;
    r.write("ends.txt", "one\r\ntwo\rthree\nfour find\n");
    r.write("docs/find-me.md", "find find\nfind\n");
    r.write("finder/inner.txt", "find\n");
    r.write("sub/inner.txt", "nothing\n  \tFIND this  \n");
    // A secret file is left out of the search, and so is bin.dat with its early NUL. In late.dat
    // the NUL sits at index 8192, just past the bytes checked, so it is searched.
    r.write(".env", "find");
    r.write("bin.dat", std::string("find\0", 5));
    r.write("late.dat", std::string(8192, 'x') + std::string("\0\nfind late", 11));
    r.write("wide.txt",
            " " + std::string(170, 'y') + "find\n" + std::string(159, 'z') + "\xC3\x84" + "FIND");
    r.write("umlaut.txt", "\xC3\xA4rger\n");
    EXPECT_EQ(hits_of(r.path, "  FiNd "),
              (Strings{"docs/find-me.md:0:find-me.md", "finder/inner.txt:0:inner.txt",
                       "sub/inner.txt:2:FIND this", "ends.txt:4:four find", "late.dat:2:find late",
                       "wide.txt:1:" + std::string(160, 'y'),
                       "wide.txt:2:" + std::string(159, 'z') + "\xC3"}));
    // The query is returned trimmed but in its own case; lower-casing is only for the comparison.
    EXPECT_EQ(search_files_from_root(r.path, "  FiNd ")->query, "FiNd");
    // Case is ignored beyond ASCII too, and the snippet keeps the spelling of the file.
    EXPECT_EQ(hits_of(r.path, "\xC3\x84rg"), (Strings{"umlaut.txt:1:\xC3\xA4rger"}));
    EXPECT_EQ(hits_of(r.path, "three"), (Strings{"ends.txt:3:three"}));
    EXPECT_EQ(hits_of(r.path, " \t"), (Strings{"error:query is required"}));
    EXPECT_EQ(hits_of(r.path, "absent"), Strings{});
}

TEST(FileSearch, StopsAtFiftyHits) {
    Root r;
    std::string many;
    for (int i = 0; i < 80; ++i) many += "hit\n";
    r.write("a.txt", many);
    r.write("b.txt", "hit\n");
    auto hits = hits_of(r.path, "hit");
    ASSERT_EQ(hits.size(), 50u);
    // The limit takes effect within a file: the first 50 of the 80 matching lines are kept, and
    // b.txt is not reached.
    EXPECT_EQ(hits.back(), "a.txt:50:hit");
}

// The search reads in pieces; its hits must be those of the whole text split into lines.
TEST(FileSearch, PiecesGiveTheHitsOfTheWholeText) {
    // A fixed seed repeats the same texts on every run with the same standard library, so a
    // failing round can be run again.
    std::mt19937 rng(46);
    const char* parts[] = {"ab", "Ab", "c",    "\xC3\x84", "\xC3\xA4", " ", "\t",
                           "\n", "\r", "\r\n", "abc",      "ABC",      "x"};
    for (int round = 0; round < 6; ++round) {
        Root r;
        std::string text;
        std::uniform_int_distribution<size_t> pick(0, std::size(parts) - 1);
        // Long lines now and then, across the reader's 64 KiB pieces.
        while (text.size() < 200000) {
            const char* part = parts[pick(rng)];
            // 70000 bytes are more than one 64 KiB piece, so such a line must cross a piece
            // boundary. At most three of these runs fit before the text reaches its 200000 bytes.
            if ((rng() % 4000) == 0) text += std::string(70000, 'q');
            // Turns seven of eight line breaks into an x, which makes the lines longer and lets
            // more matches lie far from a line start.
            if ((*part == '\n' || *part == '\r') && rng() % 8 != 0) part = "x";
            text += part;
        }
        r.write("t.txt", text);
        // The queries cover case folding of a two-byte character, a trailing blank that is trimmed
        // away, and a tab inside the match. No part starts with b, so "qqqb" can only match
        // partly, up to the end of a long run, and must give no hits.
        for (const std::string query : {"abc\xC3\xA4", "c\xC3\x84 ", "qqqb", "b\tA"}) {
            const std::string needle = base::simple_lower(base::trim(query));
            Strings want;
            const auto lines = base::split_lines(text);
            for (size_t i = 0; i < lines.size() && want.size() < 50; ++i)
                if (base::simple_lower(std::string(lines[i])).find(needle) != std::string::npos)
                    want.push_back("t.txt:" + std::to_string(i + 1) + ":" +
                                   base::trim(lines[i]).substr(0, 160));
            EXPECT_EQ(hits_of(r.path, query), want) << "round " << round << " query " << query;
        }
    }
}

TEST(FileWrite, CreatesReplacesAndRefuses) {
    Root r;
    auto root = base::Dir::open_root(r.path);
    ASSERT_TRUE(root);
    // Returns the path the write reports, or "!" and the message, so both outcomes are compared as
    // strings.
    auto w = [&](const std::string& path, const std::string& content) {
        auto out = write_file_in_root(*root, path, content);
        return out ? out->path : "!" + out.message();
    };
    EXPECT_EQ(w("/docs/a.md/", "a"), "docs/a.md");
    EXPECT_EQ(read_file(r("docs/a.md")), "a");
    EXPECT_EQ(w("docs/new/deeper/b.md", ""), "docs/new/deeper/b.md");
    EXPECT_EQ(read_file(r("docs/new/deeper/b.md")), "");
    EXPECT_EQ(w("big", std::string(content_cap, 'x')), "big");
    // The path is bad as well, so this also fixes the order of the checks: size comes before path.
    EXPECT_EQ(w("../big", std::string(content_cap + 1, 'x')), "!content too large");
    EXPECT_EQ(w("nul", std::string("a\0", 2)), "!binary content not allowed");
    EXPECT_EQ(w(" ", "x"), "!invalid path");
    EXPECT_EQ(w("docs", "x"), "!is a directory");
    // The check for secrets depends on the file name: similar text is refused in .env.prod and
    // written to notes in the next line.
    EXPECT_EQ(w(".env.prod", "x ghp_123"), "!secret in content");
    EXPECT_EQ(w("notes", "x ghp_123 AKIA"), "notes");

    // Writing through a link changes its target and leaves the link in place, and the path
    // returned is the target's.
    fs::create_symlink("docs/a.md", r("link.md"));
    EXPECT_EQ(w("link.md", "through"), "docs/a.md");
    EXPECT_TRUE(fs::is_symlink(r("link.md")));
    EXPECT_EQ(read_file(r("docs/a.md")), "through");
    // An absolute link that points inside is followed as a relative one is.
    fs::create_symlink(r("docs/a.md"), r("abs-link.md"));
    EXPECT_EQ(w("abs-link.md", "absolute"), "docs/a.md");
    EXPECT_TRUE(fs::is_symlink(r("abs-link.md")));
    EXPECT_EQ(read_file(r("docs/a.md")), "absolute");

    fs::create_directories(r.t("outside"));
    // Joined without cleaning, this path leaves the root and puts the file beside it.
    r.write("../outside/f", "keep");
    fs::create_directory_symlink(r.t("outside"), r("out"));
    fs::create_symlink(r.t("outside/f"), r("out-file"));
    EXPECT_EQ(w("out/a/b/c.md", "x"), "!path outside workspace");
    EXPECT_EQ(w("out-file", "x"), "!path outside workspace");
    // The refusal must come before any missing parent is created, or an empty folder a would be
    // left outside the root.
    EXPECT_FALSE(fs::exists(r.t("outside/a")));
    EXPECT_EQ(read_file(r.t("outside/f")), "keep");

    // A folder swapped for a link leading out after the root was opened is refused too: the
    // handle resolves each write below the root in the kernel.
    fs::create_directories(r("swap"));
    fs::rename(r("swap"), r("swap-was"));
    fs::create_directory_symlink(r.t("outside"), r("swap"));
    EXPECT_EQ(w("swap/g.md", "x"), "!path outside workspace");
    EXPECT_FALSE(fs::exists(r.t("outside/g.md")));
    // A folder link that stays inside is followed.
    fs::create_directory_symlink("docs", r("docs-link"));
    // The returned path keeps the name of the folder link for this new file, unlike the file links
    // above, where the target's path came back.
    EXPECT_EQ(w("docs-link/c.md", "in"), "docs-link/c.md");
    EXPECT_EQ(read_file(r("docs/c.md")), "in");
}

TEST(FileWrite, AFailedReplaceKeepsTheOldContentAndLeavesNoTemporaryFile) {
    Root r;
    r.write("docs/a.md", "old");
    // The two failures strike at different stages: one while the new content is being written, the
    // other when it should take the old file's place. Both must leave the old text and no
    // leftovers.
    for (auto op : {FailingDisk::Op::write, FailingDisk::Op::rename}) {
        FailingDisk disk(op, 1);
        base::Dir::Options options;
        // Only a pointer is handed over, so the disk has to outlive the root; declared first, it
        // is destroyed last.
        options.disk = &disk;
        auto root = base::Dir::open_root(r.path, options);
        ASSERT_TRUE(root);
        auto out = write_file_in_root(*root, "docs/a.md", "new");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.message().rfind("write failed: ", 0), 0u) << out.message();
        EXPECT_EQ(read_file(r("docs/a.md")), "old");
        // Counts the entries of the folder. One means that only a.md is there, so a temporary file
        // under any name would be noticed.
        EXPECT_EQ(std::distance(fs::directory_iterator(r("docs")), fs::directory_iterator()), 1);
    }
}

}  // namespace
