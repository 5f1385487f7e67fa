// The people and role-binding routes against a real server whose working directory is the
// workspace: answers, their statuses, the files they leave, and writes racing each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "people_fixture.h"
#include "server_runner.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

// Drives the people and role-binding routes over HTTP and checks the answer, its status and the
// files left in the workspace together. Each test builds its own PeopleApi, whose server process
// has the workspace as its working directory, so a file planted through at() or add() is what the
// next call() meets, and a file read back is what the server wrote. Answers are mostly compared as
// one whole string of status and body, so member order and exact wording count. The last test
// sends writes from several threads and checks, once all are joined, that the creates, the new
// goal and both bindings are there.
struct PeopleApi {
    ServerProcess s;
    // Taken from s, so s has to stay declared above it: members are built in the order of their
    // declaration.
    std::string ws = s.cwd;

    std::string at(const std::string& rel) const { return ws + "/" + rel; }
    // Writes the person file straight to disk, past the server and its checks, so a test can start
    // from an archived person or put one back between rounds. The stream is a temporary: it is
    // flushed and closed at the end of the statement, so the next request finds the file whole.
    void add(const std::string& id, const std::string& role, bool archived = false) const {
        make_dirs(at("people"));
        std::ofstream(at("people/" + id + ".json")) << person_json(id, role, archived);
    }
    HttpReply call(const std::string& method, const std::string& target,
                   const std::string& body = "") const {
        return http_call(method, s.base() + target, {}, body);
    }
};

TEST(PeopleRoutes, AFreshWorkspaceHasNoPeopleRolesOrSessions) {
    PeopleApi api;
    auto people = api.call("GET", "/api/v1/people");
    EXPECT_EQ(answer(people), R"(200 {"ok":true,"people":[]})");
    EXPECT_EQ(people.headers["content-type"], "application/json");
    EXPECT_EQ(check_against_schema(people.body, "PeopleListResponse"), std::vector<std::string>{});
    auto roles = api.call("GET", "/api/v1/people/bindings");
    EXPECT_EQ(answer(roles), R"(200 {"ok":true,"roles":[]})");
    EXPECT_EQ(check_against_schema(roles.body, "PersonBindingsResponse"),
              std::vector<std::string>{});
    EXPECT_EQ(answer(api.call("GET", "/api/v1/sessions")), R"(200 {"ok":true,"sessions":[]})");
    // Reading creates nothing: after three GETs there is still no people directory.
    EXPECT_FALSE(path_exists(api.at("people")));
}

