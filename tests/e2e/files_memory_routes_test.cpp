// The file browser and the memory routes against a real server: golden bodies checked against
// the API document, the refusals, links planted in the way, a FIFO, the git author and the
// memory.changed events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "git_repo.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Percent-encodes a path for use as a query value. Letters, digits and the four characters "/",
// "-", "_" and "." pass through, and every other byte becomes a percent sign and two hex digits,
// so a space (0x20) turns into "%20".
std::string url_encoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: as a signed char, a byte from 0x80 up could be negative, which
    // isalnum does not accept and which would make the shift below give a negative index.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high four bits pick the first digit and the low four the second: 0xC3 gives
            // hex[12] and hex[3], so "C3".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A server whose working directory lies outside the fixture workspace, which every request
// names through its "workspace" parameter.
struct Api {
    ServerProcess s;
    std::string ws;

    explicit Api(ServerProcess::Options options = {}) : s(std::move(options)) {
        // The workspace lies in the server's own temporary tree, so the server member has to be
        // constructed before this path can be formed.
        ws = s.t("tmp/ws");
        make_dirs(ws);
    }
    // Puts a file straight on disk, past the server, creating its folders first. The stream is a
    // temporary that closes at the end of its statement, so the content is there before the next
    // request goes out. Binary mode keeps the bytes as given, NUL included.
    std::string write(const std::string& rel, const std::string& content) const {
        const std::string path = ws + "/" + rel;
        make_dirs(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Only the workspace is encoded here. The query is appended exactly as the test wrote it, so a
    // case that needs a space or a percent sign must spell it "%20" or "%25" itself.
    std::string target(const std::string& route, const std::string& query = "") const {
        return s.base() + route + "?workspace=" + url_encoded(ws) + (query.empty() ? "" : "&") +
               query;
    }
    HttpReply get(const std::string& route, const std::string& query = "") const {
        return http_call("GET", target(route, query));
    }
    // The workspace goes into the query for requests with a body as well. A body may still carry a
    // "workspace" member of its own, as some of the refusals do.
    HttpReply send(const std::string& method, const std::string& route,
                   const std::string& body) const {
        return http_call(method, target(route), {"Content-Type: application/json"}, body);
    }
    // The events after "backend.ready", once `count` of them have come or the deadline passed.
    std::vector<std::string> events(size_t count) const {
        // The stream is opened after the requests whose events are wanted, so the result depends
        // on the server sending past events to a late subscriber.
        EventStream stream(s.port, "/api/v1/events");
        // The comparison is strict because "backend.ready" takes one place: waiting for 4 events
        // means waiting for 5 messages.
        stream.read_until([&](const std::string&) { return stream.messages().size() > count; },
                          10s);
        auto all = stream.messages();
        // When nothing arrived there is no first message to skip, and stepping past the start of
        // an empty vector would be undefined. Too few events at the deadline give a shorter list,
        // which then fails the caller's comparison.
        return std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end());
    }
};

// The checker returns a list of problems, so comparing it with an empty list makes a failure print
// each mismatch along with the body.
void expect_schema(const HttpReply& r, const std::string& schema) {
    EXPECT_EQ(check_against_schema(r.body, schema), std::vector<std::string>{}) << r.body;
}

// A request that is refused, and how.
struct Refusal {
    // The third text is sent as the query of a GET and as the body of any other method;
    // expect_refusals makes that choice.
    std::string method, route, query_or_body;
    int status;
    std::string error;
};

// Taking the array by reference lets the compiler deduce N, so a table can grow without a count to
// keep in step.
template <size_t N>
void expect_refusals(const Api& api, const Refusal (&cases)[N]) {
    for (const auto& c : cases) {
        // The trace names the failing row. It is cut at 80 characters because some bodies run to
        // hundreds of thousands of bytes. The checks below do not stop the loop, so one wrong row
        // does not hide the rest.
        SCOPED_TRACE(c.method + " " + c.route + " " + c.query_or_body.substr(0, 80));
        auto r = c.method == "GET" ? api.get(c.route, c.query_or_body)
                                   : api.send(c.method, c.route, c.query_or_body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, api_error(c.error));
    }
}

TEST(FileRoutes, WriteThenReadSearchAndListAnswerTheirBodies) {
    Api api;
    make_dirs(api.ws + "/A");
    api.write("b/c.txt", "c\n");
    api.write("a.txt", "a\n");
    api.write("AGENTS.md", "# Agents\n");

    // The docs folder does not exist yet: the write has to create it. The later requests in this
    // test read, find and list this same file.
    auto put = api.send("PUT", "/api/v1/files/content",
                        "{\"path\":\"docs/a.md\",\"content\":\"hello\\n\"}");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.headers["content-type"], "application/json");
    EXPECT_EQ(put.body, "{\"ok\":true,\"message\":\"updated docs/a.md\",\"path\":\"docs/a.md\"}");
    expect_schema(put, "WorkspaceFileWriteResponse");
    EXPECT_EQ(read_file(api.ws + "/docs/a.md"), "hello\n");

