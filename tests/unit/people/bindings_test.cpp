/*
 * Exercises the reader, the text form and the writer of the bindings that tie roles to people,
 * stored in people/bindings.yaml of a workspace. The reader tests put raw text, a link or a pipe
 * at that path and expect either bindings or an exact message. The writer tests go the other way
 * and read the result back, so the two sides must agree on ids, quoting and layout. Failure tests
 * check that a refused or broken write leaves the old contents in place and no temporary file of
 * its own behind. Each case builds its own workspace, so no file carries over.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/people/people.h"
#include "failing_disk.h"
#include "people_fixture.h"
#include "test_support.h"

namespace people = quillmesh::core::people;
using people::PersonRoleBinding;
using people::PersonRoleBindings;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::PeopleWorkspace;
using quillmesh::testing::read_file;

namespace {

// The closing newline matters, since callers append the next YAML key straight after it.
const std::string kSpec = "spec: quillmesh/people-bindings@1\n";

// Builds n roles named r0, r1 and so on, all with valid and distinct ids, so that only their
// number can be at fault. The table uses 65.
std::string roles_of(int n) {
    std::string out = kSpec + "roles:\n";
    for (int i = 0; i < n; ++i) out += "  r" + std::to_string(i) + ": {}\n";
    return out;
}
// Lists p0 to p(n-1) without repeats; with 33 of them the count is refused and not a duplicate.
std::string preferred_of(int n) {
    std::string out = kSpec + "roles:\n  implementer:\n    preferred_people: [";
    for (int i = 0; i < n; ++i) out += (i ? ", p" : "p") + std::to_string(i);
    return out + "]\n";
}

TEST(PeopleBindingsReader, RefusesEachFaultWithItsMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The order of checks shows in the messages. The number of top-level members comes first: the
    // spec line alone, or three members, counts as unsupported fields, and only a document with
    // two members is told which one is missing. Role entries work alike: three members are refused
    // before person_id is read, while with two a bad person_id is reported ahead of the unknown x.
    const Case cases[] = {
        {"", "people bindings file has invalid size"},
        {kSpec + "roles: {}\n#" + std::string(65536, 'x') + "\n",
         "people bindings file has invalid size"},
        {"spec: [unterminated\n", "people bindings file is invalid YAML: "},
        {"- spec\n- roles\n", "people bindings file must be an object"},
        {kSpec, "people bindings file contains unsupported fields"},
        {kSpec + "roles: {}\nextra: 1\n", "people bindings file contains unsupported fields"},
        {kSpec + "other: {}\n", "people bindings roles are required"},
        {"roles: {}\nother: x\n", "people bindings spec is required"},
        {"spec: 1\nroles: {}\n", "people bindings spec must be text"},
        {"spec: quillmesh/people-bindings@2\nroles: {}\n", "unsupported people bindings spec"},
        {kSpec + "roles:\n", "people bindings roles must be an object"},
        {kSpec + "roles: [a]\n", "people bindings roles must be an object"},
        {roles_of(65), "people bindings has too many role entries"},
        {kSpec + "roles:\n  Implementer: {}\n", "people bindings contains an invalid role id"},
        {kSpec + "roles:\n  implementer: ada\n",
         "people bindings role preferences must be objects"},
        {kSpec + "roles:\n  implementer: {person_id: ada, preferred_people: [], x: 1}\n",
         "people bindings contains unsupported role fields"},
        // The third member is refused before person_id is looked at.
        {kSpec + "roles:\n  implementer: {person_id: Ada, preferred_people: [], x: 1}\n",
         "people bindings contains unsupported role fields"},
        {kSpec + "roles:\n  implementer: {person_id: Ada, x: 1}\n",
         "people bindings contains an invalid person id"},
        {kSpec + "roles:\n  implementer: {person_id: ada, x: 1}\n",
         "people bindings contains unsupported role fields"},
        {kSpec + "roles:\n  implementer:\n    person_id: 123\n",
         "people bindings person_id must be text"},
        {kSpec + "roles:\n  implementer:\n    preferred_people: ada\n",
         "people bindings preferred_people must be a list"},
        {preferred_of(33), "people bindings has too many preferred People for implementer"},
        {kSpec + "roles:\n  implementer:\n    preferred_people: [ada, 7]\n",
         "people bindings preferred_people must contain ids"},
        {kSpec + "roles:\n  implementer:\n    preferred_people: [ada, bo, ada]\n",
         "people bindings has an invalid or duplicate preferred Person for implementer"},
        {kSpec + "roles:\n  implementer:\n    preferred_people: [Ada]\n",
         "people bindings has an invalid or duplicate preferred Person for implementer"},
    };
    for (const auto& c : cases) {
        PeopleWorkspace w;
        w.dir.write("people/bindings.yaml", c.text);
        auto r = people::read_person_bindings(w.ws());
        ASSERT_FALSE(r.ok()) << c.text.substr(0, 120);
        // The YAML message ends in a space because the parser's own explanation follows it. Every
        // message is compared as a prefix, and those that do not end in a space must also match in
        // full.
        EXPECT_EQ(r.message().substr(0, c.message.size()), c.message) << c.text.substr(0, 120);
        if (c.message.back() != ' ') {
            EXPECT_EQ(r.message(), c.message);
        }
    }
}

TEST(PeopleBindingsReader, ReadsRolesInFileOrder) {
    PeopleWorkspace w;
    // A missing file is not an error; it reads as no bindings.
    auto missing = people::read_person_bindings(w.ws());
    ASSERT_TRUE(missing.ok());
    EXPECT_TRUE(missing->empty());

    std::string text = kSpec +
                       "roles:  # edited by hand\n"
                       "  reviewer: {}\n"
                       "  implementer:\n"
                       "    preferred_people: [bo, ada]\n"
                       "    person_id: ada\n";
    // Blank lines bring the file to exactly 65536 bytes, the largest size accepted. The oversized
    // case in the fault table is valid YAML too, so size alone decides there.
    text += std::string(65536 - text.size(), '\n');
    w.dir.write("people/bindings.yaml", text);
    auto r = people::read_person_bindings(w.ws());
    ASSERT_TRUE(r.ok()) << r.message();
    // Roles come back in file order, reviewer first, and person_id is found even though it stands
    // after the list.
    EXPECT_EQ(*r, (PersonRoleBindings{{"reviewer", {}}, {"implementer", {"ada", {"bo", "ada"}}}}));
}

TEST(PeopleBindingsReader, RefusesALinkAndDoesNotBlockOnAPipe) {
    PeopleWorkspace w;
    const std::string real = w.dir.write("real.yaml", kSpec + "roles: {}\n");
    quillmesh::testing::make_dirs(w.people());
    ASSERT_EQ(::symlink(real.c_str(), w.people("bindings.yaml").c_str()), 0);
    EXPECT_EQ(people::read_person_bindings(w.ws()).message(), "people bindings file is a symlink");

    // Opening a pipe for reading normally waits until a writer appears. A reader that did so would
    // hang the test here and not fail it.
    PeopleWorkspace fifo;
    quillmesh::testing::make_dirs(fifo.people());
    ASSERT_EQ(::mkfifo(fifo.people("bindings.yaml").c_str(), 0600), 0);
    EXPECT_EQ(people::read_person_bindings(fifo.ws()).message(),
              "people bindings file cannot be read");
}

// Roles are sorted by id, so implementer comes out first although reviewer was passed first. A
// role without a person has no person_id line, but its preferred_people list is still written.
TEST(PeopleBindingsWriter, WritesTheDocumentedLayout) {
    EXPECT_EQ(
        people::person_bindings_text({{"reviewer", {}}, {"implementer", {"ada", {"bo", "cy"}}}}),
        "spec: quillmesh/people-bindings@1\n"
        "roles:\n"
        "  implementer:\n"
        "    person_id: ada\n"
        "    preferred_people: [bo, cy]\n"
        "  reviewer:\n"
        "    preferred_people: []\n");
    EXPECT_EQ(people::person_bindings_text({}), "spec: quillmesh/people-bindings@1\nroles: {}\n");
}

TEST(PeopleBindingsWriter, EveryFormReadsBackAsTheSameBindings) {
    // Ids that a plain YAML scalar would turn into numbers, booleans or null are quoted.
    const PersonRoleBindings maps[] = {
        {},
        {{"implementer", {"ada", {}}}},
        {{"implementer", {"", {"bo", "cy"}}}},
        {{"implementer", {"ada", {"bo", "cy"}}}, {"reviewer", {}}},
        {{"a", {"123", {"1e5", "0x1f", "1_000", "0o7", "1e-5"}}},
         {"b", {"true", {"false", "null", "yes", "no", "on", "off", "y", "n", "nan", "inf"}}},
         {"c", {"007", {"1_5", "0b1", "12-34", "1_0-x"}}},
         {"123", {"tilde", {}}}},
    };
    for (const auto& map : maps) {
        PeopleWorkspace w;
        ASSERT_TRUE(people::write_person_bindings(w.ws(), map).ok());
        auto back = people::read_person_bindings(w.ws());
        ASSERT_TRUE(back.ok()) << back.message() << "\n" << read_file(w.people("bindings.yaml"));
        // The writer sorts by role id, so the expected bindings are sorted the same way. In the
        // last map the role 123 is passed last but comes back first, since digits order before
        // letters.
        PersonRoleBindings sorted = map;
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        EXPECT_EQ(*back, sorted) << read_file(w.people("bindings.yaml"));
    }
}

// An id is written into YAML, so a line break in it would start a new line of the document: the
// first case would add a second role named forged. The writer checks ids before it creates
// anything, hence the check that no file exists.
TEST(PeopleBindingsWriter, RefusesIdsTheReaderWouldRefuse) {
    const struct {
        PersonRoleBindings map;
        std::string message;
    } cases[] = {
        {{{"impl\n  forged:", {}}}, "people bindings contains an invalid role id"},
        {{{"implementer", {"ada\"", {}}}}, "people bindings contains an invalid person id"},
        {{{"implementer", {"ada\nroles: {}", {}}}},
         "people bindings contains an invalid person id"},
        {{{"implementer", {"", {"bo", "c y"}}}}, "people bindings contains an invalid person id"},
    };
    for (const auto& c : cases) {
        PeopleWorkspace w;
        EXPECT_EQ(people::write_person_bindings(w.ws(), c.map).message(), c.message);
        EXPECT_FALSE(quillmesh::testing::path_exists(w.people("bindings.yaml")));
    }
}

TEST(PeopleBindingsWriter, RefusesLinksAndBusyNamesAndCleansUpAFailedWrite) {
    // Has to equal the temporary name the writer picks, which contains the process id. Otherwise
    // the busy case would not collide and the cleanup check would look at the wrong path.
    const std::string tmp_name = "bindings.yaml." + std::to_string(::getpid()) + ".tmp";
    const PersonRoleBindings map = {{"implementer", {"ada", {}}}};
    {
        // Writing through the link would change a file outside the people directory, so the
        // target's contents are compared as well.
        PeopleWorkspace w;
        const std::string elsewhere = w.dir.write("elsewhere.yaml", "keep\n");
        quillmesh::testing::make_dirs(w.people());
        ASSERT_EQ(::symlink(elsewhere.c_str(), w.people("bindings.yaml").c_str()), 0);
        EXPECT_EQ(people::write_person_bindings(w.ws(), map).message(),
                  "people bindings storage is a symlink");
        EXPECT_EQ(read_file(elsewhere), "keep\n");
    }
    {
        // A file that already has the temporary name counts as another write in progress, so the
        // writer gives up and does not reuse it.
        PeopleWorkspace w;
        w.dir.write("people/" + tmp_name, "");
        EXPECT_EQ(people::write_person_bindings(w.ws(), map).message(),
                  "people bindings write is busy");
    }
    // The new text goes to the temporary file and is then renamed over the old one, so a failure
    // at either step leaves the previous bindings readable. The message tells which step failed:
    // written for the write, saved for the rename.
    for (auto op : {FailingDisk::Op::write, FailingDisk::Op::rename}) {
        PeopleWorkspace w;
        w.dir.write("people/bindings.yaml", kSpec + "roles: {}\n");
        FailingDisk disk(op, 1);
        EXPECT_EQ(people::write_person_bindings(w.ws(), map, disk).message(),
                  std::string(op == FailingDisk::Op::write ? "people bindings cannot be written"
                                                           : "people bindings cannot be saved") +
                      ": " + w.people("bindings.yaml") + ": Input/output error");
        EXPECT_EQ(read_file(w.people("bindings.yaml")), kSpec + "roles: {}\n");
        EXPECT_FALSE(quillmesh::testing::path_exists(w.people(tmp_name)));
    }
}

}  // namespace
