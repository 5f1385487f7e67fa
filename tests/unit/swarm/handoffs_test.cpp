/*
 * Takes handoff records through their life on disk: encoding to JSON, an id hashed from that text,
 * the write into outbox/, moves between state directories, listings and the checks on a record's
 * fields. Nearly all of it starts from one fixed payload, so equal records give equal ids and a
 * second write meets the first. Failures of the disk come from a FailingDisk handed in through
 * FsService. Reading and validating are separate steps, so a record can decode well and still be
 * refused by validate_handoff.
 */
#include "core/swarm/store/handoffs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "core/base/paths.h"
#include "failing_disk.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

// Leaves handoff_id and created_at empty, the form in which a new record is hashed. Tests call it
// again to get the same payload, so a change here changes the expected text in WriterTextAndId.
HandoffRecord feedback() {
    HandoffRecord r;
    r.version = 1;
    r.htype = "feedback";
    r.from_role = "reviewer";
    r.to_role = "implementer";
    r.priority = 10;
    r.blocking = true;
    return r;
}

// A directory that cannot be listed gives an empty result, the same as an empty one. Sorting makes
// two listings comparable, since directory order is not fixed.
std::vector<std::string> names_in(const std::string& dir) {
    auto names = quillmesh::core::base::list_directory(dir).value_or(std::vector<std::string>{});
    std::sort(names.begin(), names.end());
    return names;
}

// Every member is written, empty ones too, in a fixed order. The id is the first 16 hex digits of
// the SHA-256 of this text, so a change of order, spacing or escaping would give the same record
// another id.
TEST(SwarmHandoffRecord, WriterTextAndId) {
    const std::string text =
        R"({"version":1,"type":"feedback","from":"reviewer","to":"implementer","priority":10,)"
        R"("artifact":"","commit":"","branch":"","blocking":true,"handoff_id":"","created_at":""})";
    EXPECT_EQ(encode_handoff(feedback()), text);
    EXPECT_EQ(handoff_id_for(feedback()),
              quillmesh::platform::crypto::sha256_hex(text).substr(0, 16));

    HandoffRecord odd;
    odd.priority = INT_MIN;
    odd.artifact = "a\\\"\t/\xC3\xA9\xF0\x9F\x98\x80";
    EXPECT_EQ(encode_handoff(odd),
              R"({"version":0,"type":"","from":"","to":"","priority":-2147483648,)"
              R"("artifact":"a\\\"\t/\u00e9\uD83D\ude00","commit":"","branch":"",)"
              R"("blocking":false,"handoff_id":"","created_at":""})");
    auto back = decode_handoff(encode_handoff(odd));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, odd);
}

TEST(SwarmHandoffRecord, ReaderAcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool accepted;
        std::function<void(const HandoffRecord&)> check = {};
    };
    // Null reads as empty for a string but is refused for the number and the boolean. The last of
    // two equal keys wins, yet a bad later value still fails the record. An object given for a
    // string is kept as its raw text. Keys match byte for byte, so "Type" and an escaped spelling
    // of "type" are ignored, as is a priority nested in another member.
    const std::vector<Case> cases = {
        {"{}\n", true, [](auto& r) { EXPECT_EQ(r, HandoffRecord{}); }},
        {R"({"type":null})", true, [](auto& r) { EXPECT_EQ(r.htype, ""); }},
        {R"({"priority":null})", false},
        {R"({"blocking":null})", false},
        {R"({"blocking":"true"})", false},
        {R"({"priority":"7"})", true, [](auto& r) { EXPECT_EQ(r.priority, 7); }},
        {R"({"priority":2.0})", true, [](auto& r) { EXPECT_EQ(r.priority, 2); }},
        {R"({"priority":25e-1})", true, [](auto& r) { EXPECT_EQ(r.priority, 2); }},
        {R"({"priority":""})", false},
        {R"({"priority":2.5})", false},
        {R"({"priority":true})", false},
        {R"({"priority":5,"priority":9})", true, [](auto& r) { EXPECT_EQ(r.priority, 9); }},
        {R"({"priority":5,"priority":"x"})", false},
        {R"({"artifact":{ "a" : [1] }})", true,
         [](auto& r) { EXPECT_EQ(r.artifact, R"({ "a" : [1] })"); }},
        {R"({"htype":"x","Type":"y","t\u0079pe":"z"})", true,
         [](auto& r) { EXPECT_EQ(r.htype, ""); }},
        {R"({"other":{"priority":3}})", true, [](auto& r) { EXPECT_EQ(r.priority, 0); }},
        {"[]", false},
        {R"("x")", false},
        {"null", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        auto r = decode_handoff(c.text);
        EXPECT_EQ(bool(r), c.accepted) << c.text;
        // Refused cases have no check, and an accepted one would be reported above if it failed,
        // so the record is read only when there is one.
        if (r && c.check) c.check(*r);
    }
    EXPECT_EQ(decode_handoff("[]").message(), "Expected object, but got array");
}

