// The store's read-change-write passes that the server runs side by side: replacing and
// archiving a person, updating the bindings, rewriting a session record.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/base/paths.h"
#include "core/people/people.h"
#include "core/people/temp_write.h"
#include "failing_disk.h"
#include "people_fixture.h"
#include "test_support.h"

namespace people = quillmesh::core::people;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::path_exists;
using quillmesh::testing::PeopleWorkspace;
using quillmesh::testing::person_json;
using quillmesh::testing::read_file;

namespace {

// Archiving edits one member of the stored document. Member order and the escaped letter in the
// name survive, and the saved line ends with a newline that the input lacked.
TEST(PeopleLockedUpdates, ArchiveSetsArchivedInPlaceAndKeepsEverythingElse) {
    PeopleWorkspace w;
    w.dir.write("people/ann.json",
                R"({"spec":"quillmesh/person@1","id":"ann","name":"Ann \u00e9","archived":false,)"
                R"("role":"implementer","goal":"Do it."})");
    auto first = people::archive_person(w.ws(), "ann");
    ASSERT_TRUE(first) << first.message();
    const std::string stored = read_file(w.people("ann.json"));
    EXPECT_EQ(stored,
              R"({"spec":"quillmesh/person@1","id":"ann","name":"Ann \u00e9","archived":true,)"
              R"("role":"implementer","goal":"Do it."})"
              "\n");
    // Archiving an archived person succeeds and leaves the same bytes, so a repeated request does
    // no harm.
    auto again = people::archive_person(w.ws(), "ann");
    ASSERT_TRUE(again);
    EXPECT_EQ(read_file(w.people("ann.json")), stored);
    EXPECT_EQ(people::archive_person(w.ws(), "bob").message(), "person not found");
    // The capital letter makes this id invalid, which is reported before any lookup; bob is well
    // formed and merely absent.
    EXPECT_EQ(people::archive_person(w.ws(), "Bob").message(), "invalid person id");
}

TEST(PeopleLockedUpdates, ReplaceNeverCreates) {
    PeopleWorkspace w;
    // The last argument, false, asks for a replacement only, so a person with no file is refused
    // and none is created.
    EXPECT_EQ(people::save_person_locked(w.ws(), person_json("ann", "qa"), false).message(),
              "person not found");
    EXPECT_FALSE(path_exists(w.people("ann.json")));
}

// An archive and an update of one person at once: whichever runs second, the update's change
// survives, since the archive reads, changes and saves under the person's lock.
TEST(PeopleLockedUpdates, AnArchiveNeverLosesAConcurrentUpdate) {
    PeopleWorkspace w;
    // The scheduler decides which thread goes first, so the race is repeated with a new goal each
    // round. A goal left from an earlier round would then be noticed.
    for (int round = 0; round < 40; ++round) {
        w.add("ann", "implementer");
        const std::string goal = "Goal " + std::to_string(round);
        std::thread archive([&] { EXPECT_TRUE(people::archive_person(w.ws(), "ann")); });
        std::thread update([&] {
            auto text = person_json("ann", "implementer", false);
            // The 12 is the length of the placeholder sentence being replaced.
            text.replace(text.find("Do the work."), 12, goal);
            EXPECT_TRUE(people::save_person_locked(w.ws(), text, false));
        });
        archive.join();
        update.join();
        auto doc = people::read_person(w.ws(), "ann");
        ASSERT_TRUE(doc);
        // Only the goal is compared, because the order of the two threads is not fixed.
        ASSERT_EQ(doc->find("goal")->text, goal) << "round " << round;
    }
}

TEST(PeopleLockedUpdates, TwoBindingsUpdatesOfDifferentRolesBothStay) {
    PeopleWorkspace w;
    for (int round = 0; round < 40; ++round) {
        // Each round starts without roles, so two entries at the end can only come from this
        // round's threads.
        w.dir.write("people/bindings.yaml", "spec: quillmesh/people-bindings@1\nroles: {}\n");
        auto bind = [&](const std::string& role, const std::string& id) {
            // The callback must see the current map, and the lock must last from that read until
            // the save. If both threads read the empty map first, the later save would drop the
            // other role and the size would be 1.
            auto r = people::update_person_bindings(w.ws(), [&](people::PersonRoleBindings& map) {
                map.emplace_back(role, people::PersonRoleBinding{id, {}});
                return quillmesh::ok_status();
            });
            EXPECT_TRUE(r) << r.message();
        };
        std::thread a([&] { bind("planner", "ann"); });
        std::thread b([&] { bind("reviewer", "bob"); });
        a.join();
        b.join();
        auto map = people::read_person_bindings(w.ws());
        ASSERT_TRUE(map);
        ASSERT_EQ(map->size(), 2u) << "round " << round;
    }
}

// An error from the callback is returned unchanged and its edits to the map are discarded. Not
// even the people directory is created.
TEST(PeopleLockedUpdates, AFailedBindingsChangeWritesNothing) {
    PeopleWorkspace w;
    auto r = people::update_person_bindings(w.ws(), [](people::PersonRoleBindings& map) {
        map.emplace_back("qa", people::PersonRoleBinding{"ann", {}});
        return quillmesh::Status::failure("role qa is not in recipe pair");
    });
    EXPECT_EQ(r.message(), "role qa is not in recipe pair");
    EXPECT_FALSE(path_exists(w.people()));
}

// Leaves a launching record on disk while the session in memory has moved on to completed with
// exit code 3. The text in before is therefore what a failed rewrite must leave, and session is
// what a successful one must store. The file path is built from the session id, so the id must be
// set before the record is written.
struct SessionRewrite : ::testing::Test {
    PeopleWorkspace w;
    std::string file;
    std::string before;
    people::PersonSession session;