    auto content = api.get("/api/v1/files/content", "path=docs/a.md");
    EXPECT_EQ(content.status, 200);
    EXPECT_EQ(content.body,
              "{\"ok\":true,\"path\":\"docs/a.md\",\"name\":\"a.md\",\"content\":\"hello\\n\","
              "\"size\":6,\"binary\":false,\"truncated\":false,\"masked\":false}");
    expect_schema(content, "WorkspaceFileReadResponse");

    // The upper-case query finds the lower-case text, so the search ignores case, while the answer
    // repeats the query as it was typed. The snippet is the line without its newline.
    auto hits = api.get("/api/v1/files/hits", "q=HELLO");
    EXPECT_EQ(hits.status, 200);
    EXPECT_EQ(hits.body,
              "{\"ok\":true,\"query\":\"HELLO\",\"hits\":[{\"path\":\"docs/a.md\",\"line\":1,"
              "\"snippet\":\"hello\"}]}");
    expect_schema(hits, "WorkspaceFileSearchResponse");

    auto list = api.get("/api/v1/files");
    EXPECT_EQ(list.status, 200);
    // Builds one listed node in the exact member order of the answer. Masked is fixed at false
    // because none of the files here is a masked one.
    auto node = [](const char* name, const char* path, const char* kind, int size, int depth) {
        return std::string("{\"name\":\"") + name + "\",\"path\":\"" + path + "\",\"kind\":\"" +
               kind + "\",\"size\":" + std::to_string(size) +
               ",\"depth\":" + std::to_string(depth) + ",\"masked\":false}";
    };
    // The walk goes depth first, each folder followed by its content, with folders ahead of files
    // at every level. Names sort by byte value: "AGENTS.md" comes before "a.txt", which an order
    // ignoring case would reverse, since "." sorts before "g".
    EXPECT_EQ(list.body, "{\"ok\":true,\"root\":\".\",\"nodes\":[" + node("A", "A", "dir", 0, 0) +
                             "," + node("b", "b", "dir", 0, 0) + "," +
                             node("c.txt", "b/c.txt", "file", 2, 1) + "," +
                             node("docs", "docs", "dir", 0, 0) + "," +
                             node("a.md", "docs/a.md", "file", 6, 1) + "," +
                             node("AGENTS.md", "AGENTS.md", "file", 9, 0) + "," +
                             node("a.txt", "a.txt", "file", 2, 0) + "]}");
    expect_schema(list, "WorkspaceFileListResponse");
    // Slashes around the path are dropped, and a depth with letters after its digits is not
    // refused. Depth counts from the folder listed, so c.txt is at 0 here and at 1 in the full
    // listing, while its path stays relative to the workspace.
    auto sub = api.get("/api/v1/files", "path=/b/&depth=4abc");
    EXPECT_EQ(sub.body, "{\"ok\":true,\"root\":\"b\",\"nodes\":[" +
                            node("c.txt", "b/c.txt", "file", 2, 0) + "]}");
}

