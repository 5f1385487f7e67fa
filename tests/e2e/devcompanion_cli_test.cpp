// `quillmesh dc` end to end in both queue layouts: the built executable, real project links
// and a fake gh on the test PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

// The right arrow U+2192 as its three UTF-8 bytes. The program's messages are compared byte for
// byte, so the expected text must hold the same encoding.
const std::string kArrow = "\xE2\x86\x92";

// Takes the first 24-character time stamp stored under key, such as 2024-01-02T03:04:05.678Z. The
// optional space after the colon lets one pattern read both the spaced .job files and the compact
// .json files. A missing key, an empty value or another length gives "", which is why callers
// check for a size of 24.
std::string stamp_of(const std::string& text, const std::string& key) {
    std::smatch m;
    std::regex re("\"" + key + "\": ?\"([0-9T:.Z-]{24})\"");
    return std::regex_search(text, m, re) ? m[1].str() : "";
}

struct DcRoad : CliMachine, ::testing::TestWithParam<bool> {
    std::string ws = t("ws");
    std::string project;
    std::string queue;  // where pending jobs wait
    bool harness = GetParam();

    // Builds a workspace with one project, web, whose files live outside it and are reached
    // through a link. The queue directories are not created here, so the first `dc queue` has to
    // work without them.
    void SetUp() override {
        fs::create_directories(ws + "/projects");
        fs::create_directories(t("src/web"));
        t.write("ws/AGENTS.md", "# ws\n");
        // A relative link target is resolved from the link's own directory, so from ws/projects
        // the two steps up reach the temporary root and then src/web.
        fs::create_directory_symlink("../../src/web", ws + "/projects/web");
        // The expected output holds the project's real path, not the path through ws/projects/web.
        // Resolving it here also covers a temporary directory that is itself reached through a
        // link.
        project = fs::canonical(t("src/web")).string();
        cwd = ws;
        env["PATH"] = t("bin");  // no gh
        fs::create_directories(t("bin"));
        // This variable alone switches the layout; the commands in the tests are the same for
        // both.
        if (harness) env["HARNESS_RUNNER_DIR"] = t("harness");
        queue = harness ? t("harness/queue/pending") : ws + "/.devcompanion/queue";
    }
    // Where the job waits before it runs. In the harness layout the file leaves this path when the
    // job is done; in the workspace layout it stays and only its contents change.
    std::string job_file(const std::string& id) const {
        return queue + "/" + id + (harness ? ".job" : ".json");
    }
    std::string runs() const {
        return harness ? t("harness/queue/artifacts") : ws + "/.devcompanion/runs";
    }
};

