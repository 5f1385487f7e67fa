// The people and session request readers and answer writers.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/json_writer.h"
#include "server/routes/people/people_bodies.h"
#include "server/routes/sessions/session_bodies.h"

namespace quillmesh::server {
namespace {

namespace people = core::people;

// Flattens a read request into the workspace, a bar and the person's JSON text, so one string
// comparison checks the result, the member order and, through the word fails, a refused body.
std::string person_of(const std::string& body) {
    PersonSaveReq req;
    auto read = read_person_save_req(body, req);
    if (!read) return "fails";
    return req.workspace + "|" + people::person_text(req.person);
}

// Repeated person objects merge member by member, so an id and a later name both survive. A
// repeated key takes the last value but keeps its first place: id a, name x, id b gives id b, then
// name x. A null between two persons drops what was gathered before it, which leaves only n in
// that row.
TEST(PersonSaveReqReader, ReadsWorkspaceAndMergesEveryPersonObject) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "|{}"},
        {R"({"workspace":"w","person":{"id":"a"}})", "w|{\"id\":\"a\"}"},
        {R"({"person":{"id":"a"},"person":{"name":"N"}})", "|{\"id\":\"a\",\"name\":\"N\"}"},
        {R"({"person":{"id":"a","name":"x","id":"b"}})", "|{\"id\":\"b\",\"name\":\"x\"}"},
        {R"({"person":{"b":{"x":1,"y":2,"x":3}}})", "|{\"b\":{\"x\":3,\"y\":2}}"},
        {R"({"person":{"l":[{"k":1,"k":2}]}})", "|{\"l\":[{\"k\":2}]}"},
        {R"({"person":{"id":"a"},"person":null,"person":{"n":1.0}})", "|{\"n\":1}"},
        {R"({"person":{"\u0069d":"a"}})", "|{\"id\":\"a\"}"},
        {R"({"person":{"name":"Zo\u00eb"}})", "|{\"name\":\"Zo\\u00eb\"}"},
        {R"({"workspace":"a","workspace":null})", "|{}"},
        {R"({"workspace":{"a": [1]}})", "{\"a\": [1]}|{}"},
        // Keys of the record itself match once their escapes are read, and case counts.
        {R"({"\u0070erson":{"id":"a"},"Workspace":"w"})", "|{\"id\":\"a\"}"},
        {R"({"work\u0073pace":"w"})", "w|{}"},
        {R"({"other":{"person":{"id":"a"}}})", "|{}"},
        {R"({"person":"a"})", "fails"},
        {R"({"person":[]})", "fails"},
        {R"({"workspace":5})", "fails"},
        {R"({"workspace":true})", "fails"},
        {R"({"person":{"name":"\ud800"}})", "fails"},
        {"{\"workspace\":\"a\tb\"}", "fails"},
        {R"({"a":1}})", "fails"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(person_of(body), want) << body;
}

// A person with broken UTF-8 is still read; the request only carries a flag saying so. The byte C3
// opens a two-byte sequence, and here the closing quote follows it.
TEST(PersonSaveReqReader, NotesAPersonThatIsNotUtf8AsSent) {
    PersonSaveReq req;
    ASSERT_TRUE(read_person_save_req("{\"person\":{\"name\":\"a\xC3\"}}", req));
    EXPECT_FALSE(req.utf8);
    PersonSaveReq fine;
    // The lone C3 sits in the workspace, which does not clear the flag, while C3 A9 in the person
    // is a complete character.
    ASSERT_TRUE(
        read_person_save_req("{\"workspace\":\"\xC3\",\"person\":{\"n\":\"\xC3\xA9\"}}", fine));
    EXPECT_TRUE(fine.utf8);
}

TEST(PersonArchiveReqReader, ReadsTheWorkspaceByItsDecodedKey) {
    // The literal with \x01 is split in two because a hex escape takes every hex digit after it,
    // so the b would become part of the escape. Raw control characters fail the body even in a
    // member the request does not use.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", ""},
        {R"({"work\u0073pace":"/w"})", "/w"},
        {R"({"workspace":"a","workspace":null})", ""},
        {"{\"workspace\":\"a\x01"
         "b\"}",
         "fails"},
        {"{\"other\":\"a\tb\"}", "fails"},
        {R"({"workspace":5})", "fails"},
    };
    for (const auto& [body, want] : cases) {
        // A fresh request for each row keeps a workspace read earlier from showing up in a row
        // that sets none.
        PersonArchiveReq req;
        EXPECT_EQ(read_person_archive_req(body, req) ? req.workspace : "fails", want) << body;
    }
}

// Roles are joined in the order the request holds them, so the expected strings fix that order as
// well as the values.
std::string bindings_of(const std::string& body) {
    PersonBindingsReq req;
    if (!read_person_bindings_req(body, req)) return "fails";
    std::string out = req.workspace + "|" + req.recipe + "|";
    for (const auto& [role, id] : req.roles) out += role + "=" + id + ";";
    return out;
}

