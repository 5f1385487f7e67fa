/*
 * Pins the JSON form of a person session record from both sides: the exact text the encoder gives,
 * the rules the decoder applies to odd or broken text, and a round trip that joins the two.
 * Encoding runs with non-ASCII escaping on, so the expected strings are plain ASCII. Decoded
 * records are compared whole, so a member absent from the text has to come back with its default
 * value.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/people/people.h"
#include "platform/json/json_writer.h"

namespace people = quillmesh::core::people;
namespace json = quillmesh::platform::json;

namespace {

json::WriteOptions escaped() {
    json::WriteOptions o;
    o.escape_non_ascii = true;
    return o;
}

TEST(PersonSessionRecord, WritesAllTwelveMembersOnOneLine) {
    EXPECT_EQ(
        people::encode_person_session({}, escaped()),
        R"({"id":"","person_id":"","person":"","role":"","project_id":"","cwd":"",)"
        R"("provider":"","model":"","status":"","started_at":"","ended_at":"","exit_code":-1})");
}

TEST(PersonSessionRecord, ReadingRules) {
    struct Case {
        std::string text;
        bool ok;
        people::PersonSession expected;
    };
    people::PersonSession def;
    // Starts from a default record and applies one change, so each case also proves that the other
    // members stay untouched.
    auto with = [](auto set) {
        people::PersonSession s;
        set(s);
        return s;
    };
    // Unknown members are skipped with their nested values, and the last duplicate wins. Null
    // leaves a string member at its default but fails for exit_code. 4294967296 is 2^32, whose low
    // 32 bits are zero, so an unchecked narrowing would read it as exit code 0.
    const Case cases[] = {
        {"{}", true, def},
        {"", false, {}},
        {"[]", false, {}},
        {"\"s\"", false, {}},
        {"3", false, {}},
        {"true", false, {}},
        {"null", false, {}},
        {"{\"id\":", false, {}},
        {R"({"extra":{"a":[1,{"b":null}]},"status":"running"})", true,
         with([](auto& s) { s.status = "running"; })},
        {R"({"status":"launching","status":"failed"})", true,
         with([](auto& s) { s.status = "failed"; })},
        {R"({"cwd":null,"model":"m"})", true, with([](auto& s) { s.model = "m"; })},
        {R"({"exit_code":null})", false, {}},
        {R"({"exit_code":"0"})", true, with([](auto& s) { s.exit_code = 0; })},
        {R"({"exit_code":"-3","exit_code":7})", true, with([](auto& s) { s.exit_code = 7; })},
        {R"({"exit_code":"seven"})", false, {}},
        // A string is read by the same number rules as a number.
        {R"({"exit_code":"2.0"})", true, with([](auto& s) { s.exit_code = 2; })},
        {R"({"exit_code":"+3"})", false, {}},
        {R"({"exit_code":"007"})", false, {}},
        {R"({"exit_code":true})", false, {}},
        {R"({"exit_code":4294967296})", false, {}},
        {R"({"person":{"name": "Ann", "tags":[1]}})", true,
         with([](auto& s) { s.person = R"({"name": "Ann", "tags":[1]})"; })},
        {R"({"id":42})", false, {}},
        {R"({"role":false})", false, {}},
        // Names are matched as written, escapes undecoded.
        {R"({"\u0069d":"x","provider":"claude"})", true,
         with([](auto& s) { s.provider = "claude"; })},
    };
    for (const auto& c : cases) {
        auto r = people::decode_person_session(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (r.ok() && c.ok) {
            EXPECT_EQ(*r, c.expected) << c.text;
        }
    }
}

TEST(PersonSessionRecord, RoundTripsThroughEscapedText) {
    people::PersonSession s;
    s.id = "session_1_2_1000";
    s.person = "Zo\xC3\xAB \xF0\x9F\x98\x80";  // one character above U+FFFF
    s.cwd = "/tmp/a \"b\"\\c\td";
    s.status = "completed";
    // The smallest 32-bit int, written as a subtraction because 2147483648 itself does not fit an
    // int literal.
    s.exit_code = -2147483647 - 1;
    const std::string text = people::encode_person_session(s, escaped());
    // U+1F600 less 0x10000 is 0xF600; its top ten bits give D800 + 3D = D83D and its low ten give
    // DC00 + 200 = DE00.
    EXPECT_NE(text.find(R"("person":"Zo\u00eb \uD83D\ude00")"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
    auto back = people::decode_person_session(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, s);
}

}  // namespace