TEST_P(DcRoad, QueueRunStatusDoneAndSync) {
    // The request holds quotes, a newline and a non-ASCII letter, so it shows where text is
    // escaped (the job file), cut to its first line (the harness status list) and kept as it is
    // (the plan).
    auto queued =
        run({"dc", "queue", "web", "--request", "add \"paging\"\n\xC3\xA9", "--id", "j1"});
    ASSERT_EQ(queued.code, 0) << queued.out << queued.err;
    EXPECT_EQ(queued.out, "[devcompanion] Project : web\n[devcompanion] Path    : " + project +
                              "\n[devcompanion] Job ID  : j1\n[devcompanion] Job written " +
                              kArrow + " " + job_file("j1") +
                              "\n\nPlan stub:\n  Run 'quillmesh devcompanion run-once' to "
                              "execute\n  Run 'quillmesh devcompanion status' to check progress\n");
    const std::string file = read_file(job_file("j1"));
    // The time cannot be known in advance, so it is read back from the file and put into the
    // expected text. The size check stops the test before an empty stamp could confuse the
    // comparisons below.
    const std::string created = stamp_of(file, "created_at");
    ASSERT_EQ(created.size(), 24u) << file;
    const std::string request = R"("add \"paging\"\n\u00e9")";
    if (harness) {
        EXPECT_EQ(file, "{\n  \"id\": \"j1\",\n  \"created_at\": \"" + created +
                            "\",\n  \"request\": " + request + ",\n  \"repo_path\": \"" + project +
                            "\",\n  \"llm\": true,\n  \"limits\": {\"timeout_sec\": 1800, "
                            "\"max_steps\": 25},\n  \"actions_allowed\": [\"plan_only\"]\n}\n");
    } else {
        EXPECT_EQ(file, "{\"id\":\"j1\",\"created_at\":\"" + created +
                            "\",\"project\":\"web\",\"project_path\":\"" + project +
                            "\",\"repo_path\":\"\",\"request\":" + request +
                            ",\"template\":\"\",\"status\":\"pending\",\"completed_at\":\"\","
                            "\"llm\":false}\n");
    }

    auto listed = run({"dc", "status"});
    EXPECT_EQ(listed.code, 0);
    const std::string title = "\n=== devcompanion queue status ===\n\n";
    if (harness) {
        EXPECT_EQ(listed.out, title +
                                  "pending 1 job(s)\n  j1 [web] add \"paging\"\n\n"
                                  "processing 0 job(s)\n\ndone 0 job(s)\n\nfailed 0 job(s)\n\n");
    } else {
        EXPECT_EQ(listed.out,
                  title +
                      "JOB ID                                      PROJECT               STATUS  "
                      "      CREATED AT\nj1  web  pending  " +
                      created + "\n\n");
    }

    auto ran = run({"dc", "run-once"});
    EXPECT_EQ(ran.code, 0) << ran.out;
    // The run prints the plan after the rule line, so the file is read first and its exact text
    // becomes the tail of the expected output.
    const std::string plan = read_file(runs() + "/j1/plan.md");
    std::string rule = "\xE2\x94\x80\xE2\x94\x80 plan.md ";
    for (int i = 0; i < 50; ++i) rule += "\xE2\x94\x80";
    EXPECT_EQ(ran.out,
              "[devcompanion] Running job: j1\n[devcompanion] Project    : web\n"
              "[devcompanion] Artifacts  " +
                  kArrow + " " + runs() +
                  "/j1\n[devcompanion] No LLM runner found, falling back to skeleton "
                  "plan.\n[devcompanion] Skeleton plan written " +
                  kArrow + " " + runs() + "/j1/plan.md\n[devcompanion] Job done: j1\n\n" + rule +
                  "\n" + plan + "\n");
    // The marker "**Generated**: " is 15 characters long, so the stamp starts 15 past the match
    // and takes 24 characters.
    const std::string generated = plan.substr(plan.find("**Generated**: ") + 15, 24);
    EXPECT_EQ(plan, "# Plan \xE2\x80\x94 j1\n\n**Generated**: " + generated +
                        "\n**Mode**: skeleton (no LLM)\n**Project**: web\n\n## Request\n\n"
                        "add \"paging\"\n\xC3\xA9\n\n## Steps\n\n> This is a skeleton plan. Run "
                        "without --no-llm for AI-generated steps.\n\n"
                        "- [ ] Read project README and AGENTS.md\n"
                        "- [ ] Understand existing conventions and patterns\n"
                        "- [ ] Analyse the request in context\n"
                        "- [ ] Implement changes following project conventions\n"
                        "- [ ] Run tests and verify\n- [ ] Create PR\n\n## Notes\n\n"
                        "- Job ID: j1\n- Project path: " +
                        project + "\n");
    if (harness) {
        EXPECT_EQ(read_file(t("harness/queue/done/j1.job")), file) << "moved unchanged";
        EXPECT_FALSE(fs::exists(job_file("j1")));
    } else {
        const std::string after = read_file(job_file("j1"));
        const std::string completed = stamp_of(after, "completed_at");
        EXPECT_EQ(completed.size(), 24u);
        // The expected file is the original with two edits, so any other changed byte fails. The
        // lengths are those of the replaced text: "pending" with its quotes is 9 characters, and
        // "completed_at":"" is 17. Searching with the key keeps the second edit away from the
        // other empty fields.
        std::string expected = file;
        expected.replace(expected.find("\"pending\""), 9, "\"done\"");
        expected.replace(expected.find("\"completed_at\":\"\""), 17,
                         "\"completed_at\":\"" + completed + "\"");
        EXPECT_EQ(after, expected);
    }

    ASSERT_EQ(run({"dc", "queue", "web", "-r", "second", "--id", "j2"}).code, 0);
    auto done = run({"dc", "done", "j2"});
    EXPECT_EQ(done.code, 0);
    EXPECT_EQ(done.out, "[devcompanion] Marked as done: j2\n");
    auto missing = run({"dc", "done", "nope"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, std::string("[devcompanion] Job file not found: nope") +
                               (harness ? ".job" : ".json") + "\n");

    auto after_status = run({"dc", "status"});
    if (harness) {
        EXPECT_NE(after_status.out.find("done 2 job(s)\n"), std::string::npos) << after_status.out;
        EXPECT_NE(after_status.out.find("  j1 [web] add \"paging\"\n"), std::string::npos);
    } else {
        EXPECT_NE(after_status.out.find("\nj1  web  done  " + created + "\n"), std::string::npos)
            << after_status.out;
        EXPECT_NE(after_status.out.find("\nj2  web  done  "), std::string::npos);
    }

    // The user's own entry must survive the sync, and it is not counted: the 6 reported are the
    // checkboxes of j1's plan.
    t.write("ws/knowledge/todos/pending.md", "# Pending\n\n- [ ] mine\n\n");
    auto synced = run({"dc", "sync-todos"});
    EXPECT_EQ(synced.code, 0);
    EXPECT_EQ(synced.out, "[devcompanion] Synced 6 todo(s) " + kArrow + " " + ws +
                              "/knowledge/todos/pending.md\n");
    EXPECT_EQ(read_file(ws + "/knowledge/todos/pending.md"),
              "# Pending\n\n- [ ] mine\n\n## Synced from devcompanion runs\n\n"
              "- [ ] Read project README and AGENTS.md\n"
              "- [ ] Understand existing conventions and patterns\n"
              "- [ ] Analyse the request in context\n"
              "- [ ] Implement changes following project conventions\n"
              "- [ ] Run tests and verify\n- [ ] Create PR\n");

    // Both jobs are done by now, so an empty queue is an ordinary success, and the JSON gives its
    // count as the string "0".
    auto json = run({"--json", "dc", "run-once"});
    EXPECT_EQ(json.out,
              "{\"command\":\"devcompanion\",\"ok\":true,\"message\":\"[devcompanion] No pending "
              "jobs.\",\"data\":{\"subcommand\":\"run-once\",\"count\":\"0\"},\"checks\":[]}\n");
}