TEST(PersonBindingsReqReader, ReadsEachMemberByItsRules) {
    // Role objects merge as persons do: reviewer a, qa c, reviewer b gives reviewer b ahead of qa
    // c. A null for roles empties the list, but a null for a single role's id fails. An array
    // given as recipe is kept as its source text, space included, while a number or boolean fails.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "||"},
        {R"({"workspace":"w","recipe":"pair","roles":{"reviewer":"ann"}})", "w|pair|reviewer=ann;"},
        {R"({"recipe":null})", "||"},
        {R"({"recipe":["a", "b"]})", "|[\"a\", \"b\"]|"},
        {R"({"roles":{"reviewer":"a"},"roles":{"implementer":"b"}})",
         "||reviewer=a;implementer=b;"},
        {R"({"roles":{"reviewer":"a","qa":"c","reviewer":"b"}})", "||reviewer=b;qa=c;"},
        {R"({"roles":{"reviewer":"a"},"roles":null,"roles":{"qa":"b"}})", "||qa=b;"},
        {R"({"recipe":"a","recipe":"team"})", "|team|"},
        {R"({"r\u0065cipe":"team"})", "|team|"},
        {R"({"Workspace":"w","x":{"roles":{"qa":"a"}}})", "||"},
        {R"({"workspace":1})", "fails"},
        {R"({"recipe":false})", "fails"},
        {R"({"roles":"a"})", "fails"},
        {R"({"roles":[]})", "fails"},
        {R"({"roles":{"qa":1}})", "fails"},
        {R"({"roles":{"qa":null}})", "fails"},
        {R"({"roles":{"qa":{}}})", "fails"},
        {R"({},)", "fails"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(bindings_of(body), want) << body;
}

// All four bars are written even when members are empty, so a value's place shows which member it
// landed in: a lone provider b reads as three bars, b and one more bar.
std::string create_of(const std::string& body) {
    people::PersonSessionCreateRequest r;
    if (!read_person_session_create_request(body, r)) return "fails";
    return r.workspace + "|" + r.person_id + "|" + r.project_id + "|" + r.provider + "|" + r.model;
}

TEST(PersonSessionCreateRequestReader, ReadsFiveTextMembers) {
    // Keys match after their escapes are decoded, with exact case and only at the top level. One
    // member of a wrong type fails the whole body, as the model true does beside a good provider.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "||||"},
        {R"({"workspace":"w","person_id":"ann","project_id":"p","provider":"claude","model":"m"})",
         "w|ann|p|claude|m"},
        {R"({"provider":"a","provider":"b"})", "|||b|"},
        {R"({"model":null})", "||||"},
        {R"({"provider":{"x": 1}})", "|||{\"x\": 1}|"},
        {R"({"Provider":"a","x":{"provider":"b"}})", "||||"},
        {R"({"person_id":"\u0061nn"})", "|ann|||"},
        {R"({"p\u0065rson_id":"ann"})", "|ann|||"},
        {R"({"person_id":1})", "fails"},
        {R"({"model":true,"provider":"claude"})", "fails"},
        {"{\"model\":\"a\nb\"}", "fails"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(create_of(body), want) << body;
}

// An exit code that was not sent prints as -1, the value the request starts with.
std::string status_of(const std::string& body) {
    PersonSessionStatusRequest r;
    if (!read_person_session_status_request(body, r)) return "fails";
    return r.workspace + "|" + r.status + "|" + std::to_string(r.exit_code);
}

TEST(PersonSessionStatusRequestReader, ReadsStatusAndExitCode) {
    // With an exponent the value is cut toward zero, so 15e-1 gives 1 and 5e-1 gives 0; without
    // one the fraction must be zero, so 3.0 passes and 2.5 fails. The result must fit 32 signed
    // bits: 2147483647 passes and one more fails. Quoted numbers are read too, but not with a
    // space, a plus sign or trailing letters. Null fails here, though for status it means empty.
    const std::pair<std::string, std::string> cases[] = {
        {R"({})", "||-1"},
        {R"({"status":"completed","exit_code":0})", "|completed|0"},
        {R"({"status":null})", "||-1"},
        {R"({"status":{"a":1}})", "|{\"a\":1}|-1"},
        {R"({"status":"running","status":"stopped"})", "|stopped|-1"},
        {R"({"Status":"x","exit-code":3,"o":{"status":"y"}})", "||-1"},
        {R"({"st\u0061tus":"running"})", "|running|-1"},
        {R"({"status":5})", "fails"},
        // exit_code readings
        {R"({"exit_code":"3"})", "||3"},
        {R"({"exit_code":3.0})", "||3"},
        {R"({"exit_code":7.000})", "||7"},
        {R"({"exit_code":1e3})", "||1000"},
        {R"({"exit_code":1.5e1})", "||15"},
        {R"({"exit_code":15e-1})", "||1"},
        {R"({"exit_code":-1.5e0})", "||-1"},
        {R"({"exit_code":5e-1})", "||0"},
        {R"({"exit_code":"2.0"})", "||2"},
        {R"({"exit_code":-2147483648})", "||-2147483648"},
        {R"({"exit_code":2147483647})", "||2147483647"},
        {R"({"exit_code":2.5})", "fails"},
        {R"({"exit_code":2147483648})", "fails"},
        {R"({"exit_code":4294967295})", "fails"},
        {R"({"exit_code":9223372036854775808})", "fails"},
        {R"({"exit_code":null})", "fails"},
        {R"({"exit_code":true})", "fails"},
        {R"({"exit_code":[1]})", "fails"},
        {R"({"exit_code":{}})", "fails"},
        {R"({"exit_code":""})", "fails"},
        {R"({"exit_code":"-"})", "fails"},
        {R"({"exit_code":" 3"})", "fails"},
        {R"({"exit_code":"3a"})", "fails"},
        {R"({"exit_code":"+3"})", "fails"},
        {R"({"exit_code":"1_0"})", "fails"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(status_of(body), want) << body;
}

TEST(PersonBindingsAnswer, ListsRolesInByteOrderAndWritesEveryMember) {
    EXPECT_EQ(to_json(PersonBindingsResp{true, person_binding_list({})}),
              R"({"ok":true,"roles":[]})");
    people::PersonRoleBindings map;
    // The roles go in unsorted, so the order checked below has to come from person_binding_list.
    // In bytes the hyphen sorts before digits, digits before the underscore and that before
    // letters, and the bare dev comes first as the prefix of the rest.
    for (const char* role : {"devops", "dev_ops", "dev1", "dev-lead", "dev"})
        map.emplace_back(role, people::PersonRoleBinding{});
    // Entry 0 is devops, the first one inserted. Its preferred people are out of alphabetical
    // order on purpose: the answer must keep them as given, unlike the roles.
    map[0].second = {"ann", {"qa-lead", "api-lead"}};
    std::string order;
    for (const auto& entry : person_binding_list(map)) order += entry.role + " ";
    EXPECT_EQ(order, "dev dev-lead dev1 dev_ops devops ");
    // Only devops stays. The role added next sorts ahead of it and has a quote in its name, which
    // the answer must escape.
    map.resize(1);
    map.emplace_back("a\"b", people::PersonRoleBinding{});
    EXPECT_EQ(to_json(PersonBindingsResp{true, person_binding_list(map)}),
              R"({"ok":true,"roles":[{"role":"a\"b","person_id":"","preferred_people":[]},)"
              R"({"role":"devops","person_id":"ann","preferred_people":["qa-lead","api-lead"]}]})");
}

TEST(PersonSessionAnswers, AreCompactWithUtf8Text) {
    EXPECT_EQ(to_json(PersonSessionsResponse{}), R"({"ok":true,"sessions":[]})");
    people::PersonSession s;
    s.id = "s1";
    s.person = "Zoë \"Z\"\n";
    // Unset text members are written as empty strings, not left out. In the raw literal the
    // backslash and n are two characters, the escaped form of the real newline in the name, while
    // ë stays plain UTF-8.
    const std::string one =
        R"({"id":"s1","person_id":"","person":"Zoë \"Z\"\n","role":"","project_id":"",)"
        R"("cwd":"","provider":"","model":"","status":"","started_at":"","ended_at":"",)"
        R"("exit_code":-1})";
    EXPECT_EQ(to_json(PersonSessionResponse{true, s}), R"({"ok":true,"session":)" + one + "}");
    // The same session twice shows the comma between list entries.
    EXPECT_EQ(to_json(PersonSessionsResponse{true, {s, s}}),
              R"({"ok":true,"sessions":[)" + one + "," + one + "]}");
}

TEST(PeopleAnswers, KeepMemberOrderAndUtf8) {
    // The escaped ë is decoded on parsing and goes out as UTF-8 in these answers, whereas
    // person_text above writes it as an escape. The number 2.0 comes out as 2, and y stays ahead
    // of x.
    auto doc = platform::json::parse(R"({"id":"a","name":"Zo\u00eb","n":2.0,"b":{"y":1,"x":2}})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(to_json(PersonResponse{true, *doc}),
              R"({"ok":true,"person":{"id":"a","name":"Zoë","n":2,"b":{"y":1,"x":2}}})");
    EXPECT_EQ(to_json(PeopleListResponse{}), R"({"ok":true,"people":[]})");
    EXPECT_EQ(to_json(PeopleListResponse{true, {*doc}}),
              R"({"ok":true,"people":[{"id":"a","name":"Zoë","n":2,"b":{"y":1,"x":2}}]})");
}

}  // namespace
}  // namespace quillmesh::server
