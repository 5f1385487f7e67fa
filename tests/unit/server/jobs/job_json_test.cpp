/*
 * Fixes the JSON form of job records, of the job table kept in the store and of the body that
 * creates a job, together with the rules for job ids and final statuses. The encoders take a flag:
 * true gives the store's form with non-ASCII text escaped, false the form for answers, which keeps
 * UTF-8. Tables are decoded from either form, and the tests follow records through both
 * directions. Exact texts and messages are compared, since older stores must still read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/jobs/job.h"

namespace quillmesh::server {
namespace {

// Holds what the encoders have to treat with care: a tab, quotes, a two-byte letter and a
// character outside the basic plane, which needs a surrogate pair when it is escaped.
Job sample() {
    Job j;
    j.id = "job_1";
    j.cmd = "loop";
    j.args = {"loop", "run", "a\t\"b\""};
    j.status = "running";
    j.started_at = "2025-01-01T12:00:00.000Z";
    j.workspace = "/w/caf\xC3\xA9 \xF0\x9F\x98\x80";
    return j;
}

// A record with nothing set has the exit code -1, not 0, so a job that has not ended cannot be
// taken for one that succeeded.
TEST(JobJson, FreshRecordHasNineMembersInOrder) {
    EXPECT_EQ(encode_job(Job{}, true),
              "{\"id\":\"\",\"cmd\":\"\",\"args\":[],\"status\":\"\",\"started_at\":\"\","
              "\"ended_at\":\"\",\"exit_code\":-1,\"workspace\":\"\",\"retry_of\":\"\"}");
    EXPECT_EQ(encode_job_table(JobTable{}, true), "{}");
    auto empty = decode_job_table("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value->empty());
}

TEST(JobJson, StoreEscapesNonAsciiAnswersKeepUtf8AndBothReadBack) {
    JobTable t;
    t.put("job_1", sample());
    std::string store = encode_job_table(t, true);
    std::string answer = encode_job_table(t, false);
    EXPECT_NE(store.find("\"args\":[\"loop\",\"run\",\"a\\t\\\"b\\\"\"]"), std::string::npos);
    // U+1F600 minus 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00. The first half is written in capitals and the second in small letters, and
    // the comparison is exact, so the store's bytes must keep that mix.
    EXPECT_NE(store.find("\"workspace\":\"/w/caf\\u00e9 \\uD83D\\ude00\""), std::string::npos)
        << store;
    EXPECT_NE(answer.find("\"workspace\":\"/w/caf\xC3\xA9 \xF0\x9F\x98\x80\""), std::string::npos);
    for (const auto& text : {store, answer}) {
        auto back = decode_job_table(text);
        ASSERT_TRUE(back.ok()) << text;
        EXPECT_EQ(back.value->find("job_1")->workspace, sample().workspace);
        EXPECT_EQ(back.value->find("job_1")->args, sample().args);
    }
}

TEST(JobJson, InvalidUtf8NeverMakesTheStoreUnreadable) {
    JobTable t;
    Job j = sample();
    j.workspace = "/w/\xFF\xC3(x\x80";
    t.put("job_1", j);
    std::string store = encode_job_table(t, true);
    EXPECT_NE(store.find("\"/w/\\ufffd\\ufffd(x\\ufffd\""), std::string::npos) << store;
    EXPECT_TRUE(decode_job_table(store).ok());
}

TEST(JobJson, ReaderRules) {
    struct Case {
        std::string text;
        std::string error;  // "" : reads
    };
    // An exit code may be a number or a string, but its text must be a plain integer that fits:
    // 3.0, 1e3 and "+3" are refused, and so is 4294967296, which is 2^32. The message quotes the
    // value as it was written. A null is accepted for args and retry_of but not for exit_code, and
    // unknown members are skipped.
    const std::vector<Case> cases = {
        {"[]", "Expected object, but got array"},
        {"3", "Expected object, but got number"},
        {"{\"job_1\":3}", "Expected object, but got number"},
        {"{\"job_1\":{\"status\":true}}", "Expected string, but got boolean"},
        {"{\"job_1\":{\"args\":\"x\"}}", "Expected array, but got string"},
        {"{\"job_1\":{\"args\":[1]}}", "Expected string, but got number"},
        {"{\"job_1\":{\"exit_code\":null}}", "Expected number, but got null"},
        {"{\"job_1\":{\"exit_code\":[]}}", "Expected number, but got array"},
        {"{\"job_1\":{\"exit_code\":1.5}}", "invalid exit_code: 1.5"},
        {"{\"job_1\":{\"exit_code\":3.0}}", "invalid exit_code: 3.0"},
        {"{\"job_1\":{\"exit_code\":1e3}}", "invalid exit_code: 1e3"},
        {"{\"job_1\":{\"exit_code\":\"+3\"}}", "invalid exit_code: +3"},
        {"{\"job_1\":{\"exit_code\":\"x\"}}", "invalid exit_code: x"},
        {"{\"job_1\":{\"exit_code\":4294967296}}", "invalid exit_code: 4294967296"},
        {"{\"job_1\":{\"exit_code\":\"3\"},\"job_2\":{\"args\":null,\"retry_of\":null}}", ""},
        {"{\"job_1\":{\"extra\":{\"a\":[1,{}]},\"id\":\"job_1\"}}", ""},
    };
    for (const auto& c : cases) {
        auto d = decode_job_table(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(d.ok()) << c.text;
        } else {
            ASSERT_FALSE(d.ok()) << c.text;
            EXPECT_EQ(d.error.message, c.error) << c.text;
            // The bare message is what the table lists; the full text puts a prefix ending in a
            // colon before it.
            EXPECT_NE(d.error.text().find(":" + std::string(" Invalid json: ") + c.error),
                      std::string::npos);
        }
    }
    // Picks the case with two jobs by its distance from the end, so a case appended to the table
    // would shift it.
    auto ok = decode_job_table(cases[cases.size() - 2].text);
    EXPECT_EQ(ok.value->find("job_1")->exit_code, 3);
    // A member that is absent, or null where that is allowed, keeps the value of a fresh record.
    EXPECT_EQ(ok.value->find("job_2")->exit_code, -1);
    EXPECT_TRUE(ok.value->find("job_2")->args.empty());
}

TEST(JobJson, KeysStayRawAndARepeatedIdKeepsItsFirstPlace) {
    auto d = decode_job_table(
        "{\"job_a\":{\"cmd\":\"one\"},\"job_\\u0062\":{\"cmd\":[\"x\", 1]},"
        "\"job_a\":{\"cmd\":\"two\"}}");
    ASSERT_TRUE(d.ok());
    // The repeated job_a takes its later value but keeps its first place. The escaped key stays as
    // six raw characters after "job_" and does not become "job_b"; it is also written back that
    // way, with no second escaping.
    EXPECT_EQ(d.value->keys(), (std::vector<std::string>{"job_a", "job_\\u0062"}));
    EXPECT_EQ(d.value->find("job_a")->cmd, "two");
    // A cmd that is an array is kept as its source text, with its inner space.
    EXPECT_EQ(d.value->find("job_\\u0062")->cmd, "[\"x\", 1]");
    std::string again = encode_job_table(*d.value, true);
    // A search that may only match at position 0, which tests the beginning of the text.
    EXPECT_EQ(again.rfind("{\"job_a\":", 0), 0u);
    EXPECT_NE(again.find("\"job_\\u0062\":"), std::string::npos);
}

TEST(JobJson, CreateBody) {
    struct Case {
        std::string body;
        bool reads;
        std::string cmd;
        std::vector<std::string> args;
    };
    // A null cmd reads as an empty one, so the reader alone does not guarantee that there is a
    // command to run. Members it has no use for here, such as retry_of, do not make it fail.
    const std::vector<Case> cases = {
        {"", false, "", {}},
        {"[]", false, "", {}},
        {"{\"cmd\":1}", false, "", {}},
        {"{\"cmd\":\"x\",\"args\":\"y\"}", false, "", {}},
        {"{\"cmd\":\"x\",\"args\":[true]}", false, "", {}},
        {"{\"workspace\":false}", false, "", {}},
        {"{\"cmd\":null,\"args\":[\"a\"]}", true, "", {"a"}},
        {"{\"cmd\":\"version\",\"retry_of\":\"job_1\"}", true, "version", {}},
        {"{\"cmd\":[\"a\"]}", true, "[\"a\"]", {}},
    };
    for (const auto& c : cases) {
        auto d = decode_job_create_req(c.body);
        ASSERT_EQ(d.ok(), c.reads) << c.body;
        if (!c.reads) continue;
        EXPECT_EQ(d.value->cmd, c.cmd);
        EXPECT_EQ(d.value->args, c.args);
    }
}

TEST(JobIds, ValidityAndTerminalStatuses) {
    for (const char* id : {"job_x", "job_20250101T120000000Z_4242_1234", "job_a-B_9"})
        EXPECT_TRUE(is_valid_job_id(id)) << id;
    // These are std::string because the last id has a NUL inside: as a C string it would end at
    // "job_a", which is a valid id, and the check would fail.
    for (const std::string& id :
         std::vector<std::string>{"job_", "JOB_x", "job_a.b", "job_a/b", "job_a b", "job_\xC3\xA9",
                                  "job_a%2e", "x_job_a", std::string("job_a\0b", 7)})
        EXPECT_FALSE(is_valid_job_id(id)) << id;
    for (const char* s : {"failed", "completed", "canceled", "rejected"})
        EXPECT_TRUE(is_terminal(s));
    for (const char* s : {"Failed", "queued", "running", ""}) EXPECT_FALSE(is_terminal(s));
}

}  // namespace
}  // namespace quillmesh::server
