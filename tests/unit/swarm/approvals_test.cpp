/*
 * Checks how a run's approval gates are kept in approvals.json. The writer's output is compared
 * byte for byte and read back; the decoder is strict and returns an error for a wrong shape, while
 * the directory reader turns a missing or malformed file into an empty list. Failures put into
 * single disk operations show that an unsuccessful write leaves the earlier file as it was.
 */
#include "core/swarm/store/approvals.h"

#include <gtest/gtest.h>

#include <functional>

#include "failing_disk.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::FailingDisk;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

TEST(SwarmApprovals, WrittenFileAndReadBack) {
    TempDir t;
    ASSERT_TRUE(write_swarm_approvals(t("run"), {}));
    // No gates still produces a file, with an empty array and a closing newline.
    EXPECT_EQ(read_file(t("run/approvals.json")), "{\"gates\":[]}\n");

    // Two gates share the id "plan" and the last is all defaults: the writer neither merges nor
    // drops entries.
    const std::vector<SwarmGate> gates = {
        {"plan", "Plan approval: review task contract before implementation.", true, false, false,
         ""},
        {"plan", "d\xC3\xA9 \xF0\x9F\x98\x80", false, false, true, "no \"way\"\\\n\t\x1B"},
        {},
    };
    ASSERT_TRUE(write_swarm_approvals(t("run"), gates));
    EXPECT_EQ(
        read_file(t("run/approvals.json")),
        R"({"gates":[{"id":"plan","description":"Plan approval: review task contract before )"
        R"(implementation.","required":true,"approved":false,"rejected":false,"reason":""},)"
        R"({"id":"plan","description":"d\u00e9 \uD83D\ude00","required":false,"approved":false,)"
        R"("rejected":true,"reason":"no \"way\"\\\n\t\u001b"},{"id":"","description":"",)"
        R"("required":false,"approved":false,"rejected":false,"reason":""}]})"
        "\n");
    auto back = read_swarm_approvals(t("run"));
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < gates.size(); ++i) {
        EXPECT_EQ(back[i].id, gates[i].id);
        EXPECT_EQ(back[i].description, gates[i].description);
        EXPECT_EQ(back[i].rejected, gates[i].rejected);
        EXPECT_EQ(back[i].reason, gates[i].reason);
    }
}

TEST(SwarmApprovals, ReaderAcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool accepted;
        std::function<void(const std::vector<SwarmGate>&)> check = {};
    };
    // Null stands for a missing value in gates and in text fields, but not in flags. An object
    // given as reason is kept as its raw text. Keys match exactly as written, so "ID" and the
    // escaped spelling of id are ignored, as is an id nested deeper. The last duplicate wins, and
    // a second gates array replaces the first: two gates remain, not three.
    const std::vector<Case> cases = {
        {"{}", true, [](auto& g) { EXPECT_TRUE(g.empty()); }},
        {R"({"gates":null})", true, [](auto& g) { EXPECT_TRUE(g.empty()); }},
        {R"({"gates":[{"id":"final"}]})", true,
         [](auto& g) {
             ASSERT_EQ(g.size(), 1u);
             EXPECT_EQ(g[0].id, "final");
             EXPECT_FALSE(g[0].required || g[0].approved || g[0].rejected);
         }},
        {R"({"gates":[{"reason":null}]})", true},
        {R"({"gates":[{"approved":null}]})", false},
        {R"({"gates":[{"approved":"true"}]})", false},
        {R"({"gates":[{"id":5}]})", false},
        {R"({"gates":[{"reason":{ "a": [1] }}]})", true,
         [](auto& g) { EXPECT_EQ(g[0].reason, R"({ "a": [1] })"); }},
        {R"({"x":{"gates":[1]},"gates":[{"other":{"id":"no"},"ID":"no","\u0069d":"no"}]})", true,
         [](auto& g) { EXPECT_EQ(g[0].id, ""); }},
        {R"({"gates":[{"id":"a","id":"b"}]})", true, [](auto& g) { EXPECT_EQ(g[0].id, "b"); }},
        {R"({"gates":[{"id":"a"}],"gates":[{"id":"b"},{"id":"c"}]})", true,
         [](auto& g) { EXPECT_EQ(g.size(), 2u); }},
        {"[]", false},
        {R"({"gates":{}})", false},
        {R"({"gates":[1]})", false},
        {R"({"gates":[null]})", false},
        {"", false},
        {" ", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        auto g = decode_swarm_approvals(c.text);
        EXPECT_EQ(bool(g), c.accepted) << c.text;
        // Cases without a check hold an empty function, which would throw if called.
        if (g && c.check) c.check(*g);
    }
    EXPECT_EQ(decode_swarm_approvals("[]").message(), "Expected object, but got array");
}

TEST(SwarmApprovals, ReadingNeverFailsAndAFailedWriteKeepsTheFile) {
    TempDir t;
    EXPECT_TRUE(read_swarm_approvals(t("missing")).empty());
    // A directory stands where the file should be, so the read itself fails.
    quillmesh::testing::make_dirs(t("dir/approvals.json"));
    EXPECT_TRUE(read_swarm_approvals(t("dir")).empty());
    t.write("bad/approvals.json", "[]");
    EXPECT_TRUE(read_swarm_approvals(t("bad")).empty());

    ASSERT_TRUE(write_swarm_approvals(t.path(), {{"final", "", true, false, false, ""}}));
    const std::string before = read_file(t("approvals.json"));
    // Each round fails a different step: creating the new file, writing it, or renaming it into
    // place.
    for (auto op :
         {FailingDisk::Op::create_exclusive, FailingDisk::Op::write, FailingDisk::Op::rename}) {
        FailingDisk disk(op, 1);
        quillmesh::core::base::FsService fs;
        fs.disk = &disk;
        // The attempted list is empty, so any part of it reaching the file would differ from the
        // saved text.
        EXPECT_FALSE(write_swarm_approvals(t.path(), {}, fs));
        EXPECT_EQ(read_file(t("approvals.json")), before);
    }
}

}  // namespace