TEST_P(DcRoad, RefusedIdsLeaveEveryFileAlone) {
    ASSERT_EQ(run({"dc", "queue", "web", "-r", "first", "--id", "j1"}).code, 0);
    // The snapshot covers the whole temporary directory, not just the queue, so a file written
    // elsewhere through ".." would show up in the last comparison.
    const auto before = tree_contents(t("."));
    auto repeated = run({"dc", "queue", "web", "-r", "second", "--id", "j1"});
    EXPECT_EQ(repeated.code, 1);
    EXPECT_EQ(repeated.out, "job already exists: j1\n");
    // Refusal goes beyond real path steps: "a..b" has no separator and ".hidden" has no "..", yet
    // both are invalid. `dc done` must refuse them with the same message, not report a missing
    // file.
    for (const char* id : {"../x", "../../src/web/x", ".hidden", "a..b"}) {
        auto r = run({"dc", "queue", "web", "-r", "x", "--id", id});
        EXPECT_EQ(r.code, 1) << id;
        EXPECT_EQ(r.out, std::string("invalid job id: ") + id + "\n");
        auto d = run({"dc", "done", id});
        EXPECT_EQ(d.out, std::string("invalid job id: ") + id + "\n");
    }
    EXPECT_EQ(run({"dc", "queue", "../web", "-r", "x"}).out, "invalid project: ../web\n");
    EXPECT_EQ(tree_contents(t(".")), before);
}