    void SetUp() override {
        session.id = "session_1_2_3000";
        session.person = "Zoë";
        session.status = "launching";
        session.started_at = "2026-01-01T00:00:00.000Z";
        before = people::encode_person_session(session, {});
        file = w.dir.write(".quillmesh/sessions/" + session.id + ".json", before);
        session.status = "completed";
        session.exit_code = 3;
    }
    // Asks the production code for the temporary name, so the checks follow the path it really
    // uses.
    std::string temp() const { return people::temp_path_for(file); }
};

TEST_F(SessionRewrite, ReplacesTheRecordInAscii) {
    ASSERT_TRUE(people::rewrite_person_session(w.ws(), session.id, session));
    const std::string text = read_file(file);
    // The name is held as UTF-8 but stored as an escape, and decoding must give back the same
    // session.
    EXPECT_NE(text.find(R"("person":"Zo\u00eb")"), std::string::npos) << text;
    EXPECT_EQ(*people::decode_person_session(text), session);
    EXPECT_FALSE(path_exists(temp()));
}

// Breaks each step of the replacement in turn. Everything before the rename reports that the
// record cannot be updated, and the rename itself that it cannot be saved. The old record stays
// whole in all five cases, because the new text only reaches its path through the rename.
TEST_F(SessionRewrite, AFailedWriteLeavesTheRecordAndNoTemporaryFile) {
    const std::pair<FailingDisk::Op, const char*> cases[] = {
        {FailingDisk::Op::create_exclusive, "session record cannot be updated"},
        {FailingDisk::Op::write, "session record cannot be updated"},
        {FailingDisk::Op::sync, "session record cannot be updated"},
        {FailingDisk::Op::close, "session record cannot be updated"},
        {FailingDisk::Op::rename, "session record cannot be saved"},
    };
    for (const auto& [op, message] : cases) {
        FailingDisk disk(op, 1);
        EXPECT_EQ(people::rewrite_person_session(w.ws(), session.id, session, disk).message(),
                  std::string(message) + ": " + file + ": Input/output error");
        EXPECT_EQ(read_file(file), before);
        EXPECT_FALSE(path_exists(temp()));
    }
}

// The temporary file here stands for another writer's work. The rewrite must report busy and leave
// that file alone, unlike the failure cases, where it removes a file it created itself.
TEST_F(SessionRewrite, AHeldTemporaryNameIsBusy) {
    w.dir.write(
        ".quillmesh/sessions/" + session.id + ".json." + std::to_string(::getpid()) + ".tmp", "");
    EXPECT_EQ(people::rewrite_person_session(w.ws(), session.id, session).message(),
              "session write is busy");
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(path_exists(temp()));
}

}  // namespace