TEST(FileRoutes, RefusalsAnswerTheirStatusAndText) {
    Api api;
    api.write("a.txt", "a\n");
    api.write(".env", "TOKEN=1\n");
    // Adding the character '\0' appends a real NUL byte, which a string literal would have lost.
    // The file is therefore 101 bytes long, with the NUL last.
    api.write("bin.dat", std::string(100, 'x') + '\0');
    make_dirs(api.ws + "/docs");
    make_dirs(api.s.t("outside"));
    fs::create_directory_symlink(api.s.t("outside"), api.ws + "/out");
    // A link can be made before its target exists; the file it points to is written on the next
    // line.
    fs::create_symlink(api.s.t("outside") + "/f.txt", api.ws + "/out-file");
    std::ofstream(api.s.t("outside") + "/f.txt") << "x";

    // Several rows hold more than one fault and so pin the order of the checks. The path "../x"
    // with 262145 bytes of content, one more than 256 KiB, is refused for its size and not for its
    // path. In the queries "%25" arrives as a percent sign, and "%20%09" as a space and a tab,
    // which count as no query at all.
    const Refusal cases[] = {
        {"GET", "/api/v1/files/content", "", 400, "invalid path"},
        {"GET", "/api/v1/files/content", "path=/", 400, "invalid path"},
        {"GET", "/api/v1/files/content", "path=a/../a.txt", 400, "invalid path"},
        {"GET", "/api/v1/files/content", "path=a%25b", 400, "invalid path"},
        {"GET", "/api/v1/files/content", "path=docs", 400, "is a directory"},
        // A link leading out is refused before anything is said of what it leads to.
        {"GET", "/api/v1/files/content", "path=out", 403, "path outside workspace"},
        {"GET", "/api/v1/files/content", "path=out-file", 403, "path outside workspace"},
        {"GET", "/api/v1/files/content", "path=missing.txt", 404, "file not found"},
        {"GET", "/api/v1/files/content", "path=a.txt&project=demo", 404, "project not found"},
        {"GET", "/api/v1/files/content", "project=..", 400, "invalid project"},
        {"GET", "/api/v1/files", "path=a.txt", 400, "not a directory"},
        {"GET", "/api/v1/files", "path=missing", 400, "not a directory"},
        {"GET", "/api/v1/files", "path=out", 403, "path outside workspace"},
        {"GET", "/api/v1/files/hits", "q=%20%09", 400, "query is required"},
        {"PUT", "/api/v1/files/content", "[]", 400, "request body must be a JSON object"},
        {"PUT", "/api/v1/files/content", "{", 400, "invalid JSON body"},
        // A member is named by its key as written: one spelt with an escape is no member.
        {"PUT", "/api/v1/files/content", "{\"p\\u0061th\":\"a.txt\",\"content\":\"x\"}", 400,
         "unknown member: p\\\\u0061th"},
        {"PUT", "/api/v1/files/content", "{\"content\":\"x\"}", 400, "path is required"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"a.txt\"}", 400, "content is required"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"\",\"content\":\"x\"}", 400, "invalid path"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"   \",\"content\":\"x\"}", 400,
         "invalid path"},
        {"PUT", "/api/v1/files/content",
         "{\"path\":\"../x\",\"content\":\"" + std::string(262145, 'x') + "\"}", 400,
         "content too large"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"a.txt\",\"content\":\"a\\u0000\"}", 400,
         "binary content not allowed"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"a..b\",\"content\":\"x\"}", 400,
         "invalid path"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"docs\",\"content\":\"x\"}", 400,
         "is a directory"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"out/new/deeper/x.md\",\"content\":\"x\"}",
         403, "path outside workspace"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"out-file\",\"content\":\"x\"}", 403,
         "path outside workspace"},
        {"PUT", "/api/v1/files/content", "{\"path\":\".env\",\"content\":\"K=AKIAXYZ\"}", 400,
         "secret in content"},
        {"PUT", "/api/v1/files/content", "{\"path\":\"x.pem\",\"content\":\"ghp_abc\"}", 400,
         "secret in content"},
        {"PUT", "/api/v1/files/content",
         "{\"path\":\"a.txt\",\"content\":\"\",\"workspace\":\"/no/such\"}", 404,
         "workspace not found: /no/such"},
    };
    expect_refusals(api, cases);
    // A write creates missing folders, so the row for "out/new/deeper/x.md" could have left some
    // behind. Their absence shows that the link was judged before anything was made.
    EXPECT_FALSE(path_exists(api.s.t("outside") + "/new"));
    EXPECT_EQ(read_file(api.ws + "/.env"), "TOKEN=1\n");

    // Marks, not refusals.
    auto masked = api.get("/api/v1/files/content", "path=.env");
    // A masked file still reports its true size, the 8 bytes of "TOKEN=1\n", but its content is
    // withheld.
    EXPECT_EQ(masked.body,
              "{\"ok\":true,\"path\":\".env\",\"name\":\".env\",\"content\":\"\",\"size\":8,"
              "\"binary\":false,\"truncated\":false,\"masked\":true}");
    auto binary = api.get("/api/v1/files/content", "path=bin.dat");
    // The single NUL at the very end is enough to make the file binary, and the text before it is
    // not sent either.
    EXPECT_NE(binary.body.find("\"content\":\"\",\"size\":101,\"binary\":true"), std::string::npos)
        << binary.body;
    // The same secret markers are fine in an ordinary file.
    auto notes = api.send("PUT", "/api/v1/files/content",
                          "{\"path\":\"notes.md\",\"content\":\"K=AKIAXYZ\"}");
    // The content is the one refused for .env in the table, so the file's name decides whether the
    // markers matter.
    EXPECT_EQ(notes.status, 200);
}