TEST(SwarmHandoffQueue, OutboxWriterNeverReplacesARecord) {
    TempDir t;
    HandoffRecord first = feedback();
    // The writer fills in the id and the time on the record passed to it, which is why the checks
    // below can read them from first.
    auto path = write_handoff_outbox(t.path(), first);
    ASSERT_TRUE(path) << path.message();
    // The id is taken while the time is still empty; otherwise it would differ from the hash of a
    // fresh feedback().
    EXPECT_EQ(first.handoff_id, handoff_id_for(feedback()));
    EXPECT_EQ(first.created_at.size(), 24u);
    EXPECT_EQ(first.created_at.back(), 'Z');
    // The stored text holds the id and the time, so hashing the file's own content does not give
    // the id back.
    EXPECT_EQ(read_file(*path), encode_handoff(first) + "\n");
    // Empties the outbox again, so the next write can learn of the first record only by looking in
    // queued/.
    ASSERT_TRUE(move_handoff(t.path(), first.handoff_id, "outbox", "queued"));

    // The same payload again: found in "queued", so the id gets a suffix.
    HandoffRecord second = feedback();
    ASSERT_TRUE(write_handoff_outbox(t.path(), second));
    EXPECT_GE(second.handoff_id.size(), 17u);
    EXPECT_LE(second.handoff_id.size(), 20u);
    // The new id is not the old one with a suffix. Its first 16 characters are a second hash, over
    // the record with the taken id and the new time filled in, and 1 to 4 more characters follow,
    // hence the sizes 17 to 20.
    HandoffRecord stem = feedback();
    stem.handoff_id = first.handoff_id;
    stem.created_at = second.created_at;
    EXPECT_EQ(second.handoff_id.substr(0, 16), handoff_id_for(stem));
    EXPECT_EQ(
        decode_handoff(read_file(t("handoffs/outbox/" + second.handoff_id + ".json")))->handoff_id,
        second.handoff_id);

    // Given id, time and version are kept.
    HandoffRecord given = feedback();
    given.handoff_id = "custom";
    given.created_at = "then";
    // validate_handoff accepts version 1 only, but the writer does not check this and stores what
    // it is given.
    given.version = 2;
    ASSERT_TRUE(write_handoff_outbox(t.path(), given));
    EXPECT_EQ(given.handoff_id, "custom");
    EXPECT_EQ(given.version, 2);

    // Every candidate taken: the write fails and nothing is replaced.
    HandoffRecord bad = feedback();
    // An id becomes a file name, so one with a slash is refused before it can point into another
    // directory.
    bad.handoff_id = "a/b";
    EXPECT_FALSE(write_handoff_outbox(t.path(), bad));
    // Holds the second record and "custom"; the first has moved to queued/.
    const auto before = names_in(t("handoffs/outbox"));
    // Another writer takes every name between the check and the rename.
    FailingDisk disk(FailingDisk::Op::rename_noreplace, 0, EEXIST);
    // False for the rename alone, so the steps before it go ahead and each attempt fails only when
    // it claims its final name.
    disk.before = [](FailingDisk::Op op, const std::string&, const std::string&) {
        return op != FailingDisk::Op::rename_noreplace;
    };
    quillmesh::core::base::FsService fs;
    fs.disk = &disk;
    HandoffRecord clash = feedback();
    // Another priority gives another id, so no name already on disk is in the way and the
    // collisions come from the disk object alone.
    clash.priority = 11;
    auto refused = write_handoff_outbox(t.path(), clash, fs);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find("collision"), std::string::npos) << refused.message();
    // The writer tries a limited number of names, seven renames in all, and then reports the
    // collision instead of looping on.
    EXPECT_EQ(disk.calls(FailingDisk::Op::rename_noreplace), 7);
    EXPECT_EQ(names_in(t("handoffs/outbox")), before);
}

TEST(SwarmHandoffQueue, FailedWritesLeaveNothing) {
    // One pass for each step of a write, failing on its first call. Whatever the step, no partial
    // or temporary file may remain, or a later listing could meet it.
    for (auto op : {FailingDisk::Op::create_exclusive, FailingDisk::Op::write,
                    FailingDisk::Op::sync, FailingDisk::Op::rename_noreplace}) {
        TempDir t;
        FailingDisk disk(op, 1);
        quillmesh::core::base::FsService fs;
        fs.disk = &disk;
        HandoffRecord r = feedback();
        EXPECT_FALSE(write_handoff_outbox(t.path(), r, fs));
        EXPECT_TRUE(names_in(t("handoffs/outbox")).empty());
    }
}

