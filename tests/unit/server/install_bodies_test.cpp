/*
 * Pins down the JSON that the install routes read and write, and the listing of install receipts
 * from a directory. The body readers and the target check run over tables of exact input and
 * expected result, while the writers are compared with the whole text, so a change in member
 * order, spacing or escaping shows. The listing tests build real folders through ReceiptDir:
 * receipts rendered by the program's own writer lie beside the files they name.
 * list_install_receipts then reads them back, and its order, counts, paths and artifact statuses
 * are compared.
 */
#include "server/routes/install/install_bodies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>

#include "core/base/paths.h"
#include "core/install/receipt.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using namespace quillmesh::server;
using quillmesh::testing::TempDir;

namespace {

// Cuts the 64 hex digits of SHA-256 to the first 16, the form in which a receipt records a file's
// content. The status test shows that the cut matters: the full digest of the same bytes counts as
// a difference.
std::string digest_of(const std::string& text) {
    return quillmesh::platform::crypto::sha256_hex(text).substr(0, 16);
}

}  // namespace

TEST(InstallReviewedBody, ReadsAnArrayOfStringsOrNothing) {
    using Tools = std::vector<std::string>;
    struct Case {
        std::string body;
        std::optional<Tools> tools;  // none: the read fails
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"[\"cursor\"]", std::nullopt},
        {"\"cursor\"", std::nullopt},
        {"null", std::nullopt},
        {"{\"tools\":\"cursor\"}", std::nullopt},
        {"{\"tools\":[\"cursor\",1]}", std::nullopt},
        {"{\"tools\":[\"cursor\",null]}", std::nullopt},
        {"{\"tools\":[\"cursor\"],}", std::nullopt},
        {"{\"tools\":[\"cursor\"]} x", std::nullopt},
        {"\xEF\xBB\xBF{\"tools\":[\"cursor\"]}", std::nullopt},
        {"{\"tools\":[\"a\tb\"]}", std::nullopt},  // raw control byte
        // A bad earlier occurrence fails even when a good one follows.
        {"{\"tools\":7,\"tools\":[\"pi\"]}", std::nullopt},
        {std::string(300, '[') + std::string(300, ']'), std::nullopt},
        {"{}", Tools{}},
        {"{\"tools\":null}", Tools{}},
        {" \t\r\n{\"tools\":[]}\n", Tools{}},
        {"{\"Tools\":[\"pi\"],\"t\\u006fols\":[\"pi\"]}", Tools{}},
        {"{\"tools\":[\"pi\"],\"tools\":[\"cursor\",\" cursor\"]}", Tools{"cursor", " cursor"}},
        {"{\"tools\":[\"pi\"],\"tools\":null}", Tools{}},
        {"{\"other\":{\"tools\":[1]},\"tools\":[\"c\\u0075rsor\"]}", Tools{"cursor"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto req = read_install_reviewed_req(c.body);
        // Both sides must agree on having a value before either is dereferenced below, so this has
        // to stop the test and not only note the failure.
        ASSERT_EQ(req.has_value(), c.tools.has_value());
        if (req) {
            EXPECT_EQ(req->tools, *c.tools);
        }
    }
}

// The number of targets is checked before their names, and each name is checked for being
// supported before it is checked for being a duplicate. Clients see the message, so a list with
// several faults must go on reporting the same one.
TEST(InstallReviewedBody, TargetChecksInTheirOrder) {
    using Tools = std::vector<std::string>;
    struct Case {
        Tools tools;
        std::string error;  // "" : accepted
    };
    // Seven names are too many and six pass, and the case of seven also holds a duplicate and
    // unknown names, which must not be what is reported. {"muse", "muse"} is reported as
    // unsupported, not as a duplicate. Names are compared exactly, without trimming or folding
    // case: " cursor" is refused, and its space shows in the message as a second blank after the
    // colon.
    const Case cases[] = {
        {{}, "select at least one installation target"},
        {{"pi", "pi", "x", "y", "z", "w", "copilot"}, "too many installation targets"},
        {{"cursor", "copilot"}, "unsupported installation target: copilot"},
        {{"muse", "muse"}, "unsupported installation target: muse"},
        {{"pi", "pi"}, "duplicate installation target: pi"},
        {{"Cursor"}, "unsupported installation target: Cursor"},
        {{" cursor"}, "unsupported installation target:  cursor"},
        {{""}, "unsupported installation target: "},
        {{"muse-code", "pi", "windsurf", "opencode", "cursor", "claude-code"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto refusal = check_reviewed_targets(c.tools);
        if (c.error.empty()) {
            EXPECT_FALSE(refusal.has_value());
            continue;
        }
        // The refusal is dereferenced next, so a missing one has to end the test here.
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, 422);
        EXPECT_EQ(refusal->message, c.error);
    }
}

TEST(CopilotProjectBody, ReadsTextMembersByTheirRawKeys) {
    struct Case {
        std::string body;
        bool ok;
        // Filled by position in the struct's order, which is workspace, project, action,
        // review_token; the JSON texts below name the members in other orders.
        CopilotProjectInstallReq want;
    };
    const Case cases[] = {
        {"", false, {}},
        {" \n", false, {}},
        {"[]", false, {}},
        {"\"ws\"", false, {}},
        {"1", false, {}},
        {"true", false, {}},
        {"null", false, {}},
        {"{\"workspace\":\"w\",}", false, {}},
        {"{\"workspace\":\"w\"} }", false, {}},
        {"{\"workspace\":\"\\x\"}", false, {}},
        {"{\"review_token\":5}", false, {}},
        {"{\"action\":false}", false, {}},
        {"{\"action\":\"install\",\"action\":1}", false, {}},
        {"{\"project\":\"\\ud83d\"}", false, {}},
        {"{\"project\":\"\\ude00\"}", false, {}},
        {"\xEF\xBB\xBF{}", false, {}},
        {std::string(300, '[') + std::string(300, ']'), false, {}},
        {"{}", true, {}},
        {" \t{\"review_token\":\"t\",\"action\":\"remove\",\"project\":\"p\",\"workspace\":\"w\"}"
         "\r\n",
         true,
         {"w", "p", "remove", "t"}},
        {"{\"workspace\":null}", true, {}},
        {"{\"action\":\"install\",\"action\":\"remove\"}", true, {"", "", "remove", ""}},
        {"{\"action\":\"install\",\"action\":null}", true, {}},
        {"{\"Workspace\":\"w\",\"w\\u006frkspace\":\"w\"}", true, {}},
        {"{\"project\":{ \"a\" : [1, {\"b\":2}] }}",
         true,
         {"", "{ \"a\" : [1, {\"b\":2}] }", "", ""}},
        {"{\"x\":{\"workspace\":\"inner\"},\"workspace\":\"top\"}", true, {"top", "", "", ""}},
        {"{\"project\":\"a\\nb\"}", true, {"", "a\nb", "", ""}},
        {"{\"project\":\"\\u00e9\\ud83d\\ude00\"}", true, {"", "\xC3\xA9\xF0\x9F\x98\x80", "", ""}},
        {"{\"project\":\"a\x01\tb\x7f\xff\"}", true, {"", "a\x01\tb\x7f\xff", "", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new request for every case, so that a member the body does not name is seen to stay
        // empty and cannot keep the text of the case before.
        CopilotProjectInstallReq req;
        auto read = read_copilot_project_install_req(c.body, req);
        ASSERT_EQ(static_cast<bool>(read), c.ok);
        // What a failed read leaves in the request is not part of the contract tested here.
        if (!c.ok) continue;
        EXPECT_EQ(req.workspace, c.want.workspace);
        EXPECT_EQ(req.project, c.want.project);
        EXPECT_EQ(req.action, c.want.action);
        EXPECT_EQ(req.review_token, c.want.review_token);
    }
}

TEST(CopilotProjectAnswer, WritesEveryMemberCompactly) {
    // Members that were not set are written as well, as empty strings, zeros and false, so a
    // client finds all nine in any answer.
    EXPECT_EQ(to_json(CopilotProjectInstallResp{}),
              "{\"ok\":false,\"message\":\"\",\"project\":\"\",\"path\":\"\",\"content\":\"\","
              "\"status\":\"\",\"review_token\":\"\",\"files_written\":0,\"files_removed\":0}");
    CopilotProjectInstallResp r;
    r.ok = true;
    r.message = "q\"b\\t\tr\rn\n";
    r.project = std::string("\0\x1b\x0b/\x7f", 5);
    r.content = "\xF0\x9F\x98\x80 this project\xE2\x80\x99s";
    r.files_written = -1;
    // The smallest 32-bit value has no positive counterpart, so a number writer that first negates
    // its argument would go wrong on it.
    r.files_removed = INT32_MIN;
    EXPECT_EQ(to_json(r),
              "{\"ok\":true,\"message\":\"q\\\"b\\\\t\\tr\\rn\\n\",\"project\":\"\\u0000\\u001b"
              "\\u000b/\x7f\",\"path\":\"\",\"content\":\"\xF0\x9F\x98\x80 this "
              "project\xE2\x80\x99s\",\"status\":\"\",\"review_token\":\"\",\"files_written\":-1,"
              "\"files_removed\":-2147483648}");
}

TEST(ReceiptSummaryAnswer, WritesTheRecordsExactly) {
    // Filled by position, so the order here is that of the struct; the expected text below shows
    // the same order in the JSON.
    InstallReceiptSummary s{
        "quillmesh-profiles",
        "claude-code",
        "user-home",
        "1.43.0",
        "2026-03-14T09:26:53.412Z",
        1,
        1,
        0,
        "/home/dev/.config/quillmesh/receipts/claude-code-quillmesh-profiles.json",
        {{"/home/dev/.claude/skills/code-review/SKILL.md", "created", "unchanged"}}};
    EXPECT_EQ(
        to_json(s),
        "{\"product\":\"quillmesh-profiles\",\"target\":\"claude-code\",\"scope\":\"user-home\","
        "\"version\":\"1.43.0\",\"installed_at\":\"2026-03-14T09:26:53.412Z\","
        "\"artifact_count\":1,\"created_count\":1,\"merged_count\":0,\"receipt_path\":\"/home/"
        "dev/.config/quillmesh/receipts/claude-code-quillmesh-profiles.json\",\"artifacts\":[{"
        "\"path\":\"/home/dev/.claude/skills/code-review/SKILL.md\",\"ownership\":\"created\","
        "\"status\":\"unchanged\"}]}");
    InstallReceiptsResp empty;
    EXPECT_EQ(to_json(empty), "{\"ok\":true,\"receipts\":[]}");
    // The counts stay 0 although two artifacts are set: the writer prints the counts it is given
    // and does not derive them from the list. The paths cover a backslash, a quote, a control byte
    // and a two-byte letter, which is written unescaped.
    InstallReceiptSummary bare;
    bare.artifacts = {{"C:\\Users\\J\xC3\xB6rg\\a\"b", "merged", "missing"},
                      {"x\x1f", "created", "replaced"}};
    // Two equal records show the comma between receipts as well as the one between artifacts. From
    // here on the answer is no longer empty, whatever its name says.
    empty.receipts = {bare, bare};
    EXPECT_EQ(
        to_json(empty),
        "{\"ok\":true,\"receipts\":[{\"product\":\"\",\"target\":\"\",\"scope\":\"\","
        "\"version\":\"\",\"installed_at\":\"\",\"artifact_count\":0,\"created_count\":0,"
        "\"merged_count\":0,\"receipt_path\":\"\",\"artifacts\":[{\"path\":\"C:\\\\Users\\\\J"
        "\xC3\xB6rg\\\\a\\\"b\",\"ownership\":\"merged\",\"status\":\"missing\"},{\"path\":"
        "\"x\\u001f\",\"ownership\":\"created\",\"status\":\"replaced\"}]},"
        "{\"product\":\"\",\"target\":\"\",\"scope\":\"\",\"version\":\"\",\"installed_at\":"
        "\"\",\"artifact_count\":0,\"created_count\":0,\"merged_count\":0,\"receipt_path\":"
        "\"\",\"artifacts\":[{\"path\":\"C:\\\\Users\\\\J\xC3\xB6rg\\\\a\\\"b\",\"ownership\":"
        "\"merged\",\"status\":\"missing\"},{\"path\":\"x\\u001f\",\"ownership\":\"created\","
        "\"status\":\"replaced\"}]}]}");
}

namespace {

// Keeps the receipts and the files they name in two sibling folders, so that an owned file can
// never turn up in the listing as a receipt. The temporary folder must be declared first, because
// the two paths after it are built from it during construction.
struct ReceiptDir {
    TempDir t;
    std::string dir = t("receipts");
    std::string files = t("files");

    ReceiptDir() {
        quillmesh::testing::make_dirs(dir);
        quillmesh::testing::make_dirs(files);
    }
    // The result is used as an artifact's path in a receipt, so the file should be written before
    // the receipt that names it.
    std::string owned(const std::string& name, const std::string& text) const {
        return t.write("files/" + name, text);
    }
    // File name and target are passed apart, so a test can store a receipt under a name that does
    // not follow from its target. The text comes from the program's own writer, which keeps these
    // receipts readable by the listing when the format changes.
    void receipt(const std::string& name, const std::string& target,
                 std::vector<qi::ArtifactEntry> artifacts) const {
        qi::InstallReceipt r;
        r.schema_version = 1;
        r.product = "quillmesh-profiles";
        r.target = target;
        r.scope = "user-home";
        r.version = "1.0.0";
        r.installed_at = "2026-01-02T03:04:05Z";
        r.artifacts = std::move(artifacts);
        t.write("receipts/" + name, qi::render_receipt_text(r));
    }
};

}  // namespace

// One receipt with nine artifacts, one for each way in which a path on disk can relate to its
// recorded digest. The statuses must come back in the receipt's order, so the entries and the
// expected list have to be changed together.
TEST(ReceiptsListing, EveryArtifactStatus) {
    ReceiptDir d;
    const std::string same = d.owned("same", "a\n");
    const std::string edited = d.owned("edited", "new\n");
    const std::string upper = d.owned("upper", "a\n");
    const std::string full = d.owned("full", "a\n");
    const std::string copy = d.owned("copy", "a\n");
    const std::string linked = d.files + "/linked";
    const std::string dangling = d.files + "/dangling";
    const std::string dir = d.files + "/dir";
    const std::string fifo = d.files + "/fifo";
    // The link leads to bytes with the recorded digest, yet the status is "replaced": the path
    // itself is judged, not what it points to. The dangling link gets the same status and is not
    // called missing.
    std::filesystem::create_symlink(copy, linked);
    std::filesystem::create_symlink(d.files + "/nowhere", dangling);
    quillmesh::testing::make_dirs(dir);
    // Opening a FIFO for reading waits until there is a writer, and there is none here, so a
    // listing that simply opened every path would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string a = digest_of("a\n");
    std::string upper_digest = a;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF. Digests are compared with their case, so the same digits in capitals count
    // as "modified".
    for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each entry is path, digest, ownership. A directory in the place of a file counts as
    // "missing". The FIFO's recorded digest is the word "missing" itself, and its status must
    // still be "unavailable".
    d.receipt("cursor-quillmesh-profiles.json", "cursor",
              {{same, a, "created"},
               {edited, digest_of("old\n"), "created"},
               {upper, upper_digest, "merged"},
               {full, quillmesh::platform::crypto::sha256_hex("a\n"), "created"},
               {linked, a, "created"},
               {dangling, a, "created"},
               {d.files + "/gone", a, "created"},
               {dir, a, "merged"},
               {fifo, "missing", "created"}});

    auto resp = list_install_receipts(d.dir);
    ASSERT_EQ(resp.receipts.size(), 1u);
    const auto& r = resp.receipts[0];
    // Of the nine entries, "upper" and "dir" are merged and the other seven created. The counts
    // follow ownership alone and still include files that are gone.
    EXPECT_EQ(r.artifact_count, 9);
    EXPECT_EQ(r.created_count, 7);
    EXPECT_EQ(r.merged_count, 2);
    EXPECT_EQ(r.installed_at, "2026-01-02T03:04:05Z");
    std::vector<std::string> statuses;
    for (const auto& s : r.artifacts) statuses.push_back(s.status);
    EXPECT_EQ(statuses,
              (std::vector<std::string>{"unchanged", "modified", "modified", "modified", "replaced",
                                        "replaced", "missing", "missing", "unavailable"}));
}

// One entry that cannot be read as a receipt must not spoil the rest: the listing leaves it out
// and goes on. The three valid receipts stand among near misses in name, type, content and size.
TEST(ReceiptsListing, SkipsWhatIsNoReceiptAndKeepsTheDirectoryOrder) {
    ReceiptDir d;
    d.receipt("cursor-quillmesh-profiles.json", "cursor", {});
    d.receipt("pi-quillmesh-profiles.json", "pi", {});
    // Same product and target under another name: listed too.
    d.receipt("copy.json", "pi", {});
    // What an interrupted atomic write leaves behind, and other near misses.
    d.receipt("pi-quillmesh-profiles.json.tmp.4242.1.abcdef", "pi", {});
    // The suffix is matched with its case, so this valid receipt is not listed.
    d.receipt("windsurf-quillmesh-profiles.JSON", "windsurf", {});
    // Right by its name, but a directory.
    quillmesh::testing::make_dirs(d.dir + "/dir.json");
    d.t.write("receipts/bad.json", "{not json");
    d.t.write("receipts/empty.json", "");
    d.t.write("receipts/v2.json",
              "{\"schemaVersion\":2,\"product\":\"p\",\"target\":\"t\",\"artifacts\":[]}");
    d.t.write("receipts/secret.json",
              "{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[],\"secrets\":[\"s\"]}");
    // One byte above the limit on a receipt's size.
    d.t.write("receipts/huge.json", std::string(qi::kMaxReceiptBytes + 1, ' '));
    // The name passes, so the listing has to notice the type before it waits on a pipe that nobody
    // writes to.
    ASSERT_EQ(::mkfifo((d.dir + "/pipe.json").c_str(), 0600), 0);

    auto resp = list_install_receipts(d.dir);
    std::vector<std::string> listed, expected;
    for (const auto& r : resp.receipts) listed.push_back(r.receipt_path);
    // The order of a directory's entries depends on the file system, so the expectation is built
    // from a second listing of the unchanged folder and not from a fixed order.
    const auto names = quillmesh::core::base::list_directory(d.dir);
    ASSERT_TRUE(names.has_value());
    for (const auto& name : *names)
        if (name == "cursor-quillmesh-profiles.json" || name == "pi-quillmesh-profiles.json" ||
            name == "copy.json")
            expected.push_back(quillmesh::core::base::real_path(d.dir + "/" + name));
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(resp.receipts.size(), 3u);
    EXPECT_EQ(resp.receipts[0].artifact_count, 0);
    EXPECT_TRUE(resp.receipts[0].artifacts.empty());

    // A folder that does not exist, and a plain file in the place of one, give an empty list and
    // no error.
    EXPECT_TRUE(list_install_receipts(d.t("absent")).receipts.empty());
    EXPECT_TRUE(list_install_receipts(d.t("receipts/bad.json")).receipts.empty());
}

// The listing is asked through a link but must name the receipt by its resolved path, so the same
// receipt has one name however its folder was reached.
TEST(ReceiptsListing, ReceiptPathIsTheRealPath) {
    ReceiptDir d;
    d.receipt("cursor-quillmesh-profiles.json", "cursor", {});
    std::filesystem::create_symlink(d.dir, d.t("via-link"));
    auto resp = list_install_receipts(d.t("via-link"));
    ASSERT_EQ(resp.receipts.size(), 1u);
    // The expected folder is resolved too, since the temporary folder may itself lie behind a
    // link.
    EXPECT_EQ(resp.receipts[0].receipt_path,
              quillmesh::core::base::real_path(d.dir) + "/cursor-quillmesh-profiles.json");
}
