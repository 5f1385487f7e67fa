/*
 * Exercises the creation of session records on a real temporary workspace: what a new record
 * holds, which requests are refused and with what message, and how the file reaches the disk. Each
 * test builds a request and passes it through a short-lived store that borrows the fixture's mutex
 * and, where a fault or a race is wanted, a scripted disk. The write goes through an exclusively
 * created temporary name and then a rename, and the tests step in at those two points. Refusals
 * are told apart by their exact message text, so rewording a message breaks these tests.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>

#include "core/base/paths.h"
#include "core/people/people.h"
#include "failing_disk.h"
#include "people_fixture.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

namespace people = quillmesh::core::people;
namespace qclock = quillmesh::platform::clock;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::path_exists;
using quillmesh::testing::PeopleWorkspace;
using quillmesh::testing::read_file;

namespace {

// A workspace with two people, four kinds of projects/ entries and a PATH that holds only
// a fake claude, which leaves a mark if anything runs it.
struct SessionFixture : ::testing::Test {
    PeopleWorkspace w;
    EnvGuard env;
    std::mutex mutex;
    std::string mark;

    // Runs before each test, so every test has its own tree. Relative link targets resolve from
    // projects/, which is why "../repos/app" reaches repos/app. "plain" is a real directory
    // instead of a link, "file" points at a regular file, and "gone" points at a path that is
    // never created.
    void SetUp() override {
        w.add("ann", "implementer");
        w.add("old", "reviewer", true);
        quillmesh::testing::make_dirs(w.dir("repos/app"));
        quillmesh::testing::make_dirs(w.dir("projects/plain"));
        w.dir.write("repos/notes.txt", "x");
        link("../repos/app", "app");
        link(w.dir("repos/notes.txt"), "file");
        link("../repos/gone", "gone");
        mark = w.dir("ran");
        quillmesh::testing::write_script(w.dir("bin/claude"), "touch '" + mark + "'\necho 1.0\n");
        env.set("PATH", w.dir("bin"));
    }
    void link(const std::string& target, const std::string& name) {
        quillmesh::testing::make_dirs(w.dir("projects"));
        // ASSERT_EQ needs a function returning void, and a failure here ends only this helper, not
        // the SetUp that called it.
        ASSERT_EQ(::symlink(target.c_str(), w.dir("projects/" + name).c_str()), 0);
    }
    // Parameter order is not the order of the request's fields: project comes first here so that
    // tests can vary it alone, while person precedes it in the braces below.
    people::PersonSessionCreateRequest request(const std::string& project = "app",
                                               const std::string& provider = "claude",
                                               const std::string& model = "",
                                               const std::string& person = "ann") {
        return {w.ws(), person, project, provider, model};
    }
    quillmesh::Result<people::PersonSession> create(const people::PersonSessionCreateRequest& r,
                                                    quillmesh::platform::fs::Disk* disk = nullptr) {
        // The store lives for one call, yet every store shares the fixture's mutex. With a null
        // disk the record still lands in the real directory, where the tests read it back.
        people::PersonSessionStore store{mutex, disk};
        return store.create_person_session(r);
    }
    std::string sessions() const { return w.dir(".quillmesh/sessions"); }
};

TEST_F(SessionFixture, CreatesALaunchingRecordWithoutRunningTheAgent) {
    // Freezes the clock for the whole test. The id uses whole seconds, 1700000000, while
    // started_at keeps the remaining 123 milliseconds.
    qclock::ScopedFixedTime fixed{qclock::TimePoint(std::chrono::milliseconds(1700000000123))};
    auto r = create(request("app", "claude", "sonnet"));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(std::regex_match(r->id, std::regex("session_1700000000_[0-9]+_[0-9]{4}"))) << r->id;
    // The last four characters are the random part of the id. Its bounds matter to the test that
    // occupies every possible id, which loops over the same 1000 to 9998.
    const int draw = std::stoi(r->id.substr(r->id.size() - 4));
    EXPECT_GE(draw, 1000);
    EXPECT_LE(draw, 9998);
    EXPECT_EQ(r->person_id, "ann");
    EXPECT_EQ(r->person, "Person ann");
    EXPECT_EQ(r->role, "implementer");
    // The record keeps the resolved target of the project link, not the path under projects/.
    EXPECT_EQ(r->cwd, quillmesh::core::base::real_path(w.dir("repos/app")));
    EXPECT_EQ(r->model, "sonnet");
    EXPECT_EQ(r->status, "launching");
    EXPECT_EQ(r->started_at, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(r->ended_at, "");
    EXPECT_EQ(r->exit_code, -1);

    const std::string file = read_file(sessions() + "/" + r->id + ".json");
    EXPECT_EQ(file.find('\n'), std::string::npos);
    // The tail is 29 characters long: 14 for "ended_at":"", with its comma and 15 for
    // "exit_code":-1 with the closing brace. Matching it at the very end also shows that no
    // newline follows the object.
    EXPECT_EQ(file.substr(file.size() - 29), R"("ended_at":"","exit_code":-1})");
    auto back = people::decode_person_session(file);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *r);
    EXPECT_FALSE(path_exists(mark)) << "an agent program ran during creation";

    auto no_model = create(request());
    ASSERT_TRUE(no_model.ok()) << no_model.message();
    EXPECT_EQ(no_model->model, "");
}

TEST_F(SessionFixture, EachCheckRefusesWithItsMessage) {
    struct Case {
        people::PersonSessionCreateRequest req;
        std::string message;
    };
    // One character past the limit. The case with 128 characters passes the id check and gets as
    // far as the lookup, which answers "project not found" instead.
    const std::string long_id(129, 'p');
    // Some cases break two rules to pin the order of checks: "old" asks for a missing project, yet
    // the archived message wins, so the person is checked before the project is looked up. The id
    // with a NUL is built with an explicit length of 3, since a plain literal would stop at the
    // NUL and become "a".
    const Case cases[] = {
        {request("."), "invalid project id"},
        {request(".."), "invalid project id"},
        {request("a/b"), "invalid project id"},
        {request("a\\b"), "invalid project id"},
        {request(std::string("a\0b", 3)), "invalid project id"},
        {request(""), "invalid project id"},
        {request(long_id), "invalid project id"},
        {request(std::string(128, 'p')), "project not found: " + std::string(128, 'p')},
        {request("missing", "claude", "", "old"), "archived People cannot start sessions"},
        {request("app", "claude", "", "ghost"), "person not found"},
        {request("plain"), "project not found: plain"},
        {request("missing"), "project not found: missing"},
        {request("gone"), "project target is missing"},
        {request("file"), "project target is not a directory"},
        {request("app", "skeleton"), "interactive provider is unavailable: skeleton"},
        {request("app", "codex"), "interactive provider is unavailable: codex"},
        {request("app", "auto"), "interactive provider is unavailable: auto"},
        {request("app", "bash"), "interactive provider is unavailable: bash"},
        {request("app", "claude", "o3"), "model is not available for provider: claude"},
    };
    for (const auto& c : cases) {
        auto r = create(c.req);
        ASSERT_FALSE(r.ok()) << c.req.project_id << " " << c.req.provider;
        EXPECT_EQ(r.message(), c.message);
    }
    // Checked after all the cases, so a single refusal that created the storage directory early
    // would show here.
    EXPECT_FALSE(path_exists(w.dir(".quillmesh"))) << "a refused request touched the disk";
    EXPECT_FALSE(path_exists(mark));
}

TEST_F(SessionFixture, TakenIdsAndHeldTemporaryNamesAreRefused) {
    qclock::ScopedFixedTime fixed{qclock::TimePoint(std::chrono::seconds(1700000000))};
    quillmesh::testing::make_dirs(sessions());
    // With the clock fixed and the process id known, the four-digit draw is the only unknown part
    // of the name. Occupying all 8999 values makes the outcome certain whichever one is drawn.
    const std::string prefix =
        sessions() + "/session_1700000000_" + std::to_string(::getpid()) + "_";
    const std::string tmp_suffix = ".json." + std::to_string(::getpid()) + ".tmp";
    // Every id this second can draw: a dangling link counts as taken.
    for (int n = 1000; n <= 9998; ++n)
        ASSERT_EQ(::symlink("nowhere", (prefix + std::to_string(n) + ".json").c_str()), 0);
    EXPECT_EQ(create(request()).message(), "session record already exists or is unsafe");
    // The record names must be free again, or the next create would stop at the "already exists"
    // answer and never reach the temporary name.
    for (int n = 1000; n <= 9998; ++n) ::unlink((prefix + std::to_string(n) + ".json").c_str());
    for (int n = 1000; n <= 9998; ++n)
        ASSERT_EQ(::symlink("nowhere", (prefix + std::to_string(n) + tmp_suffix).c_str()), 0);
    EXPECT_EQ(create(request()).message(), "session write is busy");
}

TEST_F(SessionFixture, AnotherWriterTakingTheTemporaryNameFirstIsBusy) {
    FailingDisk disk;
    disk.before = [](FailingDisk::Op op, const std::string& path, const std::string&) {
        // The file appears just before the exclusive create, too late for any earlier look at the
        // name to notice. Only the exclusive create itself can detect it.
        if (op == FailingDisk::Op::create_exclusive) ::close(::creat(path.c_str(), 0644));
        return true;
    };
    EXPECT_EQ(create(request(), &disk).message(), "session write is busy");
}

TEST_F(SessionFixture, WritesWhileHoldingTheCallersMutex) {
    FailingDisk disk;
    bool held = false;
    disk.before = [&](FailingDisk::Op op, const std::string&, const std::string&) {
        // Asked from another thread: try_lock by the owner itself is undefined.
        if (op == FailingDisk::Op::rename)
            held = !std::async(std::launch::async, [&] {
                        // The probing thread must release the mutex itself if it got it, because a
                        // std::mutex may be unlocked only by the thread that locked it.
                        bool free = mutex.try_lock();
                        if (free) mutex.unlock();
                        return free;
                    }).get();
        return true;
    };
    ASSERT_TRUE(create(request(), &disk).ok());
    EXPECT_TRUE(held);
    // The store has returned, so this thread no longer owns the mutex and may call try_lock
    // itself.
    EXPECT_TRUE(mutex.try_lock()) << "creation kept the mutex";
    mutex.unlock();
}

TEST_F(SessionFixture, AFailedWriteOrMoveLeavesOnlyTheDirectory) {
    for (auto op : {FailingDisk::Op::write, FailingDisk::Op::rename}) {
        FailingDisk disk(op, 1);
        const std::string said = create(request(), &disk).message();
        // rfind with position 0 looks only at the start of the text, so a result of 0 means the
        // message begins with the given prefix.
        EXPECT_EQ(said.rfind(op == FailingDisk::Op::write ? "session record cannot be written: "
                                                          : "session record cannot be saved: ",
                             0),
                  0u)
            << said;
        EXPECT_NE(said.find(sessions() + "/session_"), std::string::npos) << said;
        // The path in the message ends in .json, so it names the final record and not the
        // temporary file.
        EXPECT_TRUE(said.ends_with(".json: Input/output error")) << said;
        auto left = quillmesh::core::base::list_directory(sessions());
        ASSERT_TRUE(left.has_value());
        // An empty listing covers both names: no record was published and the temporary file was
        // removed.
        EXPECT_TRUE(left->empty());
    }
    EXPECT_TRUE(create(request()).ok());
}

TEST_F(SessionFixture, LinkedStorageIsRefused) {
    people::PersonSessionStore store{mutex};
    // These ids are refused by form alone, before any storage exists. "a.b" shows that the dot is
    // enough, without the capital letter of the first id.
    EXPECT_EQ(store.session_file(w.ws(), "Session.1").message(), "invalid session id");
    EXPECT_EQ(store.session_file(w.ws(), "a.b").message(), "invalid session id");
    quillmesh::testing::TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), w.dir(".quillmesh").c_str()), 0);
    EXPECT_EQ(people::person_sessions_dir(w.ws()).message(), "session storage root is a symlink");
    EXPECT_EQ(create(request()).message(), "session storage root is a symlink");
    ::unlink(w.dir(".quillmesh").c_str());
    // A real directory replaces the link, so that the check on the root passes and the one on the
    // sessions directory below it is reached.
    quillmesh::testing::make_dirs(w.dir(".quillmesh"));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), sessions().c_str()), 0);
    EXPECT_EQ(create(request()).message(), "sessions directory is a symlink");
    // Neither refused create wrote anything through the links.
    EXPECT_TRUE(quillmesh::core::base::list_directory(elsewhere.path())->empty());
}

}  // namespace
