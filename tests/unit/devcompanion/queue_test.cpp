/*
 * Covers the way into the queue: identifier rules, job templates, project links and dc_queue()
 * itself. A project is a link below projects/, a template is a YAML file below templates/jobs/,
 * and dc_queue() joins both with the request into a job file. Most tests look at what is on disk
 * after the call as well as at the message, since a refused request must leave the queue as it
 * was. Both layouts are covered, the harness one with its folder per state.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/ident.h"
#include "core/base/paths.h"
#include "core/devcompanion/devcompanion.h"
#include "process_guards.h"
#include "test_support.h"

namespace {

namespace dc = quillmesh::core::devcompanion;
using quillmesh::testing::make_dirs;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

// The target is stored as given, so a relative one is resolved from the link's own folder, and it
// need not exist. A failure throws and so fails the test.
void link(const std::string& target, const std::string& at) {
    std::filesystem::create_directory_symlink(target, at);
}

TEST(CheckIdent, IdentifierRule) {
    struct Case {
        std::string value;
        bool ok;
    };
    // Length is allowed up to 128 and refused at 129. The empty string passes, so callers that
    // need a name must test for emptiness themselves. The case with a NUL needs its explicit
    // length 3, or the string would end at "a".
    const Case cases[] = {
        {"", true},
        {"my-api_2.v1", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"-x", false},
        {".x", false},
        {"a..b", false},
        {"../x", false},
        {"a/b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {std::string("a\0b", 3), false},
        {"a.", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillmesh::core::base::check_ident(c.value), c.ok) << c.value;
}

TEST(DcTemplate, RequestLine) {
    struct Case {
        const char* label;
        std::string text;
        std::string request;
    };
    // A "|" block loses the indentation of its first line, so a line with four spaces under one
    // with two keeps two. Blank lines inside it stay, comment lines are dropped, and the next key
    // at column 0 ends it. Only "|" opens a block; ">" is returned as plain text.
    const Case cases[] = {
        {"inline with quotes", "name: x\nrequest: \"review it\"\n", "review it"},
        {"quotes of any mix stripped", "request: '\"a 'b'\"'  \n", "a 'b"},
        {"indented key matches, first wins", "# c\n  request: one\nrequest: two\n", "one"},
        {"folded marker is inline", "request: >\n  x\n", ">"},
        {"no key", "name: x\n", ""},
        {"block", "request: |\n  line one\n    indented\n\n  # comment\n  line two\nlimits:\n  x\n",
         "line one\n  indented\n\nline two"},
        {"block with chomping and comment", "request: |- # note\r\n\tTab kept\r\n", "Tab kept"},
        {"block to the end, CR breaks", "request: |\r  a\r  b", "a\nb"},
        {"comment line at column 0 does not end a block", "request: |\n  a\n# x\n  b\nz: 1",
         "a\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(dc::template_request(c.text), c.request) << c.label;
}

TEST(DcTemplate, MissingOrUnreadable) {
    TempDir t;
    EXPECT_EQ(dc::load_dc_template(t.path(), "none").message(),
              "Template not found: none  (looked in templates/jobs/)");
    // A directory with the template's name is reported the same way as a missing file.
    make_dirs(t("templates/jobs/d.yaml"));
    EXPECT_EQ(dc::load_dc_template(t.path(), "d").message(),
              "Template not found: d  (looked in templates/jobs/)");
    // Opening a FIFO for reading normally waits for a writer, so a loader that did not look at the
    // file type would hang here.
    ASSERT_EQ(::mkfifo(t("templates/jobs/f.yaml").c_str(), 0600), 0);
    EXPECT_EQ(dc::load_dc_template(t.path(), "f").message(),
              "read template failed: not a regular file");
}

// The member order matters: `ws` is initialised from `t`. real() resolves links in the temporary
// path too, so its results can be compared with resolve_dc_project().
struct ProjectsFixture : ::testing::Test {
    TempDir t;
    std::string ws = t("ws");
    std::string real(const std::string& rel) { return quillmesh::core::base::real_path(t(rel)); }
    void SetUp() override {
        make_dirs(ws + "/projects");
        make_dirs(t("src/alpha"));
        make_dirs(t("src/beta"));
    }
};

TEST_F(ProjectsFixture, LinksResolveToRealPaths) {
    link(t("src/alpha"), ws + "/projects/alpha-api");  // absolute
    link("../../src/beta", ws + "/projects/beta");     // relative to projects/
    make_dirs(ws + "/projects/plain-api");             // a plain directory never counts
    EXPECT_EQ(dc::resolve_dc_project(ws, "beta"), real("src/beta"));
    // No link is called "api", so a link whose name contains it is taken. Only alpha-api
    // qualifies, because plain-api is a directory and not a link.
    EXPECT_EQ(dc::resolve_dc_project(ws, "api"), real("src/alpha"));
    EXPECT_EQ(dc::resolve_dc_project(ws, "plain-api"), std::nullopt);
    EXPECT_EQ(dc::resolve_dc_project(ws, "Beta"), std::nullopt) << "case-sensitive";
    EXPECT_EQ(dc::resolve_dc_project(t("nowhere"), "beta"), std::nullopt);
}

TEST_F(ProjectsFixture, BrokenDirectLinkHasNoFallback) {
    link(t("src/gone"), ws + "/projects/my-api");
    link(t("src/alpha"), ws + "/projects/my-api-old");
    // An exact name whose link is broken gives no project. Falling back to the partial match
    // my-api-old would run the job in another project's tree.
    EXPECT_EQ(dc::resolve_dc_project(ws, "my-api"), std::nullopt);

    dc::DcConfig c = dc::get_dc_config(ws);
    dc::DevcompanionOptions o;
    o.subcommand = "queue";
    o.arg = "my-api";
    o.request = "x";
    auto r = dc::dc_queue(ws, c, o);
    EXPECT_FALSE(r.ok);
    // The message lists each known link with its target, so the user can see that my-api exists
    // but is broken.
    EXPECT_EQ(r.message,
              "Project not found: 'my-api'\n\nKnown projects:\n  my-api \xE2\x86\x92 "
              "(broken)\n  my-api-old \xE2\x86\x92 " +
                  real("src/alpha"));
    // The project is resolved before anything is written, so a refusal does not even create the
    // queue's parent folder.
    EXPECT_FALSE(path_exists(ws + "/.devcompanion"));

    o.arg = "p";
    // A workspace without a projects folder is reported as having none indexed, not as a read
    // error.
    EXPECT_EQ(dc::dc_queue(t("empty"), c, o).message,
              "Project not found: 'p'\n  (no projects indexed)");
}

TEST_F(ProjectsFixture, QueueRefusesBadNamesAndExistingIdsBeforeWriting) {
    link(t("src/alpha"), ws + "/projects/web");
    const std::string existing = t.write("ws/.devcompanion/queue/j1.json", "user bytes");
    t.write("ws/templates/jobs/t.yaml", "request: from template\n");
    dc::DcConfig c = dc::get_dc_config(ws);
    struct Case {
        const char* label;
        std::string arg, template_name, request, job_id;
        std::string message;
    };
    // Project, template and id all end up in file paths, so separators and climbing names are
    // refused. The last case is valid except for its id, which shows that an existing job is not
    // overwritten.
    const Case cases[] = {
        {"empty project", "", "", "x", "",
         "Usage: quillmesh devcompanion queue <project> [--template NAME] [--request \"...\"]"},
        {"project with a separator", "../web", "", "x", "", "invalid project: ../web"},
        {"template climbing out", "web", "../../x", "", "", "invalid template: ../../x"},
        {"id climbing out", "web", "", "x", "../x", "invalid job id: ../x"},
        {"id with a leading dash", "web", "", "x", "-rf", "invalid job id: -rf"},
        {"neither request nor template", "web", "", "", "j2", "Provide --request or --template"},
        {"existing id", "web", "t", "", "j1", "job already exists: j1"},
    };
    for (const auto& k : cases) {
        dc::DevcompanionOptions o;
        o.subcommand = "queue";
        o.arg = k.arg;
        o.template_name = k.template_name;
        o.request = k.request;
        o.job_id = k.job_id;
        auto r = dc::dc_queue(ws, c, o);
        EXPECT_FALSE(r.ok) << k.label;
        EXPECT_EQ(r.message, k.message) << k.label;
        // find() gives a null pointer for an absent key, so the test must not dereference it
        // directly; an absent key then shows up as a mismatch.
        EXPECT_EQ(r.data.find("subcommand") ? *r.data.find("subcommand") : "", "queue");
    }
    EXPECT_EQ(read_file(existing), "user bytes");
    // A single entry after all the refusals: no half-written job or temporary file was left beside
    // j1.json.
    EXPECT_EQ(quillmesh::core::base::list_directory(ws + "/.devcompanion/queue")->size(), 1u);
}

TEST_F(ProjectsFixture, HarnessIdsAreUniqueAcrossStates) {
    link(t("src/alpha"), ws + "/projects/web");
    // The harness layout is filled in by hand, so this test does not depend on environment
    // variables.
    dc::DcConfig c;
    c.harness = true;
    c.base = t("h");
    c.queue = t("h/queue");
    c.artifacts = t("h/queue/artifacts");
    c.pending = t("h/queue/pending");
    c.processing = t("h/queue/processing");
    c.done = t("h/queue/done");
    c.failed = t("h/queue/failed");
    // The id is taken by a job that already failed, in another folder than the one new jobs go to.
    // Looking only in pending would miss it, and two jobs would share one artifacts folder.
    const std::string old = t.write("h/queue/failed/j1.job", "old");
    dc::DevcompanionOptions o;
    o.arg = "web";
    o.request = "r";
    o.job_id = "j1";
    EXPECT_EQ(dc::dc_queue(ws, c, o).message, "job already exists: j1");
    EXPECT_FALSE(path_exists(t("h/queue/pending/j1.job")));
    EXPECT_EQ(read_file(old), "old");

    o.job_id = "j2";
    o.no_llm = true;
    auto r = dc::dc_queue(ws, c, o);
    ASSERT_TRUE(r.ok) << r.message;
    auto job = dc::read_dc_job(t("h/queue/pending/j2.job"));
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->llm) << "harness jobs always ask for a model";
    EXPECT_EQ(job->repo_path, real("src/alpha"));
}

// A writer killed mid-write leaves its temporary file; the next writing verb of the family
// removes every such file in the queue's folders, whichever folder it writes itself.
TEST_F(ProjectsFixture, TheNextQueueSweepsDeadWritersTemporariesInEveryFolder) {
    link(t("src/alpha"), ws + "/projects/web");
    // Forking and reaping a child gives a pid whose process has ended. Without the wait it would
    // stay a zombie and still count as existing. The child uses _exit so that it does not run the
    // test program's own exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The pid inside the temporary's name is what ties the file to its writer.
    const std::string dead = ".tmp." + std::to_string(pid) + ".0.0badf00d";
    quillmesh::testing::EnvGuard env;
    env.unset("HARNESS_RUNNER_DIR");
    env.unset("HARNESS_DC_HOME");
    env.unset("HARNESS_DIR");
    // The workspace pass must come first, because the variable set for the harness pass stays set.
    for (const bool harness : {false, true}) {
        if (harness) env.set("HARNESS_RUNNER_DIR", t("h"));
        const dc::DcConfig c = dc::get_dc_config(ws);
        // For the harness the leftovers lie in done, failed and the queue folder, while the new
        // job itself goes to pending.
        const std::vector<std::string> left =
            harness
                ? std::vector<std::string>{t.write("h/queue/done/a.job" + dead, "x"),
                                           t.write("h/queue/failed/b.job" + dead, "x"),
                                           t.write("h/queue/.index" + dead, "x")}
                : std::vector<std::string>{t.write("ws/.devcompanion/queue/a.json" + dead, "x")};
        const std::string live =
            c.queue + "/c.json.tmp." + std::to_string(::getpid()) + ".0.0badf00d";
        // TempDir::write() takes a path relative to its root, so the root and one separator are
        // cut from the absolute path.
        t.write(live.substr(t.path().size() + 1), "x");
        dc::DevcompanionOptions o;
        o.arg = "web";
        o.request = "r";
        o.job_id = harness ? "h1" : "w1";
        ASSERT_TRUE(dc::dc_queue(ws, c, o).ok);
        for (const auto& path : left) EXPECT_FALSE(path_exists(path)) << path;
        EXPECT_TRUE(path_exists(live)) << "a running writer's file stays";
    }
}

TEST_F(ProjectsFixture, TemplateAndRequestJoin) {
    link(t("src/alpha"), ws + "/projects/web");
    t.write("ws/templates/jobs/review.yaml", "request: |\n  Look closely\n");
    t.write("ws/templates/jobs/bare.yaml", "name: bare\n");
    dc::DcConfig c = dc::get_dc_config(ws);
    struct Case {
        std::string template_name, request, id, expected;
    };
    // A separator stands between the two texts whenever both a template and a request are given,
    // even if the template has no request line: "bare" with "x" gives an empty first part. A
    // request on its own is stored untrimmed.
    const Case cases[] = {
        {"review", "", "a", "Look closely"},
        {"review", "R", "b", "Look closely\n\n---\n\nR"},
        {"bare", "x", "c", "\n\n---\n\nx"},
        {"", " untrimmed ", "d", " untrimmed "},
    };
    for (const auto& k : cases) {
        dc::DevcompanionOptions o;
        o.arg = "web";
        o.template_name = k.template_name;
        o.request = k.request;
        o.job_id = k.id;
        auto r = dc::dc_queue(ws, c, o);
        ASSERT_TRUE(r.ok) << r.message;
        auto job = dc::read_dc_job(ws + "/.devcompanion/queue/" + k.id + ".json");
        ASSERT_TRUE(job);
        EXPECT_EQ(job->request, k.expected);
        EXPECT_EQ(job->template_name, k.template_name);
        EXPECT_EQ(job->project, "web");
        EXPECT_EQ(job->status, "pending");
        // Workspace jobs come out without the model flag here, unlike the harness job in the test
        // above.
        EXPECT_FALSE(job->llm);
    }
}

}  // namespace
