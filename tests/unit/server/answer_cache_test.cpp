// Kept answers of the polled read routes: given again while nothing they were read from
// changes, never once something did, whichever way the change came (in place, through a link
// of the path, through another hard link, while the answer was being read); and the routes
// give the same bytes kept as read afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/process/child.h"
#include "process_guards.h"
#include "server/runtime/answer_cache.h"
#include "server_runner.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

// Overwrites the file's bytes in place: same size, and the same second of modification.
void overwrite_in_place(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void relink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
}

// ws/notes -> ../links/notes, links/notes -> ../real/notes, a note with a second hard link
// outside the tree, a note two levels down, and no people directory yet.
struct Fixture {
    testing::TempDir t;
    Fixture() {
        t.write("real/notes/a.md", "aaaa");
        t.write("real/notes/deep/er/b.md", "bbbb");
        t.write("real/other/a.md", "other");
        t.write("elsewhere/x.md", "x");
        testing::make_dirs(t("ws"));
        testing::make_dirs(t("links"));
        EXPECT_EQ(::symlink("../real/notes", t("links/notes").c_str()), 0);
        EXPECT_EQ(::symlink("../links/notes", t("ws/notes").c_str()), 0);
        EXPECT_EQ(::link(t("real/notes/a.md").c_str(), t("elsewhere/hard.md").c_str()), 0);
    }
    // What an answer about the notes and the people is read from.
    void watch(AnswerWatch& w) const {
        w.tree(t("ws/notes"), 8);
        w.tree(t("ws/people"), 0);
    }
};

Ctx answered(const std::string& body) {
    Ctx ctx;
    ctx.set_status(200);
    ctx.send_json(body);
    return ctx;
}

TEST(AnswerCache, AKeptAnswerLastsUntilWhatItWasReadFromChanges) {
    struct Case {
        const char* change;
        std::function<void(const Fixture&)> apply;
        bool still_kept;
        // Runs only in a mount namespace of its own (the next test makes one).
        bool mounts = false;
    };
    const bool own_mounts = std::getenv("QMX_IN_MOUNT_NAMESPACE") != nullptr;
    const Case cases[] = {
        {"nothing", [](const Fixture&) {}, true},
        {"a file outside what was read", [](const Fixture& f) { f.t.write("elsewhere/y", "y"); },
         true},
        {"a note rewritten in place",
         [](const Fixture& f) { overwrite_in_place(f.t("real/notes/a.md"), "AAAA"); }, false},
        {"a note's times only",
         [](const Fixture& f) { ASSERT_EQ(::utimes(f.t("real/notes/a.md").c_str(), nullptr), 0); },
         false},
        {"a note two levels down",
         [](const Fixture& f) { overwrite_in_place(f.t("real/notes/deep/er/b.md"), "BBBB"); },
         false},
        {"a new note", [](const Fixture& f) { f.t.write("real/notes/c.md", "c"); }, false},
        {"a note removed",
         [](const Fixture& f) { ASSERT_EQ(::unlink(f.t("real/notes/deep/er/b.md").c_str()), 0); },
         false},
        {"a note renamed",
         [](const Fixture& f) {
             ASSERT_EQ(::rename(f.t("real/notes/a.md").c_str(), f.t("real/notes/z.md").c_str()), 0);
         },
         false},
        {"a link of the path pointed elsewhere",
         [](const Fixture& f) { relink("../real/other", f.t("links/notes")); }, false},
        {"a note changed through its other hard link",
         [](const Fixture& f) { overwrite_in_place(f.t("elsewhere/hard.md"), "HHHH"); }, false},
        {"a directory that was missing made",
         [](const Fixture& f) { testing::make_dirs(f.t("ws/people")); }, false},
        // The mount tells inotify nothing; the mount table's change drops every kept answer.
        {"a folder mounted over a watched one",
         [](const Fixture& f) {
             ASSERT_EQ(::mount(f.t("real/other").c_str(), f.t("real/notes").c_str(), nullptr,
                               MS_BIND, nullptr),
                       0)
                 << std::strerror(errno);
         },
         false, true},
    };
    for (const auto& c : cases) {
        if (c.mounts && !own_mounts) continue;
        SCOPED_TRACE(c.change);
        Fixture f;
        AnswerCache cache;
        AnswerWatch w = cache.watch();
        f.watch(w);
        ASSERT_TRUE(w.complete());
        Ctx first = answered("{\"n\":1}");
        cache.keep("k", w, first);
        c.apply(f);
        Ctx again;
        EXPECT_EQ(cache.answer("k", again), c.still_kept);
        if (c.still_kept) {
            EXPECT_EQ(again.answer_body(), "{\"n\":1}");
            // Given again without a copy: the request that read it shares the same bytes.
            EXPECT_TRUE(again.kept_body && again.kept_body == first.kept_body);
        }
        if (c.mounts) ::umount2(f.t("real/notes").c_str(), MNT_DETACH);
    }
}