TEST_P(DcRoad, TwoWorkersTakeTwoDifferentJobs) {
    ASSERT_EQ(run({"dc", "queue", "web", "-r", "a", "--id", "a"}).code, 0);
    ASSERT_EQ(run({"dc", "queue", "web", "-r", "b", "--id", "b"}).code, 0);
    // Each thread writes only its own result, and both are read after the joins.
    RunOutput first, second;
    std::thread one([&] { first = run({"dc", "run-once"}); });
    std::thread two([&] { second = run({"dc", "run-once"}); });
    one.join();
    two.join();
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_EQ(second.code, 0) << second.out;
    // The first output line names the job taken, so different lines mean different jobs. One
    // worker finding nothing would also differ, but then a job would be left over and the next
    // run-once would not report an empty queue.
    auto id_of = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    EXPECT_NE(id_of(first.out), id_of(second.out));
    EXPECT_EQ(run({"dc", "run-once"}).out, "[devcompanion] No pending jobs.\n");
    auto status = run({"dc", "status"});
    if (harness)
        EXPECT_NE(status.out.find("done 2 job(s)"), std::string::npos) << status.out;
    else
        EXPECT_EQ(status.out.find("pending"), std::string::npos) << status.out;
}

// Starts the executable with the machine's environment and working directory, its output
// thrown away; the caller kills and reaps it.
pid_t start_quillmesh(const CliMachine& m, const std::vector<std::string>& args) {
    return quillmesh::testing::start_quillmesh(args, m.env, m.cwd);
}

// Names below dir that hold ".tmp.": what a killed writer may leave.
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> found;
    // Iterating a missing directory throws, so a directory that was never made counts as holding
    // no leftovers.
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".tmp.") != std::string::npos)
            found.push_back(e.path().string());
    return found;
}

