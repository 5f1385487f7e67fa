/*
 * Checks the devcompanion verbs from the outside: a test fills a temporary workspace, runs one
 * subcommand and compares the exact message, the flattened data and sometimes the files left
 * behind. Most tests go through the Queue fixture, which fixes the environment first, then
 * resolves the config that tells put() where job files belong. The same verbs are run against two
 * storage layouts, .json files in one queue directory whose status is a field, and .job files
 * whose status is the directory they sit in. File modification times are set by hand because the
 * status listing is ordered by them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/paths.h"
#include "core/devcompanion/devcompanion.h"
#include "mtime.h"
#include "platform/clock/clock.h"
#include "process_guards.h"
#include "test_support.h"

namespace {

namespace dc = quillmesh::core::devcompanion;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

// Joins the entries in iteration order, so a comparison with this string checks the order of the
// keys as well as their values.
std::string data_of(const dc::DevcompanionReport& r) {
    std::string s;
    for (const auto& [k, v] : r.data) s += k + "=" + v + ";";
    return s;
}

// A queue in either layout under a temporary workspace; no HARNESS_ variable leaks in.
struct Queue {
    // Member order matters: ws is built from t, so t must be declared first. The reverse
    // destruction order also means env is destroyed while the temporary directory object still
    // exists.
    TempDir t;
    EnvGuard env;
    std::string ws = t("ws");
    dc::DcConfig c;

    explicit Queue(bool harness) {
        // The variables must be settled before get_dc_config() runs, since the layout it picks is
        // stored in c and put() relies on it. Setting HARNESS_RUNNER_DIR is what selects the
        // harness layout.
        env.unset("HARNESS_RUNNER_DIR");
        env.unset("HARNESS_DC_HOME");
        env.unset("HARNESS_DIR");
        if (harness) env.set("HARNESS_RUNNER_DIR", t("h"));
        make_dirs(ws);
        c = dc::get_dc_config(ws);
    }
    // Takes the options by value, so filling in the workspace does not alter the caller's copy and
    // a test can reuse one options object for several runs.
    dc::DevcompanionReport run(dc::DevcompanionOptions o) {
        o.workspace = ws;
        return dc::run_devcompanion(o);
    }
    // A job file as the queue verb would leave it.
    std::string put(const std::string& id, const std::string& request, time_t mtime,
                    const std::string& state = "pending", const std::string& project = "") {
        std::string path;
        // In the harness layout the state only chooses the directory, and any state other than the
        // first three lands in failed. The project argument is not used here; each such job gets
        // the path /src/app, which is why the status output shows [app].
        if (c.harness) {
            std::string dir = state == "pending"      ? c.pending
                              : state == "processing" ? c.processing
                              : state == "done"       ? c.done
                                                      : c.failed;
            make_dirs(dir);
            path = dir + "/" + id + ".job";
            // The stream is a temporary, so it is flushed and closed at the end of this statement.
            // A stream still open at set_mtime() could write later and replace the chosen time.
            std::ofstream(path) << dc::harness_job_text(id, "T-" + id, request, "/src/app");
        } else {
            dc::DcJob job;
            job.id = id;
            job.created_at = "T-" + id;
            job.project = project;
            // An empty project still gets a path ending in app, which lets a test check what is
            // shown when only the path is known.
            job.project_path = "/src/" + (project.empty() ? "app" : project);
            job.request = request;
            job.status = state;
            path = c.queue + "/" + id + ".json";
            // The first put() in a workspace may find no queue directory, so opening it has to be
            // allowed to create it.
            quillmesh::core::base::Dir::Options create;
            create.create = true;
            auto queue = quillmesh::core::base::Dir::open_root(c.queue, create);
            EXPECT_TRUE(queue && dc::write_dc_job(*queue, id + ".json", job));
        }
        // Has to come last, because writing the file sets its modification time to now.
        set_mtime(path, mtime);
        return path;
    }
};

// Verbs are matched with case: "Queue" is rejected and echoed back as typed.
TEST(DcDispatch, UnknownWords) {
    Queue q(false);
    dc::DevcompanionOptions o;
    o.subcommand = "Queue";
    auto r = q.run(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Unknown subcommand: Queue\nRun 'quillmesh devcompanion help' for usage.");
    EXPECT_EQ(data_of(r), "subcommand=Queue;workspace=" + q.ws + ";");
}

// With a workspace that does not exist, the search starts from the current directory and climbs:
// a/b has no .devcompanion, its parent a does, so a is chosen. QUILLMESH_WORKSPACE names a real
// directory here and must still be ignored.
TEST(DcDispatch, WorkspaceThatIsNoDirectorySkipsTheEnvironment) {
    TempDir t;
    EnvGuard env;
    make_dirs(t("other"));
    make_dirs(t("a/.devcompanion"));
    make_dirs(t("a/b"));
    env.set("QUILLMESH_WORKSPACE", t("other"));
    quillmesh::testing::CwdGuard cwd(t("a/b"));
    dc::DevcompanionOptions o;
    o.workspace = t("missing");
    auto r = dc::run_devcompanion(o);
    // The expected path is derived from current_dir() and not from t("a"), so it has the same
    // spelling as the process's own view of its directory.
    EXPECT_EQ(*r.data.find("workspace"),
              quillmesh::core::base::parent_path(quillmesh::core::base::current_dir()));
}

// The report carries no data at all, yet the result must still hold a subcommand entry, with an
// empty value.
TEST(DcDispatch, ResultAlwaysNamesTheVerb) {
    dc::DevcompanionReport r;
    r.message = "write job failed: x";
    auto result = dc::devcompanion_result(r);
    EXPECT_EQ(result.command, "devcompanion");
    ASSERT_EQ(result.data.size(), 1u);
    EXPECT_EQ(*result.data.find("subcommand"), "");
}

TEST(DcLlmStatus, EnvironmentCases) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> vars;
        std::string message;
        std::string data;
    };
    const Case cases[] = {
        {"nothing set",
         {},
         R"({"allowlist":"anthropic,openai","strict":false,"have_key":false,"provider":"none","offline":true})",
         "subcommand=llm-status;allowlist=anthropic,openai;strict=false;have_key=false;"
         "provider=none;offline=true;"},
        {"strict padded, only the openai key",
         {{"DRAVIQ_DEVCOMPANION_LLM_STRICT", " 1 "}, {"OPENAI_API_KEY", "sk-secret"}},
         R"({"allowlist":"anthropic,openai","strict":true,"have_key":true,"provider":"anthropic","offline":false})",
         "subcommand=llm-status;allowlist=anthropic,openai;strict=true;have_key=true;"
         "provider=anthropic;offline=false;"},
        {"blank key, strict spelled out, allowlist escaped",
         {{"ANTHROPIC_API_KEY", "   "},
          {"DRAVIQ_DEVCOMPANION_LLM_STRICT", "true"},
          {"DRAVIQ_DEVCOMPANION_LLM_ALLOWLIST", " caf\xC3\xA9,\"x\" "}},
         R"({"allowlist":"caf\u00e9,\"x\"","strict":false,"have_key":false,"provider":"none","offline":true})",
         "subcommand=llm-status;allowlist=caf\xC3\xA9,\"x\";strict=false;have_key=false;"
         "provider=none;offline=true;"},
    };
    for (const auto& c : cases) {
        Queue q(false);
        // Cleared before the case's own variables are set, so keys present in the developer's
        // shell cannot change the result.
        for (const char* v : {"DRAVIQ_DEVCOMPANION_LLM_STRICT", "DRAVIQ_DEVCOMPANION_LLM_ALLOWLIST",
                              "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
            q.env.unset(v);
        for (const auto& [k, v] : c.vars) q.env.set(k, v);
        dc::DevcompanionOptions o;
        o.subcommand = "llm-status";
        auto r = q.run(o);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, c.message) << c.label;
        EXPECT_EQ(data_of(r), c.data) << c.label;
        // Only the second case sets this key value; it must show up as have_key and never as text.
        EXPECT_EQ(r.message.find("sk-secret"), std::string::npos);
        EXPECT_EQ(data_of(r).find("sk-secret"), std::string::npos);
    }
}

TEST(DcDone, WorkspaceLayout) {
    Queue q(false);
    const std::string path = q.put("x", "req", 100);
    dc::DevcompanionOptions o;
    o.subcommand = "done";
    auto usage = q.run(o);
    EXPECT_EQ(usage.message, "Usage: quillmesh devcompanion done <job-id>");
    EXPECT_EQ(data_of(usage), "subcommand=done;");

    o.arg = "y";
    auto missing = q.run(o);
    EXPECT_EQ(missing.message, "[devcompanion] Job file not found: y.json");
    EXPECT_EQ(data_of(missing), "subcommand=done;job_id=y;");

    // An id containing path parts is refused as invalid, which is a different answer from the "not
    // found" given for y.
    o.arg = "../ws/.devcompanion/queue/x";
    auto bad = q.run(o);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message, "invalid job id: ../ws/.devcompanion/queue/x");

    const std::string before = read_file(path);
    o.arg = "x";
    auto r = q.run(o);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "[devcompanion] Marked as done: x");
    EXPECT_EQ(data_of(r), "subcommand=done;job_id=x;status=done;");
    auto job = dc::read_dc_job(path);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "done");
    // 24 characters is the length of a UTC timestamp with milliseconds, such as
    // 2026-08-04T12:00:00.123Z.
    EXPECT_EQ(job->completed_at.size(), 24u);
    // Undoing the two fields that done may change and serialising again must give the original
    // bytes, which shows that nothing else was touched.
    job->status = "pending";
    job->completed_at = "";
    EXPECT_EQ(dc::dc_job_text(*job), before) << "every other field unchanged";

    // Valid JSON but not an object, so decoding fails. The report then has no data, not even the
    // subcommand, and the file must stay as it was.
    q.t.write("ws/.devcompanion/queue/bad.json", "[]");
    o.arg = "bad";
    auto unreadable = q.run(o);
    EXPECT_EQ(unreadable.message.rfind("unreadable job: decode failed: ", 0), 0u);
    EXPECT_TRUE(unreadable.data.empty());
    EXPECT_EQ(read_file(q.c.queue + "/bad.json"), "[]");
}

// A failed job is moved into done, and marking a job that is already there succeeds again and
// leaves it in place.
TEST(DcDone, HarnessLayoutMovesTheFile) {
    Queue q(true);
    q.put("f", "r", 1, "failed");
    q.put("d", "r", 1, "done");
    dc::DevcompanionOptions o;
    o.subcommand = "done";
    for (const char* id : {"f", "d"}) {
        o.arg = id;
        auto r = q.run(o);
        EXPECT_TRUE(r.ok) << id;
        EXPECT_TRUE(path_exists(q.c.done + "/" + id + ".job"));
    }
    EXPECT_FALSE(path_exists(q.c.failed + "/f.job"));
    o.arg = "x";
    auto r = q.run(o);
    EXPECT_EQ(r.message, "[devcompanion] Job file not found: x.job");
    EXPECT_EQ(data_of(r), "subcommand=done;job_id=x;");
}

TEST(DcStatus, EmptyQueueInEitherLayout) {
    for (bool harness : {false, true}) {
        Queue q(harness);
        dc::DevcompanionOptions o;
        o.subcommand = "status";
        auto r = q.run(o);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, "\n=== devcompanion queue status ===\n\n  (queue is empty)\n");
        EXPECT_EQ(data_of(r), "subcommand=status;workspace=" + q.ws + ";count=0;");
    }
}

// Rows are sorted by modification time, oldest first, so j1 at 100 leads although it was written
// second. An empty status prints as ?, and an empty project falls back to the last part of the
// path, giving app for j3.
TEST(DcStatus, WorkspaceTable) {
    Queue q(false);
    q.put("j2", "r", 200, "done", "api");
    q.put("j1", "r", 100, "pending", "web");
    q.put("j3", "r", 200, "", "");
    // Neither this file nor the FIFO may be listed or counted, hence the count of 3. A FIFO with
    // no writer would also block a plain open for reading, so the listing has to get past it
    // without hanging.
    q.t.write("ws/.devcompanion/queue/junk.json", "not json");
    ::mkfifo((q.c.queue + "/fifo.json").c_str(), 0600);
    dc::DevcompanionOptions o;
    o.subcommand = "status";
    auto r = q.run(o);
    // Equal seconds keep listing order, so the two rows at 200 may come either way round.
    const std::string header =
        "JOB ID                                      PROJECT               STATUS        CREATED "
        "AT";
    ASSERT_EQ(header.size(), 90u);
    const std::string head =
        "\n=== devcompanion queue status ===\n\n" + header + "\nj1  web  pending  T-j1\n";
    EXPECT_EQ(r.message.substr(0, head.size()), head);
    EXPECT_NE(r.message.find("j2  api  done  T-j2\n"), std::string::npos);
    EXPECT_NE(r.message.find("j3  app  ?  T-j3\n"), std::string::npos);
    EXPECT_EQ(*r.data.find("count"), "3");
}

// Each section lists at most five jobs, so seven pending ones give five rows and "2 more". Only
// the first line of a request is shown, cut to 60 characters: 61 x's lose one, and a request
// starting with a newline shows as empty, leaving a trailing space. The count covers all sections,
// 7 + 2 = 9.
TEST(DcStatus, HarnessSections) {
    Queue q(true);
    for (int i = 1; i <= 7; ++i)
        q.put("p" + std::to_string(i), "request " + std::to_string(i) + "\nsecond line", 100 + i);
    q.put("long", std::string(61, 'x'), 50, "done");
    q.put("nl", "\nafter", 60, "done");
    dc::DevcompanionOptions o;
    o.subcommand = "status";
    auto r = q.run(o);
    EXPECT_EQ(r.message,
              "\n=== devcompanion queue status ===\n\n"
              "pending 7 job(s)\n"
              "  p1 [app] request 1\n  p2 [app] request 2\n  p3 [app] request 3\n"
              "  p4 [app] request 4\n  p5 [app] request 5\n"
              "  \xE2\x80\xA6 and 2 more\n\n"
              "processing 0 job(s)\n\n"
              "done 2 job(s)\n  long [app] " +
                  std::string(60, 'x') +
                  "\n  nl [app] \n\n"
                  "failed 0 job(s)\n");
    EXPECT_EQ(*r.data.find("count"), "9");
}

TEST(DcSkeleton, PlanText) {
    // Freezes the clock so the Generated line can be compared exactly; 1785844800123 ms after the
    // epoch is 2026-08-04T12:00:00.123Z.
    quillmesh::platform::clock::ScopedFixedTime fixed(
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1785844800123LL)));
    dc::DcJob empty;
    EXPECT_EQ(dc::skeleton_plan_text(empty),
              "# Plan \xE2\x80\x94 unknown\n\n**Generated**: 2026-08-04T12:00:00.123Z\n"
              "**Mode**: skeleton (no LLM)\n**Project**: ?\n\n## Request\n\n(no request)\n\n"
              "## Steps\n\n"
              "> This is a skeleton plan. Run without --no-llm for AI-generated steps.\n\n"
              "- [ ] Read project README and AGENTS.md\n"
              "- [ ] Understand existing conventions and patterns\n"
              "- [ ] Analyse the request in context\n"
              "- [ ] Implement changes following project conventions\n"
              "- [ ] Run tests and verify\n- [ ] Create PR\n\n"
              "## Notes\n\n- Job ID: unknown\n- Project path: not set\n");
    // With no project or project path set, both lines come from repo_path: its last part becomes
    // the project name. A request of several lines is kept whole here, unlike in the status
    // listing.
    dc::DcJob j;
    j.id = "j";
    j.repo_path = "/src/my-api";
    j.request = "a\nb\nc";
    const std::string text = dc::skeleton_plan_text(j);
    EXPECT_NE(text.find("**Project**: my-api\n"), std::string::npos);
    EXPECT_NE(text.find("## Request\n\na\nb\nc\n\n## Steps"), std::string::npos);
    EXPECT_NE(text.find("- Project path: /src/my-api\n"), std::string::npos);

    // "file" is a regular file, so nothing can be created beneath it. The runner must turn that
    // into exit code 1 and a prefixed message.
    TempDir t;
    t.write("file", "x");
    auto root = quillmesh::core::base::Dir::open_root(t.path());
    ASSERT_TRUE(root);
    auto failed = dc::skeleton_run(j, *root, "file/sub");
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.message.rfind("[devcompanion] Skeleton runner failed: ", 0), 0u);
}

}  // namespace