TEST(SwarmHandoffQueue, MovesAndListings) {
    TempDir t;
    const std::string run = t.path();
    EXPECT_TRUE(list_handoffs(run, "queued").empty());
    EXPECT_TRUE(collect_swarm_handoffs(run).empty());

    HandoffRecord low = feedback();
    low.priority = 5;
    low.handoff_id = "bbbb";
    HandoffRecord high = feedback();
    high.handoff_id = "aaaa";
    ASSERT_TRUE(write_handoff_outbox(run, low));
    ASSERT_TRUE(write_handoff_outbox(run, high));
    ASSERT_TRUE(move_handoff(run, "bbbb", "outbox", "queued"));
    // This file and the next hold a valid record, so only their names keep them out: the suffix
    // must be .json in lowercase. The four after them have a proper name but content that does not
    // decode, and they are skipped without hiding the good record.
    t.write("handoffs/queued/.tmp-x", encode_handoff(high));
    t.write("handoffs/queued/x.JSON", encode_handoff(high));
    t.write("handoffs/queued/empty.json", "");
    t.write("handoffs/queued/array.json", "[]");
    t.write("handoffs/queued/broken.json", "{");
    t.write("handoffs/queued/bad.json", R"({"priority":true})");
    auto queued = list_handoffs(run, "queued");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].handoff_id, "bbbb");

    auto all = collect_swarm_handoffs(run);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, "aaaa");  // the outbox comes first, whatever the age
    EXPECT_EQ(all[0].state, "outbox");
    EXPECT_EQ(all[1].state, "queued");

    // "../queued/bbbb" would lead back to a file that exists, so it fails because of its form and
    // not because nothing is there.
    for (const std::string id : {"missing", "../queued/bbbb", "a\\b", ""})
        EXPECT_FALSE(move_handoff(run, id, "queued", "active")) << id;
    // The target state is checked like the id, since it too becomes part of the path.
    EXPECT_FALSE(move_handoff(run, "bbbb", "queued", "../../escape"));
    // State names are not limited to the known ones, and the directory is created by the move.
    auto moved = move_handoff(run, "bbbb", "queued", "new-state");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(path_exists(*moved));

    // A move never replaces a record of the same name.
    t.write("handoffs/active/aaaa.json", "kept");
    EXPECT_FALSE(move_handoff(run, "aaaa", "outbox", "active"));
    EXPECT_EQ(read_file(t("handoffs/active/aaaa.json")), "kept");
    EXPECT_TRUE(path_exists(t("handoffs/outbox/aaaa.json")));

    // Priorities 10, 5, 10: the lower number goes first. The two tens compare as equal, so the
    // stable sort keeps "first" ahead of the record with an empty id.
    std::vector<HandoffRecord> order = {feedback(), low, feedback()};
    order[0].handoff_id = "first";
    std::stable_sort(order.begin(), order.end(), handoff_priority_less);
    EXPECT_EQ(order[0].priority, 5);
    EXPECT_EQ(order[1].handoff_id, "first");
}

