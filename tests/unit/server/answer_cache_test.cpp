// Kept answers of the polled read routes: given again while nothing they were read from
// changes, never once something did, whichever way the change came (in place, through a link
// of the path, through another hard link, while the answer was being read); and the routes
// give the same bytes kept as read afresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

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
    };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        Fixture f;
        AnswerCache cache;
        AnswerWatch w = cache.watch();
        f.watch(w);
        ASSERT_TRUE(w.complete());
        cache.keep("k", w, answered("{\"n\":1}"));
        c.apply(f);
        Ctx again;
        EXPECT_EQ(cache.answer("k", again), c.still_kept);
        if (c.still_kept) {
            EXPECT_EQ(again.response_body, "{\"n\":1}");
        }
    }
}

TEST(AnswerCache, AChangeWhileTheAnswerIsReadKeepsNothing) {
    Fixture f;
    AnswerCache cache;
    AnswerWatch w = cache.watch();
    f.watch(w);
    overwrite_in_place(f.t("real/notes/a.md"), "AAAA");
    cache.keep("k", w, answered("{}"));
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
    for (const Ctx* ctx : {&refused, &plain}) {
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

}  // namespace
}  // namespace quillmesh::server