TEST(PeopleRoutes, CreateReadReplaceAndArchive) {
    PeopleApi api;
    // The budget is sent as 2000.0 and expected back as 2000, so the number is rewritten, while
    // the member order and the non-ASCII name return as they were sent.
    const std::string doc =
        R"({"spec":"quillmesh/person@1","id":"ann","name":"Zoë","role":"implementer",)"
        R"("goal":"Ship.","archived":false,"budget":{"max_tokens":2000.0}})";
    const std::string echoed =
        R"({"spec":"quillmesh/person@1","id":"ann","name":"Zoë","role":"implementer",)"
        R"("goal":"Ship.","archived":false,"budget":{"max_tokens":2000}})";
    auto created = api.call("POST", "/api/v1/people", R"({"person":)" + doc + "}");
    EXPECT_EQ(answer(created), R"(200 {"ok":true,"person":)" + echoed + "}");
    EXPECT_EQ(check_against_schema(created.body, "PersonResponse"), std::vector<std::string>{});
    const std::string stored = read_file(api.at("people/ann.json"));
    EXPECT_NE(stored.find(R"("name":"Zo\u00eb")"), std::string::npos) << stored;
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people", R"({"person":)" + doc + "}")),
              refusal(409, "person already exists"));
    // A refused second create must leave the first file as it was, byte for byte.
    EXPECT_EQ(read_file(api.at("people/ann.json")), stored);
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/ann")),
              R"(200 {"ok":true,"person":)" + echoed + "}");
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people")),
              R"(200 {"ok":true,"people":[)" + echoed + "]}");

    // Replacing: the path word names the person, and the document must agree.
    const std::pair<std::string, std::string> refused[] = {
        {"", refusal(400, "person id is required")},
        {"[]", refusal(400, "request body must be a JSON object")},
        {R"({"person":[]})", refusal(400, "invalid JSON body")},
        {R"({"workspace":"/nowhere","person":{}})", refusal(404, "workspace not found: /nowhere")},
        {R"({"person":{"id":42}})", refusal(400, "person id must be text")},
        {R"({"person":{"id":null}})", refusal(400, "person id must be text")},
        {R"({"person":{"id":"Ann"}})", refusal(400, "person id cannot change")},
        {R"({"person":{"id":"ann"}})", refusal(400, "spec is required")},
    };
    // The rows also pin the order of the checks. An unknown workspace answers 404 although its
    // person is empty, and the id is compared before the rest of the document is judged: "Ann" is
    // told that an id cannot change, while "ann" gets as far as the missing spec.
    for (const auto& [body, want] : refused)
        EXPECT_EQ(answer(api.call("PUT", "/api/v1/people/ann", body)), want) << body;
    // PUT replaces and does not create: a document for an id without a file gets 404, and the next
    // check shows that no file was made.
    EXPECT_EQ(answer(api.call("PUT", "/api/v1/people/bob",
                              R"({"person":)" + person_json("bob", "qa") + "}")),
              refusal(404, "person not found"));
    EXPECT_FALSE(path_exists(api.at("people/bob.json")));
    auto replaced =
        api.call("PUT", "/api/v1/people/ann", R"({"person":)" + person_json("ann", "qa") + "}");
    EXPECT_EQ(answer(replaced), R"(200 {"ok":true,"person":)" + person_json("ann", "qa") + "}");

    // Archiving twice gives the same document, "archived" true in its place.
    const std::string archived = person_json("ann", "qa", true);
    // No body, a blank one, an empty object and a null workspace all mean the server's own
    // workspace. The first pass does the archiving; the other three meet a person who is archived
    // already.
    for (const char* body : {"", " \n", "{}", R"({"workspace":null})"})
        EXPECT_EQ(answer(api.call("POST", "/api/v1/people/ann/archive", body)),
                  R"(200 {"ok":true,"person":)" + archived + "}")
            << body;
    // The number 5 is refused as a body, but an object is taken as its own JSON text and looked up
    // as a path, hence 404. The backslashes belong to the quotes inside the JSON error string.
    const std::pair<std::string, std::string> archive_refused[] = {
        {"[]", refusal(400, "request body must be a JSON object")},
        {"{", refusal(400, "invalid JSON body")},
        {R"({"workspace":null,"other":[1]})", refusal(400, "unknown member: other")},
        {R"({"workspace":5})", refusal(400, "invalid JSON body")},
        {R"({"workspace":{"a":1}})", refusal(404, R"(workspace not found: {\"a\":1})")},
    };
    for (const auto& [body, want] : archive_refused)
        EXPECT_EQ(answer(api.call("POST", "/api/v1/people/ann/archive", body)), want) << body;
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people/bob/archive")),
              refusal(404, "person not found"));
    // The capital letter makes the id malformed, so the answer is 400 here, where the well-formed
    // but absent bob above got 404.
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people/Bob/archive")),
              refusal(400, "invalid person id"));
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/Bob")), refusal(400, "invalid person id"));
}

// Every people body is read alike: keys once their escapes are read, no raw control byte in a
// string, and the person's text checked as it was sent.
TEST(PeopleRoutes, BodiesAreReadByOneRule) {
    PeopleApi api;
    api.add("ann", "qa");
    const std::string stored = read_file(api.at("people/ann.json"));
    const std::string elsewhere = R"("work\u0073pace":"/nonexistent")";
    const std::string not_found = refusal(404, "workspace not found: /nonexistent");
    // Create, replace and archive must each decode the key and stop at the missing workspace. The
    // last two checks of the test confirm that ann's file is unchanged and that bob's was not
    // made.
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people",
                              "{" + elsewhere + R"(,"person":)" + person_json("bob", "qa") + "}")),
              not_found);
    EXPECT_EQ(answer(api.call("PUT", "/api/v1/people/ann",
                              "{" + elsewhere + R"(,"person":)" + person_json("ann", "x") + "}")),
              not_found);
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people/ann/archive", "{" + elsewhere + "}")),
              not_found);
    // The literal is split because a hex escape takes every hex digit that follows, and b is one:
    // joined up, \x01b would be the single byte 0x1B and the letter would be gone.
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people/ann/archive",
                              "{\"workspace\":\"a\x01"
                              "b\"}")),
              refusal(400, "invalid JSON body"));

    std::string bad = person_json("ann", "qa");
    // 0xC3 opens a two-byte UTF-8 sequence, but the r after it is no continuation byte.
    // person_json() has to contain "work.", since replace() at npos throws std::out_of_range.
    bad.replace(bad.find("work."), 5, "w\xC3rk.");
    EXPECT_EQ(answer(api.call("PUT", "/api/v1/people/ann", R"({"person":)" + bad + "}")),
              refusal(400, "person document is not valid UTF-8"));
    std::string bad_new = person_json("bob", "qa");
    // 0xFF occurs nowhere in UTF-8, so create meets another kind of bad byte than replace did.
    bad_new.replace(bad_new.find("work."), 5, "w\xFFrk.");
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people", R"({"person":)" + bad_new + "}")),
              refusal(400, "person document is not valid UTF-8"));
    EXPECT_EQ(read_file(api.at("people/ann.json")), stored);
    EXPECT_FALSE(path_exists(api.at("people/bob.json")));
}