TEST(FileRoutes, WriteLeavesALinkAtTheTemporaryNameAlone) {
    Api api;
    api.write("docs/b.md", "old\n");
    const std::string away = api.s.t("away.txt");
    // The link dangles on purpose. A writer that opened "b.md.tmp" as its temporary file would
    // follow it and create away.txt outside the workspace.
    fs::create_symlink(away, api.ws + "/docs/b.md.tmp");
    auto r =
        api.send("PUT", "/api/v1/files/content", "{\"path\":\"docs/b.md\",\"content\":\"new\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(read_file(api.ws + "/docs/b.md"), "new");
    // is_symlink looks at the link itself, whereas exists, on the next line, asks whether anything
    // was created at its target. Both are needed to show that the link was neither replaced nor
    // written through.
    EXPECT_TRUE(fs::is_symlink(api.ws + "/docs/b.md.tmp"));
    EXPECT_FALSE(fs::exists(away));
    // Nothing of ours is left beside the file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(api.ws + "/docs"))
        names.push_back(e.path().filename().string());
    // A directory is iterated in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b.md", "b.md.tmp"}));
}

TEST(FileRoutes, AFifoLeavesContentAndSearchPrompt) {
    Api api;
    api.write("notes.txt", "find me\n");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A route that opened it like a plain file would hang. Without the pipe the test would prove
    // nothing, hence the ASSERT.
    ASSERT_EQ(::mkfifo((api.ws + "/pipe").c_str(), 0600), 0);
    auto content = api.get("/api/v1/files/content", "path=pipe");
    EXPECT_EQ(content.status, 404);
    EXPECT_EQ(content.body, api_error("file not found"));
    // The search has to get past the pipe in the same folder and still return the match from the
    // ordinary file.
    auto hits = api.get("/api/v1/files/hits", "q=find");
    EXPECT_EQ(hits.status, 200);
    EXPECT_EQ(hits.body,
              "{\"ok\":true,\"query\":\"find\",\"hits\":[{\"path\":\"notes.txt\",\"line\":1,"
              "\"snippet\":\"find me\"}]}");
}

TEST(FileRoutes, AProjectIsBrowsedInItsOwnCheckout) {
    Api api;
    // The checkout sits beside the workspace and not inside it. It is reached through the link
    // under projects/, which is allowed when the request names the project.
    const std::string checkout = api.s.t("tmp/checkout");
    make_dirs(checkout + "/src");
    std::ofstream(checkout + "/src/main.c") << "int main;\n";
    make_dirs(api.ws + "/projects");
    fs::create_directory_symlink(checkout, api.ws + "/projects/demo");
    // The spaces around the project's name are trimmed. Paths in the answer are relative to the
    // checkout, without "projects/demo" in front, and the size 10 is "int main;" plus its newline.
    auto list = api.get("/api/v1/files", "project=%20demo%20&path=src");
    EXPECT_EQ(list.body,
              "{\"ok\":true,\"root\":\"src\",\"nodes\":[{\"name\":\"main.c\",\"path\":"
              "\"src/main.c\",\"kind\":\"file\",\"size\":10,\"depth\":0,\"masked\":false}]}");
    auto read = api.get("/api/v1/files/content", "project=demo&path=src/main.c");
    EXPECT_NE(read.body.find("\"content\":\"int main;\\n\""), std::string::npos) << read.body;
    // The semicolon belongs to the search text: the server must not take it for a separator
    // between parameters.
    auto hits = api.get("/api/v1/files/hits", "project=demo&q=MAIN;");
    EXPECT_EQ(hits.body,
              "{\"ok\":true,\"query\":\"MAIN;\",\"hits\":[{\"path\":\"src/main.c\",\"line\":1,"
              "\"snippet\":\"int main;\"}]}");
    // An empty project browses the workspace, whose walk leaves out the link that leads out.
    auto workspace = api.get("/api/v1/files", "project=&depth=1");
    // The projects folder itself is listed, but not the demo link inside it, although a depth of 1
    // would reach that far.
    EXPECT_EQ(workspace.body,
              "{\"ok\":true,\"root\":\".\",\"nodes\":[{\"name\":\"projects\",\"path\":"
              "\"projects\",\"kind\":\"dir\",\"size\":0,\"depth\":0,\"masked\":false}]}");
}

// "type|subject|ref|message" of each event.
std::vector<std::string> summary(const std::vector<std::string>& messages) {
    // Picks the first string member with the given key. A member that is not there gives
    // "<absent>", which keeps it apart from one that is present and empty.
    auto field = [](const std::string& m, const std::string& key) {
        std::smatch found;
        // The value is a run of plain characters or of a backslash with the character after it, so
        // an escaped quote does not end it early. Escapes are returned as they stand: "a\"b" comes
        // back with its backslash.
        std::regex re("\"" + key + "\":\"((?:[^\"\\\\]|\\\\.)*)\"");
        return std::regex_search(m, found, re) ? found[1].str() : "<absent>";
    };
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(field(m, "type") + "|" + field(m, "subject") + "|" + field(m, "ref") + "|" +
                      field(m, "message"));
    return out;
}

TEST(MemoryRoutes, AddListSearchReadEditAndArchive) {
    Api api;
    // The steps of this test build on each other: every request works on the files the previous
    // one left, and the list of events at the end depends on their order.
    make_git_repo(api.ws, api.s.env);
    const std::string body = "{\"entry_type\":\"todo\",\"content\":\"Ship the Release\"}";
    auto add = api.send("POST", "/api/v1/memory/file", body);
    EXPECT_EQ(add.status, 200);
    EXPECT_EQ(add.body,
              "{\"ok\":true,\"message\":\"Added todo to knowledge/todos/pending.md\","
              "\"path\":\"knowledge/todos/pending.md\"}");
    expect_schema(add, "MemoryWriteResponse");
    // The add only writes the file. It has to be committed before git can name an author for it,
    // which the read further down expects.
    GitRepo{api.ws, api.s.env}.commit("todos");

    auto list = api.get("/api/v1/memory");
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"id\":\"knowledge/todos/pending.md\",\"kind\":\"todo\""),
              std::string::npos)
        << list.body;
    // The list gives an empty author even though the entry is committed by now; the read of the
    // single file is what names one.
    EXPECT_NE(list.body.find("\"author\":\"\""), std::string::npos);
    expect_schema(list, "MemoryListResponse");

    auto hits = api.get("/api/v1/memory/hits", "q=%20release%20");
    EXPECT_EQ(hits.status, 200);
    // regex_match must cover the whole body, so there is exactly one hit. The line number and the
    // text around the entry stay open, since they depend on how the add lays out its file. The
    // query comes back trimmed, and matches despite the capital in "Release".
    EXPECT_TRUE(std::regex_match(
        hits.body, std::regex("\\{\"ok\":true,\"query\":\"release\",\"hits\":\\[\\{\"path\":"
                              "\"knowledge/todos/pending.md\",\"line\":[0-9]+,\"snippet\":\"[^\"]*"
                              "Ship the Release[^\"]*\",\"kind\":\"todo\"\\}\\]\\}")))
        << hits.body;
    expect_schema(hits, "MemorySearchResponse");

    auto read = api.get("/api/v1/memory/file", "path=knowledge/todos/pending.md");
    EXPECT_EQ(read.status, 200);
    EXPECT_NE(read.body.find("\"author\":\"Quillmesh Test\""), std::string::npos) << read.body;
    EXPECT_NE(read.body.find("Ship the Release"), std::string::npos);
    expect_schema(read, "MemoryReadResponse");

    // The leading space and slash are removed to find the file, and the reply shows the tidied
    // path. The event published for this edit keeps the path as it was sent, as the list at the
    // end shows.
    auto edit = api.send("PUT", "/api/v1/memory/file",
                         "{\"path\":\" /knowledge/todos/pending.md\",\"content\":\"# Todos\\n\"}");
    EXPECT_EQ(edit.body,
              "{\"ok\":true,\"message\":\"updated knowledge/todos/pending.md\","
              "\"path\":\"knowledge/todos/pending.md\"}");
    EXPECT_EQ(read_file(api.ws + "/knowledge/todos/pending.md"), "# Todos\n");

    // An archive request needs only a path, yet a "content" member of the wrong type still gets
    // the whole body refused. The entry stays where it is for the real archive that follows.
    const std::string mut = "{\"path\":\"knowledge/todos/pending.md\",\"content\":7}";
    EXPECT_EQ(api.send("POST", "/api/v1/memory/file/archive", mut).body,
              api_error("invalid JSON body"));
    const std::string archive = "{\"path\":\"knowledge/todos/pending.md\"}";
    // The reply's message names the old path and its "path" member the new one, where "archive/"
    // is inserted after "knowledge/" and the rest is kept.
    auto moved = api.send("POST", "/api/v1/memory/file/archive", archive);
    EXPECT_EQ(moved.body,
              "{\"ok\":true,\"message\":\"archived knowledge/todos/pending.md\","
              "\"path\":\"knowledge/archive/todos/pending.md\"}");
    EXPECT_EQ(read_file(api.ws + "/knowledge/archive/todos/pending.md"), "# Todos\n");
    EXPECT_FALSE(path_exists(api.ws + "/knowledge/todos/pending.md"));
    // A file already below knowledge/archive/ is a conflict, 409, and is not moved a level deeper.
    auto again = api.send("POST", "/api/v1/memory/file/archive",
                          "{\"path\":\"knowledge/archive/todos/pending.md\"}");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, api_error("already archived"));
    // A target that is there already is never replaced.
    api.write("knowledge/todos/pending.md", "second\n");
    auto taken = api.send("POST", "/api/v1/memory/file/archive", archive);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(read_file(api.ws + "/knowledge/archive/todos/pending.md"), "# Todos\n");
    // An archived file is edited where it lies; the failures before published nothing.
    auto archived = api.send("PUT", "/api/v1/memory/file",
                             "{\"path\":\"knowledge/archive/todos/pending.md\",\"content\":\"\"}");
    EXPECT_EQ(archived.status, 200);

    // The four events are the add, the edit, the archive and the edit of the archived file. The
    // subject differs by action: the kind for an add, the path as sent for an edit, and the old
    // path for an archive, whose ref holds the new one. The file written straight to disk in
    // between adds no event.
    EXPECT_EQ(summary(api.events(4)),
              (std::vector<std::string>{
                  "memory.changed|todo|knowledge/todos/pending.md|add",
                  "memory.changed| /knowledge/todos/pending.md|knowledge/todos/pending.md|edit",
                  "memory.changed|knowledge/todos/pending.md|knowledge/archive/todos/pending.md|"
                  "archive",
                  "memory.changed|knowledge/archive/todos/pending.md|"
                  "knowledge/archive/todos/pending.md|edit"}));
}

