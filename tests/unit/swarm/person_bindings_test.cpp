/*
 * Runs resolve_swarm_person_bindings for the pair recipe in temporary workspaces holding
 * hand-picked people. The main test is a table: each row's people and optional bindings file are
 * written to disk, the resolver gets the explicit bindings, and the whole role-to-person map or
 * the exact error text is compared. A second test covers failures that come from the people
 * directory itself, where one bad entry or a symlink must stop resolution instead of being
 * skipped. Files have to be in place before the resolver is called, since they are its input next
 * to the explicit map.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/people/people.h"
#include "core/swarm/catalogue/person_bindings.h"
#include "people_fixture.h"
#include "test_support.h"

namespace swarm = quillmesh::core::swarm;
using quillmesh::testing::PeopleWorkspace;
using Map = std::map<std::string, std::string>;

namespace {

struct Person {
    std::string id;
    std::string role;
    bool archived = false;
    // Raw JSON members handed to the fixture with the person, such as
    // "definition_id":"code-reviewer"; write them without a surrounding brace or comma, as the
    // existing row does.
    std::string extra = "";
};

struct Scenario {
    std::string name;
    std::vector<Person> people;
    std::string bindings;  // "" for no file
    Map explicit_bindings;
    // Compared as a whole map, so a role that nobody fills must be left out here, and an extra
    // binding fails the row. It is not looked at when error is set.
    Map expected;
    std::string error = "";  // set when resolution must fail
};

// The text is appended as it stands, so the caller supplies the two-space indent and the final
// newline. The row with a third member depends on that newline: "extra: 1" then starts at column
// zero, as a sibling of spec and roles.
std::string binding_file(const std::string& roles) {
    return "spec: quillmesh/people-bindings@1\nroles:\n" + roles;
}

// The pair recipe: implementer (persona implementer), reviewer (persona code-reviewer),
// integrator (persona architect).
TEST(PersonRoleResolution, PairRecipeScenarios) {
    const std::string code_reviewer = R"("definition_id":"code-reviewer")";
    // The order of people within a row is deliberate. In the first, abe is added after ann and
    // still wins, so the order of adding does not count. In the third, zed is archived, nob has
    // another role and ghost does not exist, which leaves amy, although abe would come first in
    // the listing. The row with an explicit reviewer shows that such a binding needs no matching
    // role: ann is an implementer, yet she stays reviewer and amy fills the role she would have
    // had by default.
    const Scenario scenarios[] = {
        {"the listing alone, first fitting person in file order",
         {{"cat", "integrator"},
          {"bob", "reviewer"},
          {"ann", "implementer"},
          {"abe", "implementer"}},
         "",
         {},
         {{"implementer", "abe"}, {"reviewer", "bob"}, {"integrator", "cat"}}},
        {"the default person of the bindings file",
         {{"abe", "implementer"}, {"amy", "implementer"}},
         binding_file("  implementer:\n    person_id: amy\n"),
         {},
         {{"implementer", "amy"}}},
        {"an archived or unfitting default gives way to the first fitting preferred person",
         {{"zed", "implementer", true},
          {"nob", "reviewer"},
          {"amy", "implementer"},
          {"abe", "implementer"},
          {"bob", "reviewer"}},
         binding_file(
             "  implementer:\n    person_id: zed\n    preferred_people: [nob, ghost, amy]\n"),
         {},
         {{"implementer", "amy"}, {"reviewer", "bob"}}},
        {"without a fitting candidate the listing decides",
         {{"zed", "implementer", true}, {"abe", "implementer"}},
         binding_file("  implementer:\n    person_id: zed\n"),
         {},
         {{"implementer", "abe"}}},
        {"a person fits through definition_id equal to the role's persona",
         {{"dee", "critic", false, code_reviewer}},
         "",
         {},
         {{"reviewer", "dee"}}},
        {"an archived person is skipped",
         {{"ann", "implementer", true}, {"ben", "implementer"}},
         "",
         {},
         {{"implementer", "ben"}}},
        {"everyone archived binds nobody",
         {{"ann", "implementer", true}, {"bob", "reviewer", true}},
         "",
         {},
         {}},
        {"a person takes one role: the earlier role of the recipe wins",
         {{"xen", "implementer", false, code_reviewer}},
         "",
         {},
         {{"implementer", "xen"}}},
        {"a bound default already taken explicitly is passed over",
         {{"ann", "implementer"}, {"amy", "implementer"}},
         binding_file("  implementer:\n    person_id: ann\n"),
         {{"reviewer", "ann"}},
         {{"reviewer", "ann"}, {"implementer", "amy"}}},
        {"roles outside the recipe in the bindings file are ignored",
         {{"ann", "implementer"}},
         binding_file("  planner:\n    person_id: ann\n"),
         {},
         {{"implementer", "ann"}}},

        {"explicit role outside the recipe",
         {{"ann", "implementer"}},
         "",
         {{"planner", "ann"}},
         {},
         "person binding role planner is not in recipe pair"},
        {"explicit person bound twice",
         {{"ann", "implementer"}},
         "",
         {{"implementer", "ann"}, {"reviewer", "ann"}},
         {},
         "person ann is bound to more than one role"},
        {"explicit unknown person",
         {},
         "",
         {{"implementer", "ghost"}},
         {},
         "person binding implementer: person not found"},
        {"explicit archived person",
         {{"ann", "implementer", true}},
         "",
         {{"implementer", "ann"}},
         {},
         "person ann is archived and cannot be assigned"},
        {"a bindings file of 0 bytes",
         {{"ann", "implementer"}},
         "\x01",
         {},
         {},
         "people bindings file has invalid size"},
        {"a bindings file with a third member",
         {{"ann", "implementer"}},
         binding_file("  implementer: {}\n") + "extra: 1\n",
         {},
         {},
         "people bindings file contains unsupported fields"},
    };
    for (const auto& s : scenarios) {
        // A new workspace per row keeps one row's people and bindings file from changing the next
        // row's result.
        PeopleWorkspace w;
        for (const auto& p : s.people) w.add(p.id, p.role, p.archived, p.extra);
        // "\x01" stands for an empty file.
        if (!s.bindings.empty())
            w.dir.write("people/bindings.yaml", s.bindings == "\x01" ? "" : s.bindings);
        auto r = swarm::resolve_swarm_person_bindings(w.ws(), "pair", s.explicit_bindings);
        if (s.error.empty()) {
            // Has to be an ASSERT, because the next line dereferences r, which holds a map only on
            // success.
            ASSERT_TRUE(r.ok()) << s.name << ": " << r.message();
            EXPECT_EQ(*r, s.expected) << s.name;
        } else {
            ASSERT_FALSE(r.ok()) << s.name;
            EXPECT_EQ(r.message(), s.error) << s.name;
        }
    }
}

TEST(PersonRoleResolution, FailsOnAnyBadPersonFileOrALinkedPeopleDirectory) {
    struct Case {
        std::string file;
        std::string content;
        std::string error;
    };
    // The first file parses but lacks a name. The second holds a person written for the id bob, so
    // what is rejected is the capital letter in the file name.
    const Case cases[] = {
        {"bad.json", R"({"spec":"quillmesh/person@1","id":"bad"})",
         "person bad is invalid: name is required"},
        {"Bob.json", quillmesh::testing::person_json("bob", "reviewer"), "invalid person id"},
    };
    for (const auto& c : cases) {
        PeopleWorkspace w;
        // On her own ann would be bound as implementer, so the error shows that a good person does
        // not make up for a bad file beside her.
        w.add("ann", "implementer");
        w.dir.write("people/" + c.file, c.content);
        EXPECT_EQ(swarm::resolve_swarm_person_bindings(w.ws(), "pair", {}).message(), c.error);
    }
    // Nobody is added here, because symlink fails when its target path already exists and the
    // people directory must still be absent.
    PeopleWorkspace w;
    quillmesh::testing::TempDir real;
    // The linked directory holds a well-formed person, which leaves the link itself as the only
    // reason to refuse.
    real.write("ann.json", quillmesh::testing::person_json("ann", "implementer"));
    ASSERT_EQ(::symlink(real.path().c_str(), w.people().c_str()), 0);
    EXPECT_EQ(swarm::resolve_swarm_person_bindings(w.ws(), "pair", {}).message(),
              "people directory is a symlink");
}

}  // namespace