TEST(PeopleRoutes, StoredFilesTheStoreRefuses) {
    PeopleApi api;
    api.add("ann", "implementer");
    make_dirs(api.at("elsewhere"));
    std::ofstream(api.at("elsewhere/cy.json")) << person_json("cy", "qa");
    // The target is a sound person file with the matching id, so the refusal can only come from
    // the link itself.
    ASSERT_EQ(::symlink(api.at("elsewhere/cy.json").c_str(), api.at("people/cy.json").c_str()), 0);
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/cy")),
              refusal(403, "person file is a symlink"));
    // One refused entry fails the whole list, and ann is not returned without it. The link then
    // goes, so that the later lists reach their own faults.
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people")), refusal(403, "person file is a symlink"));
    ::unlink(api.at("people/cy.json").c_str());

    // The closing brace is missing, so the file stops short of being JSON.
    std::ofstream(api.at("people/bad.json")) << R"({"id":"bad")";
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/bad")),
              refusal(400, "person document is not valid JSON"));
    // The list puts the id before the reason, as the caller did not name a person and could not
    // tell which file is at fault.
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people")),
              refusal(400, "person bad is invalid: person document is not valid JSON"));
    // A replacement does not read what it replaces.
    EXPECT_EQ(
        api.call("PUT", "/api/v1/people/bad", R"({"person":)" + person_json("bad", "qa") + "}")
            .status,
        200);
    // The replacement has just made bad.json valid, so the file name Bob is the one fault left in
    // the directory; the id inside that file is well formed.
    std::ofstream(api.at("people/Bob.json")) << person_json("bob", "qa");
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people")), refusal(400, "invalid person id"));
    ::unlink(api.at("people/Bob.json").c_str());
    // File name and document are well formed but disagree. Archiving has to read the stored
    // document, which is where the mismatch shows.
    std::ofstream(api.at("people/dan.json")) << person_json("eve", "qa");
    EXPECT_EQ(answer(api.call("POST", "/api/v1/people/dan/archive")),
              refusal(400, "person filename does not match id"));
}

// Create takes the id from the body, so a person may be called bindings. A GET of that path still
// answers with the role map, because the fixed route wins over the one with an id; the archive
// path is one segment longer and does reach the person.
TEST(PeopleRoutes, APersonCalledBindingsNeverReachesTheIdRoutesOfThatWord) {
    PeopleApi api;
    ASSERT_EQ(
        api.call("POST", "/api/v1/people", R"({"person":)" + person_json("bindings", "qa") + "}")
            .status,
        200);
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/bindings")), R"(200 {"ok":true,"roles":[]})");
    EXPECT_EQ(api.call("POST", "/api/v1/people/bindings/archive").status, 200);
    // With the single read taken by the role map, the list is where the archiving can be seen.
    EXPECT_NE(api.call("GET", "/api/v1/people").body.find(R"("archived":true)"), std::string::npos);
}

TEST(PeopleRoutes, TheGuardComesBeforeTheBody) {
    PeopleApi api;
    // The body is not JSON and ann does not exist, and either would give an error of its own.
    // Getting 403 shows that the header was judged first.
    auto r = http_call("PUT", api.s.base() + "/api/v1/people/ann", {"Sec-Fetch-Site: cross-site"},
                       "not json");
    EXPECT_EQ(answer(r), refusal(403, "cross-site request forbidden"));
}