// Kills workers at random moments, then checks that ordinary runs finish every job, leave none
// claimed and leave no temporary files behind.
TEST_P(DcRoad, JobsOfKilledWorkersComeBackAndRunToTheEnd) {
    constexpr int kJobs = 10;
    constexpr int kKills = 15;
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(run({"dc", "queue", "web", "-r", "x", "--id", "k" + std::to_string(i)}).code, 0);
    // Seeded anew each time, so the kill moments differ from one test run to the next.
    std::mt19937 random(std::random_device{}());
    // A run takes some tens of milliseconds: kills land before, during and after the claim.
    std::uniform_int_distribution<int> delay_us(0, 40000);
    for (int i = 0; i < kKills; ++i) {
        const pid_t pid = start_quillmesh(*this, {"dc", "run-once"});
        // Must come before the kill: a pid of -1 would signal every process this user may signal,
        // and 0 the test's own process group.
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(pid, SIGKILL);
        // Waiting makes sure the worker is gone before the next starts, so workers never overlap
        // here. The status is ignored because a worker may have finished before the signal.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    bool drained = false;
    // At worst all 10 jobs are still waiting: ten runs finish them and the eleventh reports the
    // empty queue. The limit of 15 leaves some slack and keeps a job that returns forever from
    // hanging the test.
    for (int i = 0; i < kJobs + 5 && !drained; ++i) {
        auto r = run({"dc", "run-once"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        drained = r.out == "[devcompanion] No pending jobs.\n";
    }
    ASSERT_TRUE(drained);
    // The harness root is one level above pending, so the search for leftovers also covers
    // processing and done.
    const std::string root = harness ? t("harness/queue") : ws + "/.devcompanion/queue";
    EXPECT_EQ(temporaries(root), std::vector<std::string>{});
    for (int i = 0; i < kJobs; ++i) {
        const std::string id = "k" + std::to_string(i);
        if (harness) {
            EXPECT_TRUE(fs::exists(t("harness/queue/done/" + id + ".job"))) << id;
            // A job present in both places would count as done and still look claimed, so both are
            // checked.
            EXPECT_FALSE(fs::exists(t("harness/queue/processing/" + id + ".job"))) << id;
        } else {
            EXPECT_NE(read_file(job_file(id)).find("\"status\":\"done\""), std::string::npos)
                << read_file(job_file(id));
        }
    }
}

// The help page is not fixed text: the layout and both paths must follow the environment and
// working directory of the call.
TEST_P(DcRoad, HelpNamesThisQueue) {
    auto help = run({"dc", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(
        help.out.find(harness ? "\n  harness (.job files)\n" : "\n  workspace (.json files)\n"),
        std::string::npos);
    EXPECT_NE(help.out.find("Queue location:\n  " +
                            (harness ? t("harness/queue") : ws + "/.devcompanion/queue") + "\n"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("Runs location:\n  " + runs() + "\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DcRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "harness" : "workspace"; });

// Uses the workspace layout without the fixture. The job gives no --request; its text comes from
// the create-pr template written below.
TEST(DcCli, MutatingTemplateNeedsGh) {
    CliMachine m;
    fs::create_directories(m.t("ws/projects"));
    fs::create_directories(m.t("src/web"));
    fs::create_directory_symlink(m.t("src/web"), m.t("ws/projects/web"));
    m.t.write("ws/AGENTS.md", "x");
    m.t.write("ws/templates/jobs/create-pr.yaml", "request: open a PR\n");
    m.cwd = m.t("ws");
    m.env["PATH"] = m.t("bin");
    fs::create_directories(m.t("bin"));
    ASSERT_EQ(m.run({"dc", "queue", "web", "-t", "create-pr", "--id", "m1"}).code, 0);
    auto refused = m.run({"dc", "run-once"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(
        refused.out.find("[devcompanion] Mutating devcompanion job requires `gh` on PATH for "
                         "loop-gh-gate (template=create-pr)\n[devcompanion] Job failed: m1\n"),
        std::string::npos)
        << refused.out;
    // The refused job is kept and marked failed, and no run directory appears, so the check for gh
    // comes before any artifacts are written.
    EXPECT_NE(read_file(m.t("ws/.devcompanion/queue/m1.json")).find("\"status\":\"failed\""),
              std::string::npos);
    EXPECT_FALSE(fs::exists(m.t("ws/.devcompanion/runs/m1")));

    write_script(m.t("bin/gh"), "exit 0\n");
    ASSERT_EQ(m.run({"dc", "queue", "web", "-t", "create-pr", "--id", "m2"}).code, 0);
    auto allowed = m.run({"dc", "run-once"});
    EXPECT_EQ(allowed.code, 0) << allowed.out;
    EXPECT_TRUE(fs::exists(m.t("ws/.devcompanion/runs/m2/plan.md")));
}

// Covers the defaults, then values with spaces around them: " 1 " turns strict on, " openai "
// becomes a one-name allowlist, and a key of blanks counts as no key. In the second case only the
// OpenAI key is set, yet the provider reported is anthropic.
TEST(DcCli, LlmStatusLine) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::string out;
    };
    const Case cases[] = {
        {{},
         R"({"allowlist":"anthropic,openai","strict":false,"have_key":false,"provider":"none","offline":true})"},
        {{{"DRAVIQ_DEVCOMPANION_LLM_STRICT", " 1 "}, {"OPENAI_API_KEY", "sk-x"}},
         R"({"allowlist":"anthropic,openai","strict":true,"have_key":true,"provider":"anthropic","offline":false})"},
        {{{"ANTHROPIC_API_KEY", "  "}, {"DRAVIQ_DEVCOMPANION_LLM_ALLOWLIST", " openai "}},
         R"({"allowlist":"openai","strict":false,"have_key":false,"provider":"none","offline":true})"},
    };
    for (const auto& c : cases) {
        // A new machine for each case keeps one case's variables out of the next.
        CliMachine m;
        for (const auto& [k, v] : c.vars) m.env[k] = v;
        auto r = m.run({"dc", "llm-status"});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, c.out + "\n");
    }
}

}  // namespace