TEST(SwarmHandoffValidation, Messages) {
    TempDir t;
    const std::vector<std::string> roles = {"planner", "implementer", "reviewer"};
    // Starts from a record that passes and changes only what the case is about, so each message
    // listed can be traced to that change.
    auto with = [](auto change) {
        HandoffRecord r;
        r.version = 1;
        r.htype = "artifact";
        r.from_role = "planner";
        r.to_role = "reviewer";
        r.priority = 10;
        change(r);
        return r;
    };
    using V = std::vector<std::string>;
    const std::string types =
        "type must be one of [artifact, commit, feedback, decision_request], got ";
    const std::string hex40(40, 'A');
    // Problems are gathered, not stopped at the first, in the order version, type, roles,
    // priority, artifact, commit, branch. An artifact may have 512 characters; the absolute path
    // of 600 earns two messages. "human" is a valid receiver though it is not among the roles.
    const std::vector<std::pair<HandoffRecord, V>> cases = {
        {with([](HandoffRecord& r) {
             r.version = 2;
             r.htype = "note";
             // "Planner" fails on its form, because of the capital, while "ghost" is well formed
             // but not one of the run's roles; the two get different messages.
             r.from_role = "Planner";
             r.to_role = "ghost";
             r.priority = 101;
         }),
         {"version must be 1", types + "note", "from invalid: Planner", "unknown to role: ghost",
          "priority must be int 0..100"}},
        {with([](HandoffRecord& r) {
             r.from_role = "";
             r.htype = "";
         }),
         {types, "from invalid: "}},
        {with([](HandoffRecord& r) { r.to_role = "human"; }), {}},
        {with([](HandoffRecord& r) { r.priority = -1; }), {"priority must be int 0..100"}},
        {with([](HandoffRecord& r) { r.priority = 100; }), {}},
        {with([](HandoffRecord& r) { r.artifact = std::string(512, 'a'); }), {}},
        {with([](HandoffRecord& r) { r.artifact = std::string(513, 'a'); }),
         {"artifact path too long"}},
        {with([&](HandoffRecord& r) { r.artifact = "/" + std::string(599, 'a'); }),
         {"artifact path too long", "Artifact path must be relative: /" + std::string(599, 'a')}},
        {with([](HandoffRecord& r) { r.artifact = "..hidden"; }),
         {"Artifact path traversal: ..hidden"}},
        {with([](HandoffRecord& r) { r.artifact = "."; }), {}},
        {with([&](HandoffRecord& r) {
             r.htype = "commit";
             r.commit = hex40;
             r.branch = "feature/x";
         }),
         {}},
        {with([&](HandoffRecord& r) {
             r.htype = "commit";
             // 39 valid digits and a "g" make the right length with a wrong character; the next
             // case has 41 valid digits. Uppercase hex is accepted.
             r.commit = hex40.substr(1) + "g";
         }),
         {"commit must be 40 hex chars", "branch required for commit handoff"}},
        {with([&](HandoffRecord& r) {
             r.htype = "commit";
             r.commit = hex40 + "a";
             r.branch = "/";
         }),
         {"commit must be 40 hex chars", "branch traversal"}},
        {with([&](HandoffRecord& r) {
             r.htype = "commit";
             r.commit = hex40;
             r.branch = "a..b";
         }),
         {"branch traversal"}},
        {with([&](HandoffRecord& r) {
             r.htype = "commit";
             r.commit = hex40;
             r.branch = "-b";
         }),
         {"branch must not begin with '-'"}},
        {with([](HandoffRecord& r) { r.htype = "feedback"; }), {}},
    };
    for (const auto& [record, messages] : cases)
        EXPECT_EQ(validate_handoff(record, t.path(), roles), messages) << encode_handoff(record);

    // A role has 2 to 32 characters and starts with a lowercase letter; digits, "-" and "_" may
    // follow, but no capitals or dots.
    for (const auto& [role, valid] :
         std::vector<std::pair<std::string, bool>>{{"qa", true},
                                                   {"code-reviewer_2", true},
                                                   {"q", false},
                                                   {"2qa", false},
                                                   {"Qa", false},
                                                   {"q.a", false},
                                                   {std::string(33, 'a'), false},
                                                   {std::string(32, 'a'), true}})
        EXPECT_EQ(handoff_role_valid(role), valid) << role;
}

TEST(SwarmHandoffValidation, ArtifactContainment) {
    TempDir t;
    const std::string run = t("run");
    make_dirs(run + "/artifacts");
    t.write("outside/secret.txt", "x");
    // Its path begins with the same characters as the run's own, so a plain prefix comparison
    // would take it for a directory inside the run.
    make_dirs(t("run-old"));
    std::filesystem::create_symlink(t("outside/secret.txt"), run + "/artifacts/link.txt");
    std::filesystem::create_symlink(t("outside"), run + "/artifacts/linked-dir");
    std::filesystem::create_symlink(t("run-old"), run + "/sibling");
    // The target does not exist, yet the link still counts as leaving the run.
    std::filesystem::create_symlink(t("nowhere"), run + "/dangling");

    // The file and its directory need not exist yet; the result is the path joined to the run
    // directory.
    EXPECT_EQ(*validate_artifact_path(run, "artifacts/new/file.md"),
              run + "/artifacts/new/file.md");
    EXPECT_TRUE(validate_artifact_path(run, "."));
    // "linked-dir/new.md" does not exist, so the check has to follow the links in the part of the
    // path that does. The message repeats the path as given and not the place it leads to.
    for (const std::string escaping : {"artifacts/link.txt", "artifacts/linked-dir/new.md",
                                       "sibling", "sibling/x", "dangling"}) {
        auto r = validate_artifact_path(run, escaping);
        ASSERT_FALSE(r) << escaping;
        EXPECT_EQ(r.message(), "Artifact escape: " + escaping);
    }
}

}  // namespace
