/*
 * Exercises listing, reading and saving person documents as files in a workspace's people folder.
 * Reads are strict: one bad file fails a whole listing, and links and pipes are refused. Saves
 * validate the text, write it in compact form to a temporary file beside the target and then move
 * it into place, so a failure at any step has to leave the old file as it was. Scripted disks fail
 * single operations or change the tree in the middle of a save, to show that neither a fault nor a
 * race loses data or leads a write out of the workspace.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/people/people.h"
#include "failing_disk.h"
#include "people_fixture.h"
#include "real_path_calls.h"
#include "test_support.h"

namespace people = quillmesh::core::people;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::PeopleWorkspace;
using quillmesh::testing::person_json;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

// Reduces documents to their ids in the order given. The lookup is dereferenced unchecked, so each
// document must have an id member.
std::vector<std::string> ids(const std::vector<people::PersonDoc>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.find("id")->text);
    return out;
}

// Mirrors the name the store gives its temporary file, such as alice.json.4242.tmp for process
// 4242. If the store's naming changes, this must change too, or the tests would look at the wrong
// path.
std::string temp_of(const std::string& path) {
    return path + "." + std::to_string(::getpid()) + ".tmp";
}

TEST(PeopleStore, ListsPersonFilesInByteOrderAndSkipsOtherFiles) {
    PeopleWorkspace w;
    w.add("b", "reviewer");
    w.add("a", "implementer");
    w.add("b-1", "reviewer");
    w.dir.write("people/README.md", "# people\n");
    w.dir.write("people/bindings.yaml", "not: [valid\n");
    auto listed = people::list_people(w.ws());
    ASSERT_TRUE(listed.ok()) << listed.message();
    // The order is that of the file names, not the ids: '-' (0x2D) sorts before '.' (0x2E), so
    // b-1.json comes before b.json although "b" sorts before "b-1".
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b-1", "b"}));
}

TEST(PeopleStore, ListingFindsTheWorkspaceOnce) {
    PeopleWorkspace w;
    for (int i = 0; i < 10; ++i) w.add("p" + std::to_string(i), "implementer");
    // The counter also moves during setup, so only its growth across the one call is compared.
    // Resolving the workspace again for each file would give a growth of more than ten here.
    const long before = quillmesh::testing::real_path_calls();
    auto listed = people::list_people(w.ws());
    EXPECT_EQ(quillmesh::testing::real_path_calls() - before, 1);
    ASSERT_TRUE(listed.ok()) << listed.message();
    EXPECT_EQ(listed->size(), 10u);
}

TEST(PeopleStore, OneBadFileFailsTheWholeListing) {
    struct Case {
        std::string name;
        std::string content;  // "" for a directory of that name
        std::string message;
    };
    // Each case should break one rule only. The oversized document, for instance, is a valid
    // person followed by 65536 spaces, which JSON allows as trailing whitespace, so the size alone
    // is at fault. The name ".json" leaves an empty id.
    const Case cases[] = {
        {"Bob.json", person_json("bob", "reviewer"), "invalid person id"},
        {".json", person_json("x", "reviewer"), "invalid person id"},
        {"alice.json", person_json("bob", "reviewer"), "person filename does not match id"},
        {"alice.json",
         R"({"spec":"quillmesh/person@1","id":"alice","name":"A","role":"r","goal":"g"})",
         "person alice is invalid: archived is required"},
        {"alice.json", person_json("alice", "reviewer") + std::string(65536, ' '),
         "person alice is invalid: person document has invalid size"},
        {"dir.json", "", "person dir cannot be read"},
    };
    for (const auto& c : cases) {
        PeopleWorkspace w;
        // A valid neighbour: a listing that skipped the bad file would succeed with this one
        // person, and the test would catch it.
        w.add("aaa", "reviewer");
        if (c.content.empty())
            quillmesh::testing::make_dirs(w.people(c.name));
        else
            w.dir.write("people/" + c.name, c.content);
        auto listed = people::list_people(w.ws());
        ASSERT_FALSE(listed.ok()) << c.name;
        EXPECT_EQ(listed.message(), c.message) << c.name;
    }
}

TEST(PeopleStore, NeverFollowsLinksOrBlocksOnAPipe) {
    PeopleWorkspace w;
    // The target is a valid document whose id matches the link's name, so nothing but the link
    // itself gives a reason to refuse it.
    const std::string outside = w.dir.write("elsewhere/alice.json", person_json("alice", "r"));
    quillmesh::testing::make_dirs(w.people());
    ASSERT_EQ(::symlink(outside.c_str(), w.people("alice.json").c_str()), 0);
    EXPECT_EQ(people::list_people(w.ws()).message(), "person file is a symlink");
    EXPECT_EQ(people::read_person(w.ws(), "alice").message(), "person file is a symlink");

    PeopleWorkspace fifo;
    fifo.add("bob", "reviewer");
    // Opening a pipe for reading normally waits until a writer appears. None ever does here, so a
    // blocking open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.people("carol.json").c_str(), 0600), 0);
    EXPECT_EQ(people::list_people(fifo.ws()).message(), "person carol cannot be read");
    EXPECT_EQ(people::read_person(fifo.ws(), "carol").message(), "person cannot be read");
}

TEST(PeopleStore, ALinkedPeopleDirectoryFailsEveryOperation) {
    PeopleWorkspace w;
    TempDir real;
    real.write("alice.json", person_json("alice", "reviewer"));
    // The linked folder holds a valid person, so following the link would make the listing and the
    // read succeed.
    ASSERT_EQ(::symlink(real.path().c_str(), w.people().c_str()), 0);
    const std::string message = "people directory is a symlink";
    EXPECT_EQ(people::person_dir(w.ws()).message(), message);
    EXPECT_EQ(people::list_people(w.ws()).message(), message);
    EXPECT_EQ(people::read_person(w.ws(), "alice").message(), message);
    EXPECT_EQ(people::save_person(w.ws(), person_json("bob", "r"), true).message(), message);
    EXPECT_EQ(people::read_person_bindings(w.ws()).message(), message);
    // The save has to be refused before it writes, and a file in the link's target would show that
    // it was not.
    EXPECT_FALSE(quillmesh::testing::path_exists(real("bob.json")));
}

TEST(PeopleStore, WorkspaceWithoutPeopleReadsEmptyAndFirstSaveCreatesTheDirectory) {
    PeopleWorkspace w;
    auto listed = people::list_people(w.ws());
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    // A missing people folder reads as a missing person, while a malformed id and a missing
    // workspace keep messages of their own.
    EXPECT_EQ(people::read_person(w.ws(), "alice").message(), "person not found");
    EXPECT_EQ(people::read_person(w.ws(), "Alice").message(), "invalid person id");
    EXPECT_EQ(people::read_person(w.dir("missing"), "alice").message(), "workspace not found");
    // No folder is made by hand here, so the save has to create it.
    ASSERT_TRUE(people::save_person(w.ws(), person_json("alice", "reviewer"), true).ok());
    EXPECT_EQ(ids(*people::list_people(w.ws())), std::vector<std::string>{"alice"});
}

TEST(PeopleStore, CreateAndUpdateModes) {
    PeopleWorkspace w;
    const std::string path = w.add("alice", "reviewer");
    const std::string before = read_file(path);
    auto again = people::save_person(w.ws(), person_json("alice", "implementer"), true);
    EXPECT_EQ(again.message(), "person already exists");
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(people::save_person(w.ws(), person_json("bob", "r"), false).message(),
              "person not found");
    // The document is validated even in update mode, and an empty object stops at its first
    // required member.
    EXPECT_EQ(people::save_person(w.ws(), "{}", false).message(), "spec is required");

    // Archiving is an ordinary update that sets the flag; the file stays and can still be read.
    auto archived = people::save_person(w.ws(), person_json("alice", "reviewer", true), false);
    ASSERT_TRUE(archived.ok()) << archived.message();
    auto read = people::read_person(w.ws(), "alice");
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->find("archived")->boolean);
}

TEST(PeopleStore, SavesOneCompactEscapedLineThatReadsBackInOrder) {
    PeopleWorkspace w;
    // Input with indentation, raw UTF-8 and a number in exponent form, so that each kind of
    // rewriting shows in the saved line.
    const std::string indented =
        "{\n    \"spec\": \"quillmesh/person@1\",\n    \"id\": \"zoe\",\n"
        "    \"name\": \"Zo\xC3\xAB Ng\xC3\xBA\xE1\xBB\xB5\xE1\xBB\x85n\",\n"
        "    \"role\": \"reviewer\",\n    \"goal\": \"Keep \\\"quotes\\\"\",\n"
        "    \"budget\": {\"max_seconds\": 3.6e3},\n    \"archived\": false\n}\n";
    auto saved = people::save_person(w.ws(), indented, true);
    ASSERT_TRUE(saved.ok()) << saved.message();
    const std::string file = read_file(w.people("zoe.json"));
    // Raw characters become escapes: the bytes E1 BB B5 carry the bits 0001 111011 110101, which
    // is U+1EF5. The number 3.6e3 comes out as 3600, and the line ends with exactly one newline.
    EXPECT_EQ(file,
              R"({"spec":"quillmesh/person@1","id":"zoe","name":"Zo\u00eb Ng\u00fa\u1ef5\u1ec5n",)"
              R"("role":"reviewer","goal":"Keep \"quotes\"","budget":{"max_seconds":3600},)"
              R"("archived":false})"
              "\n");
    auto read = people::read_person(w.ws(), "zoe");
    ASSERT_TRUE(read.ok());
    std::vector<std::string> keys;
    for (const auto& m : read->members) keys.push_back(m.key);
    // Members keep the order of the input text, so a save does not reshuffle a person's file.
    EXPECT_EQ(keys, (std::vector<std::string>{"spec", "id", "name", "role", "goal", "budget",
                                              "archived"}));
    EXPECT_EQ(read->find("name")->text, saved->find("name")->text);
}

TEST(PeopleStore, AnUpdateKeepsTheModeAndRefusesTextItCouldNotKeep) {
    PeopleWorkspace w;
    const std::string path = w.add("alice", "reviewer");
    // An update moves a new file over the old one, so the old permissions survive only if they are
    // carried over to it. A mode as narrow as 0600 makes a lost one visible.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(people::save_person(w.ws(), person_json("alice", "implementer"), false).ok());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string before = read_file(path);
    // The first two goals are JSON escapes for half a surrogate pair, which have no UTF-8 form.
    // The others are raw bytes: C3 needs a continuation byte but a space follows, and C0 AF spells
    // '/' in two bytes where one is required.
    const struct {
        std::string goal, message;
    } cases[] = {
        {"lone \\ud800 half", "person document contains an unpaired surrogate"},
        {"low \\udc00 first", "person document contains an unpaired surrogate"},
        {"bad \xC3 byte", "person document is not valid UTF-8"},
        {"overlong \xC0\xAF", "person document is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        std::string text = person_json("alice", "reviewer");
        // 12 is the length of "Do the work.", the goal text that person_json supplies.
        text.replace(text.find("Do the work."), 12, c.goal);
        EXPECT_EQ(people::save_person(w.ws(), text, false).message(), c.message) << c.goal;
        EXPECT_EQ(read_file(path), before);
    }
}

TEST(PeopleStore, AHeldTemporaryNameIsBusy) {
    PeopleWorkspace w;
    const std::string path = w.add("alice", "reviewer");
    const std::string before = read_file(path);
    w.dir.write("people/" + std::string("alice.json.") + std::to_string(::getpid()) + ".tmp", "");
    EXPECT_EQ(people::save_person(w.ws(), person_json("alice", "x"), false).message(),
              "person write is busy");
    ::unlink(temp_of(path).c_str());
    // An existence test that follows links would call this name free. The save must still treat it
    // as held.
    ASSERT_EQ(::symlink("nowhere", temp_of(path).c_str()), 0);  // dangling
    EXPECT_EQ(people::save_person(w.ws(), person_json("alice", "x"), false).message(),
              "person write is busy");
    EXPECT_EQ(read_file(path), before);
}

TEST(PeopleStore, AFailedWriteOrMoveLeavesNoTemporaryFileBehind) {
    struct Case {
        FailingDisk::Op op;
        std::string message;
    };
    // A failed sync is reported like a failed write, since in both cases the content never safely
    // reached the temporary file; a failed move has its own wording.
    for (const Case& c : {Case{FailingDisk::Op::write, "person cannot be written"},
                          Case{FailingDisk::Op::sync, "person cannot be written"},
                          Case{FailingDisk::Op::rename, "person cannot be saved"}}) {
        PeopleWorkspace w;
        const std::string path = w.add("alice", "reviewer");
        const std::string before = read_file(path);
        FailingDisk disk(c.op, 1);
        // The message names the final path, not the temporary one.
        EXPECT_EQ(people::save_person(w.ws(), person_json("alice", "x"), false, disk).message(),
                  c.message + ": " + path + ": Input/output error");
        EXPECT_EQ(read_file(path), before);
        EXPECT_FALSE(quillmesh::testing::path_exists(temp_of(path)));
        // So the next save is not refused as busy.
        EXPECT_TRUE(people::save_person(w.ws(), person_json("alice", "x"), false).ok());
    }
}

}  // namespace

namespace {

// The people folder lies in a tree a user clones: a folder swapped for a link while a save
// runs must not take the write (or its temporary) out of the workspace.
TEST(PeopleStore, AFolderSwappedForALinkWhileASaveRunsNeverTakesTheWrite) {
    for (bool create : {true, false}) {
        SCOPED_TRACE(create ? "create" : "update");
        PeopleWorkspace w;
        if (!create) w.add("alice", "reviewer");
        // In create mode no person was added, so the folder is made by hand to give the swap
        // something to move.
        quillmesh::testing::make_dirs(w.people());
        const std::string victim = w.dir("victim");
        quillmesh::testing::make_dirs(victim);
        FailingDisk disk;
        bool swapped = false;
        disk.before = [&](FailingDisk::Op op, const std::string&, const std::string&) {
            // Strikes when the temporary file is about to be created, after the save has begun.
            // The flag limits it to one swap, because a second exclusive create would otherwise
            // move the new link as well.
            if (op == FailingDisk::Op::create_exclusive && !swapped) {
                swapped = true;
                std::filesystem::rename(w.people(), w.dir("people-moved"));
                std::filesystem::create_directory_symlink(victim, w.people());
            }
            return true;
        };
        auto saved = people::save_person(w.ws(), person_json("alice", "x"), create, disk);
        EXPECT_TRUE(swapped);
        // The save may succeed or fail, as both are acceptable. What counts is that nothing
        // appears in the link's target.
        EXPECT_TRUE(std::filesystem::is_empty(victim)) << saved.message();
        // If the save reports success, the person must be in the original folder under its new
        // name, so the write followed the directory itself and not its path.
        if (saved)
            EXPECT_NE(read_file(w.dir("people-moved/alice.json")).find(R"("role":"x")"),
                      std::string::npos);
    }
}

TEST(PeopleStore, ACreateNeverReplacesAPersonThatAppearedMeanwhile) {
    PeopleWorkspace w;
    const std::string path = w.people("alice.json");
    const std::string theirs = person_json("alice", "implementer") + "\n";
    FailingDisk disk;
    // Another writer's create lands between our existence check and our move.
    disk.after = [&](FailingDisk::Op op, const std::string&, const std::string&) {
        // The rival file appears once a file has been closed, so the earlier existence check has
        // already found the name free. A plain rename would silently replace it, so the final move
        // of a create has to refuse an existing target.
        if (op == FailingDisk::Op::close) w.dir.write("people/alice.json", theirs);
    };
    EXPECT_EQ(people::save_person(w.ws(), person_json("alice", "reviewer"), true, disk).message(),
              "person already exists");
    EXPECT_EQ(read_file(path), theirs);
    // The refused create also has to remove its own temporary file, or the next save from this
    // process would be told it is busy.
    EXPECT_FALSE(quillmesh::testing::path_exists(temp_of(path)));
}

}  // namespace