TEST(AnswerCache, AChangeWhileTheAnswerIsReadKeepsNothing) {
    Fixture f;
    AnswerCache cache;
    AnswerWatch w = cache.watch();
    f.watch(w);
    overwrite_in_place(f.t("real/notes/a.md"), "AAAA");
    Ctx read = answered("{}");
    cache.keep("k", w, read);
    Ctx ctx;
    EXPECT_FALSE(cache.answer("k", ctx));
}

TEST(AnswerCache, OnlyWholeJsonAnswersAreKept) {
    Fixture f;
    AnswerCache cache;
    Ctx refused;
    refused.set_status(404);
    refused.send_json("{\"ok\":false}");
    Ctx plain;
    plain.send_response_to_client("text/plain", "x");
    for (Ctx* ctx : {&refused, &plain}) {
        AnswerWatch w = cache.watch();
        f.watch(w);
        cache.keep("k", w, *ctx);
        Ctx got;
        EXPECT_FALSE(cache.answer("k", got));
    }
    // A watch that could not cover a relative path keeps nothing either.
    AnswerWatch w = cache.watch();
    w.tree("relative/notes", 1);
    EXPECT_FALSE(w.complete());
}

// Whatever the keys, the kept answers stay within the budget: the oldest go first, and an
// answer over the largest size is not kept at all.
TEST(AnswerCache, KeptBytesStayWithinTheBudget) {
    Fixture f;
    const AnswerBudget budget{16 * 1024, 6 * 1024};
    AnswerCache cache(budget);
    auto keep = [&](const std::string& key, std::size_t size) {
        AnswerWatch w = cache.watch();
        w.tree(f.t("elsewhere"), 0);
        ASSERT_TRUE(w.complete());
        Ctx read = answered("\"" + std::string(size, 'x') + "\"");
        cache.keep(key, w, read);
    };
    auto kept = [&](const std::string& key) {
        Ctx ctx;
        return cache.answer(key, ctx);
    };
    for (int i = 1; i <= 50; ++i) {
        keep("k" + std::to_string(i), 3000);
        EXPECT_LE(cache.kept_bytes(), budget.bytes);
    }
    EXPECT_GT(cache.kept_bytes(), 0u);
    EXPECT_TRUE(kept("k50"));
    EXPECT_TRUE(kept("k49"));
    EXPECT_FALSE(kept("k1"));
    // Too large alone: not kept, and what it replaces under its key goes too.
    keep("k50", 7000);
    EXPECT_FALSE(kept("k50"));
    EXPECT_TRUE(kept("k49"));
    EXPECT_LE(cache.kept_bytes(), budget.bytes);
}