TEST(BindingsRoutes, BindClearAndReadBack) {
    PeopleApi api;
    api.add("ann", "implementer");
    api.add("old", "reviewer", true);
    // An id of digits alone would be a number if YAML held it bare, so the file check below
    // expects it in quotes.
    api.add("123", "qa");
    auto put = [&](const std::string& body) {
        return api.call("PUT", "/api/v1/people/bindings", body);
    };
    // Clearing a role nobody holds adds nothing, and the empty map reads back.
    EXPECT_EQ(answer(put(R"({"recipe":"pair","roles":{"implementer":""}})")),
              R"(200 {"ok":true,"roles":[]})");
    // The request still writes the file. The explicit {} keeps roles a map, where a bare key would
    // read back as a YAML null.
    EXPECT_EQ(read_file(api.at("people/bindings.yaml")),
              "spec: quillmesh/people-bindings@1\nroles: {}\n");
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/bindings")), R"(200 {"ok":true,"roles":[]})");

    // The reviewer is sent first, yet the answer and the file both begin with the implementer:
    // roles are put in name order.
    auto bound = put(R"({"recipe":"pair","roles":{"reviewer":"123","implementer":"ann"}})");
    const std::string both =
        R"(200 {"ok":true,"roles":[{"role":"implementer","person_id":"ann","preferred_people":[]},)"
        R"({"role":"reviewer","person_id":"123","preferred_people":[]}]})";
    EXPECT_EQ(answer(bound), both);
    EXPECT_EQ(check_against_schema(bound.body, "PersonBindingsResponse"),
              std::vector<std::string>{});
    // The empty preferred_people of the answer is left out of the file when the role has a person.
    EXPECT_EQ(read_file(api.at("people/bindings.yaml")),
              "spec: quillmesh/people-bindings@1\nroles:\n  implementer:\n    person_id: ann\n"
              "  reviewer:\n    person_id: \"123\"\n");
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/bindings")), both);

    // An empty body counts as an object without members, so it fails for want of a role and not as
    // bad JSON.
    const std::pair<std::string, std::string> refused[] = {
        {"", refusal(400, "select at least one recipe role")},
        {"[]", refusal(400, "request body must be a JSON object")},
        {"{", refusal(400, "invalid JSON body")},
        {R"({"recipe":"pair","roles":{"qa":"ann"}})",
         refusal(400, "role qa is not in recipe pair")},
        {R"({"roles":{"qa":"ann"}})", refusal(400, "role qa is not in recipe ")},
        {R"({"recipe":"pair","roles":{"symlink":"ann"}})",
         refusal(403, "role symlink is not in recipe pair")},
        {R"({"recipe":"pair","roles":{"implementer":"Ann"}})",
         refusal(400, "invalid Person id for implementer")},
        {R"({"recipe":"pair","roles":{"implementer":"bob"}})",
         refusal(404, "Person for implementer: person not found")},
        {R"({"recipe":"pair","roles":{"implementer":"old"}})",
         refusal(400, "Person old is archived and cannot be a default")},
        {R"({"recipe":"pair","roles":{"reviewer":"","implementer":"old"}})",
         refusal(400, "Person old is archived and cannot be a default")},
    };
    // No row may change the file, as the read after the loop shows. The last row joins an allowed
    // clear of the reviewer with a refused bind, so a request has to be checked whole before any
    // of it is applied.
    for (const auto& [body, want] : refused) EXPECT_EQ(answer(put(body)), want) << body;
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/bindings")), both);
}

TEST(BindingsRoutes, AHandEditedFileIsRewrittenWithItsPreferencesKept) {
    PeopleApi api;
    api.add("ann", "implementer");
    make_dirs(api.at("people"));
    // Valid YAML in forms the server does not write itself: a comment, a quoted spec, maps in
    // braces and a role with nothing in it.
    std::ofstream(api.at("people/bindings.yaml"))
        << "# edited by hand\nspec: \"quillmesh/people-bindings@1\"\nroles:\n"
           "  reviewer: {person_id: ann, preferred_people: [bo, cy]}\n  custom: {}\n";
    EXPECT_EQ(api.call("PUT", "/api/v1/people/bindings",
                       R"({"recipe":"team","roles":{"reviewer":"","planner":"ann"}})")
                  .status,
              200);
    // The file is written anew from the parsed data, so the comment and the quotes are gone and
    // the roles stand in name order. Clearing the reviewer drops the person_id alone. A role
    // without a person shows its list even when that is empty, which gives custom a body; planner
    // has a person and omits it.
    EXPECT_EQ(read_file(api.at("people/bindings.yaml")),
              "spec: quillmesh/people-bindings@1\nroles:\n  custom:\n    preferred_people: []\n"
              "  planner:\n    person_id: ann\n  reviewer:\n    preferred_people: [bo, cy]\n");
}

