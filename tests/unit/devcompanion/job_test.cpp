/*
 * Pins the two job file formats byte for byte and the rules of read_dc_job(), which reads both.
 * Workspace jobs are written as one line, harness jobs as an indented object with fixed limits.
 * Texts go through the writer and back through the reader, while hand-written files cover
 * duplicates, wrong types and broken syntax. The last test covers the claim record, a "pid:start"
 * mark that is put into a harness file as a text edit.
 */
#include "core/devcompanion/job.h"

#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "test_support.h"

namespace {

using quillmesh::core::devcompanion::claim_holder;
using quillmesh::core::devcompanion::dc_job_text;
using quillmesh::core::devcompanion::DcJob;
using quillmesh::core::devcompanion::harness_job_text;
using quillmesh::core::devcompanion::harness_text_with_claim;
using quillmesh::core::devcompanion::read_dc_job;
using quillmesh::core::devcompanion::write_dc_job;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

TEST(DcJobFile, WorkspaceFormIsOneLineInFieldOrder) {
    DcJob job;
    job.id = "j1";
    job.created_at = "2026-08-04T12:00:00.123Z";
    job.project = "web";
    job.project_path = "/p/web";
    job.request = "do it";
    job.status = "pending";
    // Empty fields are written as "" and not left out, with the exception of claimed_by, which
    // does not appear until a worker has claimed the job.
    EXPECT_EQ(dc_job_text(job),
              "{\"id\":\"j1\",\"created_at\":\"2026-08-04T12:00:00.123Z\",\"project\":\"web\","
              "\"project_path\":\"/p/web\",\"repo_path\":\"\",\"request\":\"do it\","
              "\"template\":\"\",\"status\":\"pending\",\"completed_at\":\"\",\"llm\":false}\n");
}

TEST(DcJobFile, TextRoundTripsThroughItsEscapes) {
    struct Case {
        std::string text;
        std::string written;  // the quoted JSON form
    };
    const Case cases[] = {
        {"a\nb\tc\"d\\e", R"("a\nb\tc\"d\\e")"},
        {"\x08\x0c\r\x01\x1b/\x7f", "\"\\b\\f\\r\\u0001\\u001b/\x7f\""},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xE2\x86\x92", R"("\u2192")"},
        {"\xF0\x9F\x98\x80", R"("\uD83D\ude00")"},
        {"", R"("")"},
    };
    TempDir t;
    for (const auto& c : cases) {
        DcJob job;
        job.request = c.text;
        const std::string path = t("q/j.json");
        quillmesh::core::base::Dir::Options create;
        // The first case creates the folder; later ones open it again and replace the same j.json.
        create.create = true;
        auto q = quillmesh::core::base::Dir::open_root(t("q"), create);
        ASSERT_TRUE(q);
        ASSERT_TRUE(write_dc_job(*q, "j.json", job)) << c.written;
        const std::string file = read_file(path);
        // The key before and the comma after make this match the whole written value, not just a
        // part of it.
        EXPECT_NE(file.find("\"request\":" + c.written + ","), std::string::npos) << file;
        auto back = read_dc_job(path);
        ASSERT_TRUE(back) << back.message();
        EXPECT_EQ(back->request, c.text) << c.written;
    }
}

TEST(DcJobFile, HarnessFormReadsBackWithoutWorkspaceFields) {
    // The limits and allowed actions are constants of the harness form; only the four arguments
    // vary.
    const std::string text = harness_job_text("h1", "T", "line \"one\"", "/src/app");
    EXPECT_EQ(
        text,
        "{\n  \"id\": \"h1\",\n  \"created_at\": \"T\",\n  \"request\": \"line \\\"one\\\"\",\n"
        "  \"repo_path\": \"/src/app\",\n  \"llm\": true,\n"
        "  \"limits\": {\"timeout_sec\": 1800, \"max_steps\": 25},\n"
        "  \"actions_allowed\": [\"plan_only\"]\n}\n");
    TempDir t;
    auto job = read_dc_job(t.write("h1.job", text));
    ASSERT_TRUE(job) << job.message();
    EXPECT_EQ(job->id, "h1");
    EXPECT_EQ(job->request, "line \"one\"");
    EXPECT_EQ(job->repo_path, "/src/app");
    EXPECT_TRUE(job->llm);
    // Joined, the five fields are empty only if each of them is.
    EXPECT_EQ(
        job->project + job->project_path + job->template_name + job->status + job->completed_at,
        "");
}

TEST(DcJobFile, ReaderRules) {
    struct Case {
        const char* label;
        std::string text;
        std::string request;  // expected on success
        std::string error;    // expected part of the error; "" for success
    };
    // A non-text value is handled by kind: null empties the field, an object or array is kept as
    // its raw source text, and a number or boolean is an error. Key names are matched as written,
    // so an escaped letter in "request" makes it an unknown member.
    const Case cases[] = {
        {"null empties", R"({"request":"x","request":null})", "", ""},
        {"raw object kept as written", R"({"request": {"a": [1, 2]} })", R"({"a": [1, 2]})", ""},
        {"raw array", R"({"request":[ "x" ]})", R"([ "x" ])", ""},
        {"later duplicate wins", R"({"request":"a","request":"b"})", "b", ""},
        {"keys compared undecoded", R"({"requ\u0065st":"a","Request":"b"})", "", ""},
        {"unknown members skipped", R"({"x":{"request":"no"},"request":"yes"})", "yes", ""},
        {"escapes in either case", R"({"request":"\u00E9\uD83D\uDE00"})",
         "\xC3\xA9\xF0\x9F\x98\x80", ""},
        {"empty object", "{}", "", ""},
        {"number for text", R"({"id":5})", "", "Expected string, but got number"},
        {"boolean for text", R"({"status":true})", "", "Expected string, but got boolean"},
        {"null llm", R"({"llm":null})", "", "Expected boolean, but got null"},
        {"string llm", R"({"llm":"true"})", "", "Expected boolean, but got string"},
        {"array document", "[1]", "", "Expected object, but got array"},
        {"empty file", "", "", "empty string"},
        {"broken syntax", "{\"id\":", "", "decode failed: "},
    };
    TempDir t;
    for (const auto& c : cases) {
        auto job = read_dc_job(t.write("j.json", c.text));
        if (c.error.empty()) {
            ASSERT_TRUE(job) << c.label << ": " << job.message();
            EXPECT_EQ(job->request, c.request) << c.label;
        } else {
            ASSERT_FALSE(job) << c.label;
            // All decoding errors share this prefix; the case's own text then checks the reason.
            EXPECT_EQ(job.message().rfind("decode failed: ", 0), 0u) << c.label;
            EXPECT_NE(job.message().find(c.error), std::string::npos)
                << c.label << ": " << job.message();
        }
    }
    // The table holds only rejected llm values, so a valid one is checked here.
    auto llm = read_dc_job(t.write("l.json", R"({"llm":true,"status":"done"})"));
    ASSERT_TRUE(llm);
    EXPECT_TRUE(llm->llm);
    EXPECT_EQ(llm->status, "done");
}

TEST(DcJobFile, ReadsRegularFilesOnly) {
    TempDir t;
    // A path that cannot be read reports "read failed", which keeps it apart from a file whose
    // content is bad.
    EXPECT_EQ(read_dc_job(t("missing.json")).message().rfind("read failed: ", 0), 0u);
    quillmesh::testing::make_dirs(t("dir.json"));
    EXPECT_EQ(read_dc_job(t("dir.json")).message().rfind("read failed: ", 0), 0u);
}

TEST(DcJobFile, ClaimRecordIsSetInPlaceInAHarnessFile) {
    // The edit keeps the rest of the text as it was. A new record takes over the indentation of
    // the first member, an existing one has only its value replaced, and an empty object gets no
    // trailing comma.
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"{\n  \"id\": \"a\"\n}\n", "{\n  \"claimed_by\": \"7:9\",\n  \"id\": \"a\"\n}\n"},
        {"{\"claimed_by\": \"1:2\", \"id\": \"a\"}", "{\"claimed_by\": \"7:9\", \"id\": \"a\"}"},
        {"{ }", "{\"claimed_by\": \"7:9\" }"},
    };
    for (const auto& k : cases) EXPECT_EQ(harness_text_with_claim(k.text, "7:9"), k.want) << k.text;
    // Text that is not a complete JSON object has no place for a record, so no text comes back.
    EXPECT_FALSE(harness_text_with_claim("[1]", "7:9"));
    EXPECT_FALSE(harness_text_with_claim("{", "7:9"));

    // Both numbers must be present and purely decimal. A pid of 0 or below is refused because it
    // names no single process.
    for (const char* bad : {"", "12", ":5", "12:", "x:5", "12:5x", "-3:5", "0:1"})
        EXPECT_FALSE(claim_holder(bad)) << bad;
    auto mark = claim_holder("12:5");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->pid, 12);
    EXPECT_EQ(mark->start, 5u);
}

}  // namespace