// The change table again, in a mount namespace of its own, where its mount case runs.
TEST(AnswerCache, AMountOverAWatchedFolderDropsTheAnswers) {
    const std::string unshare = platform::process::find_program("unshare");
    if (unshare.empty()) GTEST_SKIP() << "no unshare program to make a mount namespace";
    testing::RunSpec spec;
    spec.args = {"-m", "--propagation", "private", "true"};
    auto probe = testing::run_program(unshare, spec);
    if (probe.code != 0)
        GTEST_SKIP() << "this machine gives no mount namespace (needs CAP_SYS_ADMIN): "
                     << probe.err;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    spec.args = {"-m",
                 "--propagation",
                 "private",
                 "env",
                 "QMX_IN_MOUNT_NAMESPACE=1",
                 self,
                 "--gtest_filter=AnswerCache.AKeptAnswerLastsUntilWhatItWasReadFromChanges"};
    auto run = testing::run_program(unshare, spec);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// The routes over a workspace found from the environment, as `serve` finds it: each answer is
// the same bytes twice (the second kept) and follows a change at once.
TEST(AnswerCache, PolledRoutesFollowEveryChange) {
    testing::TempDir t;
    const std::string ws = t("ws");
    t.write("ws/AGENTS.md", "# Agents\n");
    t.write("ws/people/p1.json",
            R"({"spec":"quillmesh/person@1","id":"p1","name":"Ann","role":"implementer",)"
            R"("goal":"Ship.","archived":false})");
    t.write("ws/knowledge/learnings/one.md", "# One\n\nFirst.\n");
    t.write("ws/loops/daily/loop.yaml", "tier: L2\ncadence: 1d\ngoal: Label.\n");
    t.write("ws/src/a.ts", "a");
    // A project reached through its link, named with blanks around the name.
    t.write("proj/a.ts", "a");
    testing::make_dirs(ws + "/projects");
    ASSERT_EQ(::symlink(t("proj").c_str(), (ws + "/projects/p").c_str()), 0);
    const char* before = std::getenv("QUILLMESH_WORKSPACE");
    const std::string kept_env = before ? before : "";
    ::setenv("QUILLMESH_WORKSPACE", ws.c_str(), 1);
    {
        testing::InProcessServer s;
        const std::string base = "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/";
        struct Case {
            const char* route;
            std::function<void()> change;
            const char* seen_after;
        };
        const Case cases[] = {
            {"people",
             [&] {
                 overwrite_in_place(ws + "/people/p1.json",
                                    R"({"spec":"quillmesh/person@1","id":"p1","name":"Bob",)"
                                    R"("role":"implementer","goal":"Ship.","archived":false})");
             },
             "\"Bob\""},
            {"memory", [&] { t.write("ws/knowledge/learnings/two.md", "# Two\n\nSecond.\n"); },
             "\"Two\""},
            {"files", [&] { t.write("ws/src/b.ts", "b"); }, "src/b.ts"},
            {"files?project=%20p%09", [&] { t.write("proj/new.ts", "n"); }, "new.ts"},
            {"loops", [&] { t.write("ws/loops/weekly/loop.yaml", "tier: L1\ncadence: 7d\n"); },
             "\"weekly\""},
            {"swarms",
             [&] {
                 t.write("ws/.quillmesh/swarm/runs/s20250101T120001Z/state.json",
                         R"({"version":2,"run_id":"s20250101T120001Z","recipe":"pair",)"
                         R"("backend":"headless","runner":"skeleton","model_profile":"balanced",)"
                         R"("run_state":"running","created_at":"2025-01-01T12:00:01.000Z",)"
                         R"("task":"fix it"})");
             },
             "s20250101T120001Z"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.route);
            const auto first = testing::http_get_reply(base + c.route);
            ASSERT_EQ(first.status, 200) << first.body;
            EXPECT_EQ(testing::http_get_reply(base + c.route).body, first.body);
            EXPECT_EQ(first.body.find(c.seen_after), std::string::npos);
            c.change();
            const auto after = testing::http_get_reply(base + c.route);
            EXPECT_NE(after.body.find(c.seen_after), std::string::npos) << after.body;
            EXPECT_EQ(testing::http_get_reply(base + c.route).body, after.body);
        }
    }
    if (before)
        ::setenv("QUILLMESH_WORKSPACE", kept_env.c_str(), 1);
    else
        ::unsetenv("QUILLMESH_WORKSPACE");
}

// A workspace named through a link is read from the folder the link names now: one pointed
// elsewhere since, or at the folder it named after that folder moved, is resolved afresh.
TEST(AnswerCache, ALinkPointedElsewhereIsFollowedAgain) {
    testing::TempDir t;
    auto person = [&](const std::string& ws, const std::string& name) {
        t.write(ws + "/AGENTS.md", "# Agents\n");
        t.write(ws + "/people/p1.json",
                R"({"spec":"quillmesh/person@1","id":"p1","name":")" + name +
                    R"(","role":"implementer","goal":"Ship.","archived":false})");
    };
    person("one", "Ann");
    person("two", "Bob");
    auto point = [&](const std::string& link, const std::string& to) {
        ::unlink(t(link + ".new").c_str());
        ASSERT_EQ(::symlink(t(to).c_str(), t(link + ".new").c_str()), 0);
        ASSERT_EQ(::rename(t(link + ".new").c_str(), t(link).c_str()), 0);
    };
    testing::InProcessServer s;
    const std::string people =
        "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/people?workspace=" + t("at");
    auto named = [&] { return testing::json_field(testing::http_get_reply(people).body, "name"); };
    point("at", "one");
    EXPECT_EQ(named(), "Ann");
    EXPECT_EQ(named(), "Ann");
    point("at", "two");
    EXPECT_EQ(named(), "Bob");
    // The folder moves and the link follows it: the same folder, at another path.
    ASSERT_EQ(::rename(t("two").c_str(), t("moved").c_str()), 0);
    point("at", "moved");
    overwrite_in_place(t("moved/people/p1.json"),
                       R"({"spec":"quillmesh/person@1","id":"p1","name":"Cid",)"
                       R"("role":"implementer","goal":"Ship.","archived":false})");
    EXPECT_EQ(named(), "Cid");
}