TEST(BindingsRoutes, ALinkedBindingsFileIsRefused) {
    PeopleApi api;
    // Also makes the people directory, which the link below needs.
    api.add("ann", "implementer");
    std::ofstream(api.at("other.yaml")) << "spec: quillmesh/people-bindings@1\nroles: {}\n";
    ASSERT_EQ(::symlink(api.at("other.yaml").c_str(), api.at("people/bindings.yaml").c_str()), 0);
    EXPECT_EQ(answer(api.call("GET", "/api/v1/people/bindings")),
              refusal(403, "people bindings file is a symlink"));
    EXPECT_EQ(answer(api.call("PUT", "/api/v1/people/bindings",
                              R"({"recipe":"pair","roles":{"implementer":"ann"}})")),
              refusal(403, "people bindings file is a symlink"));
    // The write must not pass through the link: the file it points to keeps its text.
    EXPECT_EQ(read_file(api.at("other.yaml")), "spec: quillmesh/people-bindings@1\nroles: {}\n");
}

TEST(PeopleRoutes, RacingWritesLoseNothing) {
    PeopleApi api;
    api.add("ann", "implementer");
    api.add("bob", "reviewer");
    // A race seldom shows at the first try, so the whole set runs ten times, with new ids new0 to
    // new9.
    for (int round = 0; round < 10; ++round) {
        const std::string goal = "Round " + std::to_string(round);
        std::string updated = person_json("ann", "implementer");
        // "Do the work." is 12 characters long. The goal carries the round number, so text left by
        // an earlier round cannot satisfy the check.
        updated.replace(updated.find("Do the work."), 12, goal);
        // Otherwise both roles would still be bound from the round before, and a lost binding
        // would go unseen.
        std::remove(api.at("people/bindings.yaml").c_str());
        // Archiving reads the document, changes it and writes it back. If the update came in
        // between, the old goal would return, which the check on ann's file catches; either order
        // without overlap keeps the new goal.
        std::thread archive([&] { api.call("POST", "/api/v1/people/ann/archive"); });
        std::thread update([&] {
            EXPECT_EQ(api.call("PUT", "/api/v1/people/ann", R"({"person":)" + updated + "}").status,
                      200);
        });
        // Both binds change one file. If each read the empty map before the other wrote, the later
        // write would hold its own role alone.
        auto bind = [&](const std::string& role) {
            EXPECT_EQ(api.call("PUT", "/api/v1/people/bindings",
                               R"({"recipe":"team","roles":{")" + role + R"(":"bob"}})")
                          .status,
                      200);
        };
        std::thread planner(bind, "planner");
        std::thread reviewer(bind, "reviewer");
        // Two creates of one id: one stands, the other is told the person exists.
        const std::string id = "new" + std::to_string(round);
        // Each thread writes its own slot, and the slots are read after the joins, so no lock is
        // needed.
        int created[2] = {0, 0};
        // The two documents differ in role, planner for 0 and qa for 1, so the stored file tells
        // which create won.
        auto create = [&](int i) {
            created[i] = api.call("POST", "/api/v1/people",
                                  R"({"person":)" + person_json(id, i ? "qa" : "planner") + "}")
                             .status;
        };
        std::thread first(create, 0);
        std::thread second(create, 1);
        // The threads use locals of this round by reference, and destroying a std::thread that is
        // still joinable ends the program, so all six are joined before anything is checked.
        for (auto* t : {&archive, &update, &planner, &reviewer, &first, &second}) t->join();
        // The sum is 609 whichever create wins; two successes would give 400 and two refusals 818.
        EXPECT_EQ(created[0] + created[1], 200 + 409);
        const std::string kept = read_file(api.at("people/" + id + ".json"));
        // The winner's document must be there whole, with the line break that ends the stored
        // file. If created[0] is 200, that is the planner one.
        EXPECT_EQ(kept, person_json(id, created[0] == 200 ? "planner" : "qa") + "\n");
        EXPECT_NE(read_file(api.at("people/ann.json")).find(goal), std::string::npos);
        auto roles = api.call("GET", "/api/v1/people/bindings").body;
        EXPECT_NE(roles.find(R"("role":"planner")"), std::string::npos) << roles;
        EXPECT_NE(roles.find(R"("role":"reviewer")"), std::string::npos) << roles;
        // The update sets "archived" back to false; the next round starts from there.
        api.add("ann", "implementer");
    }
}

}  // namespace