TEST(MemoryRoutes, RefusalsAnswerTheirStatusAndText) {
    Api api;
    api.write("knowledge/learnings/general.md", "# General\n");
    // A folder named like an entry is no entry, on every route that takes an entry's path.
    make_dirs(api.ws + "/knowledge/learnings/old.md");
    // Rows with several faults fix the order of the checks: an unknown kind comes before empty
    // content, a bad title before the workspace and the content, and bad content before the path
    // and the workspace. Empty content is refused for an add but not for an edit, where the empty
    // path is reported instead. An empty body counts as an object without members, and 65537 bytes
    // are one more than 64 KiB.
    const Refusal cases[] = {
        {"GET", "/api/v1/memory/file", "", 400, "invalid path"},
        {"GET", "/api/v1/memory/file", "path=knowledge/notes.md", 400, "not a memory entry"},
        {"GET", "/api/v1/memory/file", "path=docs/x.md", 403, "path outside knowledge/"},
        {"GET", "/api/v1/memory/file", "path=knowledge/learnings/none.md", 404,
         "memory file not found"},
        {"GET", "/api/v1/memory/hits", "q=", 400, "query is required"},
        {"POST", "/api/v1/memory/file", "", 400, "entry_type is required"},
        {"POST", "/api/v1/memory/file", "{\"entry_type\":\"todo\"}", 400, "content is required"},
        {"POST", "/api/v1/memory/file", "{\"entry_type\":\"todo\",\"content\":\"\"}", 400,
         "invalid content"},
        {"POST", "/api/v1/memory/file", "[]", 400, "request body must be a JSON object"},
        {"POST", "/api/v1/memory/file", "{", 400, "invalid JSON body"},
        {"POST", "/api/v1/memory/file", "{\"entry_type\":\"Learning\",\"content\":\"\"}", 400,
         "invalid entry_type"},
        {"POST", "/api/v1/memory/file",
         "{\"entry_type\":\"todo\",\"title\":\"a\\rb\",\"workspace\":\"/usr\",\"content\":\"\"}",
         400, "invalid title"},
        {"POST", "/api/v1/memory/file",
         "{\"entry_type\":\"todo\",\"content\":\"" + std::string(65537, 'x') + "\"}", 400,
         "invalid content"},
        // Left out or null, the kind is named by the refusal, not by the add's usage text.
        {"POST", "/api/v1/memory/file", "{\"content\":\"x\"}", 400, "entry_type is required"},
        {"POST", "/api/v1/memory/file", "{\"entry_type\":null,\"content\":\"x\"}", 400,
         "entry_type is required"},
        {"PUT", "/api/v1/memory/file",
         "{\"path\":\"\",\"content\":\"a\\u0000\",\"workspace\":\"..\"}", 400, "invalid content"},
        {"PUT", "/api/v1/memory/file", "{}", 400, "path is required"},
        {"PUT", "/api/v1/memory/file", "{\"path\":\"knowledge/learnings/general.md\"}", 400,
         "content is required"},
        {"PUT", "/api/v1/memory/file", "{\"path\":\"\",\"content\":\"\"}", 400, "invalid path"},
        {"PUT", "/api/v1/memory/file", "{\"path\":\"knowledge/todos/none.md\",\"content\":\"\"}",
         404, "memory file not found"},
        {"POST", "/api/v1/memory/file/archive", "{\"path\":\"knowledge/x/../a.md\"}", 400,
         "invalid path"},
        {"GET", "/api/v1/memory/file", "path=knowledge/learnings/old.md", 400,
         "memory entries are markdown only"},
        {"PUT", "/api/v1/memory/file",
         "{\"path\":\"knowledge/learnings/old.md\",\"content\":\"x\"}", 400,
         "memory entries are markdown only"},
        {"POST", "/api/v1/memory/file/archive", "{\"path\":\"knowledge/learnings/old.md\"}", 400,
         "memory entries are markdown only"},
    };
    expect_refusals(api, cases);
    // The archive route was given this folder too, so it is checked that it was not moved.
    EXPECT_TRUE(fs::is_directory(api.ws + "/knowledge/learnings/old.md"));
    EXPECT_FALSE(path_exists(api.ws + "/knowledge/todos"));
    // A FIFO among the memory files is left out, and read as missing, without waiting on it.
    ASSERT_EQ(::mkfifo((api.ws + "/knowledge/learnings/pipe.md").c_str(), 0600), 0);
    auto pipe = api.get("/api/v1/memory/file", "path=knowledge/learnings/pipe.md");
    EXPECT_EQ(pipe.status, 404);
    EXPECT_EQ(pipe.body, api_error("memory file not found"));
    auto listed = api.get("/api/v1/memory");
    // The ordinary entry beside the pipe must still be listed; otherwise an empty answer would
    // pass the check on the next line.
    EXPECT_NE(listed.body.find("\"id\":\"knowledge/learnings/general.md\""), std::string::npos);
    EXPECT_EQ(listed.body.find("pipe.md"), std::string::npos);
    EXPECT_EQ(api.get("/api/v1/memory/hits", "q=general").body.find("pipe.md"), std::string::npos);
    // The server's own directory, a workspace without knowledge/, lists nothing.
    auto empty = http_call("GET", api.s.base() + "/api/v1/memory");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "{\"ok\":true,\"entries\":[]}");
}