// The same for the server's own workspace, found from the environment through a link.
TEST(AnswerCache, TheServersOwnWorkspaceThroughALinkIsFollowedAgain) {
    testing::TempDir t;
    for (const auto& [ws, name] : {std::pair{"one", "Ann"}, std::pair{"two", "Bob"}}) {
        t.write(std::string(ws) + "/AGENTS.md", "# Agents\n");
        t.write(std::string(ws) + "/people/p1.json",
                std::string(R"({"spec":"quillmesh/person@1","id":"p1","name":")") + name +
                    R"(","role":"implementer","goal":"Ship.","archived":false})");
    }
    ASSERT_EQ(::symlink(t("one").c_str(), t("at").c_str()), 0);
    testing::EnvGuard env;
    env.set("QUILLMESH_WORKSPACE", t("at"));
    testing::InProcessServer s;
    const std::string people = "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/people";
    auto named = [&] { return testing::json_field(testing::http_get_reply(people).body, "name"); };
    EXPECT_EQ(named(), "Ann");
    EXPECT_EQ(named(), "Ann");
    ASSERT_EQ(::symlink(t("two").c_str(), t("at.new").c_str()), 0);
    ASSERT_EQ(::rename(t("at.new").c_str(), t("at").c_str()), 0);
    EXPECT_EQ(named(), "Bob");
}

// The key of a kept answer holds only the members its route reads, as the route reads them:
// a member no route reads, or one spelled another way, adds no answer to what is kept.
TEST(AnswerCache, KeysHoldOnlyWhatTheRouteReads) {
    testing::TempDir t;
    t.write("ws/AGENTS.md", "# Agents\n");
    t.write("ws/knowledge/learnings/one.md", "# One\n\nFirst.\n");
    t.write("ws/src/a.ts", "a");
    t.write("ws/people/p1.json",
            R"({"spec":"quillmesh/person@1","id":"p1","name":"Ann","role":"implementer",)"
            R"("goal":"Ship.","archived":false})");
    testing::EnvGuard env;
    env.set("QUILLMESH_WORKSPACE", t("ws"));
    testing::InProcessServer s;
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port) + "/api/v1/";
    struct Case {
        std::string first;
        std::vector<std::string> same;
    };
    const std::string ws = t("ws");
    std::vector<std::string> extra;
    for (int k = 1; k <= 40; ++k) extra.push_back("memory?k=" + std::to_string(k));
    const Case cases[] = {
        {"memory", extra},
        {"files?path=src",
         {"files?path=/src/", "files?path=%20src&depth=0", "files?depth=3&path=src",
          "files?path=src&project=", "files?path=src&x=1"}},
        // Spellings of one workspace are one folder, read under one key.
        {"people?workspace=" + ws,
         {"people?workspace=" + ws + "/", "people?workspace=" + ws + "/.",
          "people?workspace=" + ws + "//", "people?workspace=" + ws + "/./"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const auto first = testing::http_get_reply(base + c.first);
        ASSERT_EQ(first.status, 200) << first.body;
        const std::size_t kept = s.app->answers.kept_bytes();
        EXPECT_GT(kept, first.body.size());
        for (const auto& target : c.same) {
            SCOPED_TRACE(target);
            EXPECT_EQ(testing::http_get_reply(base + target).body, first.body);
            EXPECT_EQ(s.app->answers.kept_bytes(), kept);
        }
    }
}

// The room a first read takes is the largest answer its route gave: one small workspace's
// answer does not let the next first reads of large ones reserve too little.
TEST(AnswerCache, ARouteExpectsItsLargestAnswer) {
    AnswerCache cache;
    for (const std::size_t size : {5000, 10}) {
        Ctx read = answered(std::string(size, '1'));
        cache.keep("memory\n" + std::to_string(size), cache.watch(), read);
    }
    EXPECT_EQ(cache.expected_bytes("memory"), 5000u);
}

// A first read takes its room among the bytes in flight before it is built: while a body being
// received holds most of the bound, it is turned away, and answers once the room is back.
TEST(AnswerCache, AFirstReadTakesItsRoomAmongTheBytesInFlight) {
    using namespace std::chrono_literals;
    testing::TempDir t;
    t.write("ws/knowledge/learnings/one.md", "# One\n\nFirst.\n");
    ServerLimits limits;
    limits.in_flight_bytes = 1 << 20;
    limits.room_wait = 200ms;
    testing::InProcessServer s({}, limits);
    const std::string read = "GET /api/v1/memory?workspace=" + t("ws") +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    testing::OpenExchange body(s.port,
                               "PUT /api/v1/files/content HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Type: application/json\r\nContent-Length: 716800\r\n"
                               "Expect: 100-continue\r\n\r\n");
    ASSERT_TRUE(body.read_until(
        [](const std::string& got) { return got.starts_with("HTTP/1.1 100 Continue"); }, 10s))
        << body.text();
    const auto busy = testing::parse_reply(testing::raw_exchange(s.port, read));
    EXPECT_EQ(busy.status, 503) << busy.body;
    body.close();
    // The body's room comes back once the server sees its connection end.
    testing::HttpReply answered;
    for (int attempt = 0; attempt < 100 && answered.status != 200; ++attempt)
        answered = testing::parse_reply(testing::raw_exchange(s.port, read));
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_NE(answered.body.find("learnings/one.md"), std::string::npos) << answered.body;
}

}  // namespace
}  // namespace quillmesh::server