TEST(MemoryRoutes, AGitThatHangsIsKilledAndTheReadStillAnswers) {
    // Declared before the server so that it is destroyed after it: the fake git has to exist for
    // as long as the server may start it.
    TempDir bin;
    write_script(bin("git"), "#!/bin/sh\nsleep 60\n");
    ServerProcess::Options options;
    // The fake git hides the real one, while the system directories stay on the PATH for the
    // script's own sleep.
    options.env_overrides["PATH"] = bin.path() + ":/usr/bin:/bin";
    Api api(options);
    // An empty folder is enough to stand for a repository, since the git found first on this PATH
    // never reads it.
    make_dirs(api.ws + "/.git");
    api.write("knowledge/learnings/general.md", "# General\n");
    auto read = api.get("/api/v1/memory/file", "path=knowledge/learnings/general.md");
    EXPECT_EQ(read.status, 200);
    // A git that gives no answer costs the read only its author, which is left empty as it is for
    // an uncommitted file.
    EXPECT_NE(read.body.find("\"author\":\"\""), std::string::npos) << read.body;
}

}  // namespace

// A thousand entries on each side make a million contradicting pairs: the answer shows the
// first of them and counts them all, and stays small whatever the store holds.
TEST(MemoryRoutes, AReviewOfManyContradictionsAnswersWithinABudget) {
    Api api;
    make_dirs(api.ws + "/knowledge/learnings");
    std::string notes;
    // The number makes each line distinct while the subject stays "pnpm" throughout, so each
    // "always" line contradicts each "never" line: 1000 × 1000 pairs.
    for (int i = 0; i < 1000; ++i) notes += "- always use pnpm " + std::to_string(i) + "\n";
    for (int i = 0; i < 1000; ++i) notes += "- never use pnpm " + std::to_string(i) + "\n";
    api.write("knowledge/learnings/general.md", notes);
    // An area route reads its options from the body alone.
    auto r = http_call("POST", api.s.base() + "/api/v1/memory/review", {},
                       "{\"workspace\":\"" + api.ws + "\"}");
    ASSERT_EQ(r.status, 200);
    // The bound is 65536 bytes. At even 50 bytes a pair, writing out a million of them would take
    // about 50 MB. Only the first 200 characters are printed on failure, so that an oversized
    // answer does not flood the log.
    EXPECT_LT(r.body.size(), 64u * 1024) << r.body.substr(0, 200);
    const std::string& message = r.body;
    size_t blocks = 0;
    // Counts the blocks by their subject in the raw body, which works without decoding because
    // JSON does not escape backticks. Each search resumes one character after the last match, so
    // none is counted twice.
    for (size_t at = message.find("subject `pnpm`"); at != std::string::npos;
         at = message.find("subject `pnpm`", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 20u);
    // Every pair counts, the duplicates among the lines too.
    const std::string issues = json_field(r.body, "issues");
    // The count is a lower bound because further issues may come on top of the million pairs. If
    // the field were missing or not a number, stoll would throw and the test would fail there.
    EXPECT_GE(std::stoll(issues), 1000000) << issues;
    // The total in the text must be the same number as in the field, and not the count of the 20
    // blocks shown.
    EXPECT_NE(message.find("Found " + issues + " issue(s)."), std::string::npos) << message;
}
