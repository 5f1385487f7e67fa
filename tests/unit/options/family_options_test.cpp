// Skills, ci-wait, serve, dev-companion, loop, workspace, project and memory options.
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::options;
using Args = std::vector<std::string>;

// The result holds either options or an error message, so ok() is asserted before fields are read
// through the arrow.
TEST(SkillsOptions, FirstWordIsSubcommandAndToolsSplit) {
    auto none = parse_skills_options({});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->subcommand, "");
    // The verb keeps its case. The tools value is split at commas, the empty piece between the two
    // commas is dropped and the trailing space is trimmed, which leaves a and b. The extra words x
    // and y raise no error here.
    auto r = parse_skills_options({"LIST", "--domain", "ops", "--tools=a,,b ", "x", "y"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->subcommand, "LIST");
    EXPECT_EQ(r->domain, "ops");
    EXPECT_EQ(r->tools, (Args{"a", "b"}));
    EXPECT_EQ(parse_skills_options({"sync", "--domain"}).message(),
              "--domain requires an argument");
    // The space form of --tools takes one token, so cursor would drop out of the list unnoticed.
    // The parser refuses it instead and the message shows how to pass it.
    EXPECT_EQ(parse_skills_options({"sync", "--tools", "pi", "cursor"}).message(),
              "unexpected argument 'cursor' (did you mean --tools cursor?)");
}

// Each positional word has a fixed slot, repo first and pr second, and a flag that sets a slot
// does not shift the words along. In --repo o/r 12 the word 12 is still the first positional, so
// it falls on repo, loses to the flag, and pr stays empty. In --pr 7 o/r the word fills repo and
// the flag supplies pr.
TEST(CiWaitOptions, PositionalWordsFillByFixedPosition) {
    struct Case {
        Args args;
        std::string repo, pr;
        int timeout;
    } cases[] = {
        {{"o/r", "12"}, "o/r", "12", 0},
        {{"o/r"}, "o/r", "", 0},
        {{"--repo", "o/r", "12"}, "o/r", "", 0},
        {{"--pr", "7", "o/r"}, "o/r", "7", 0},
        {{"--timeout", "90s", "a", "b"}, "a", "b", 90},
        {{"--timeout=-5"}, "", "", -5},
    };
    // All cases fail at the same statements, so the argument list is printed to tell which one it
    // was.
    for (const auto& c : cases) {
        auto r = parse_ci_wait_options(c.args);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->repo, c.repo) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r->pr, c.pr) << ::testing::PrintToString(c.args);
        // A trailing s is accepted, so 90s gives 90. A negative value is passed on as given: -5
        // stays -5.
        EXPECT_EQ(r->timeout, c.timeout) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(parse_ci_wait_options({"--timeout"}).message(), "--timeout requires an argument");
}

TEST(ServeOptions, EnvironmentTokenAndFlagReplacement) {
    // The second argument supplies the environment token directly, with nullopt for none, so these
    // checks do not depend on the process environment.
    auto none = parse_serve_options({}, std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->host, "");
    EXPECT_EQ(none->port, 0);
    EXPECT_FALSE(none->allow_remote);
    EXPECT_EQ(none->auth_token, "");
    EXPECT_TRUE(none->open_browser);

    EXPECT_EQ(parse_serve_options({}, std::string("env"))->auth_token, "env");
    // The flag beats the environment token whenever both are given.
    EXPECT_EQ(parse_serve_options({"--auth-token", "flag"}, std::string("env"))->auth_token,
              "flag");
    EXPECT_EQ(parse_serve_options({"--auth-token="}, std::string("env"))->auth_token, "");

    auto r = parse_serve_options(
        {"--host", "0.0.0.0", "--port", "65535", "--allow-remote", "--no-browser", "w"},
        std::nullopt);
    EXPECT_EQ(r->host, "0.0.0.0");
    EXPECT_EQ(r->port, 65535);
    EXPECT_TRUE(r->allow_remote);
    EXPECT_FALSE(r->open_browser);
    EXPECT_EQ(parse_serve_options({"--port"}, std::nullopt).message(),
              "--port requires an argument");
    EXPECT_EQ(parse_serve_options({"--port=1"}, std::nullopt)->port, 1);
    // The whole text must be a decimal number in range. 0 and 65536 sit just outside the limits
    // and 99999999999 does not fit in 32 bits. Forms such as +80, 80x, a leading space and 0x50
    // are here because the C conversion functions can accept them or stop early at 80.
    for (const char* port :
         {"abc", "", "0", "65536", "99999999999", "-1", "+80", "80x", " 80", "0x50", "8_0"}) {
        auto refused = parse_serve_options({"--port", port}, std::nullopt);
        EXPECT_FALSE(refused.ok()) << port;
        EXPECT_EQ(refused.message(),
                  std::string("--port must be a whole number from 1 to 65535: ") + port);
    }
}

// The one-argument form reads QUILLMESH_TOKEN itself. The variable belongs to the whole process,
// so it is removed again for the second check and for tests that run later.
TEST(ServeOptions, ReadsTokenFromTheEnvironment) {
    ::setenv("QUILLMESH_TOKEN", "from-env", 1);
    EXPECT_EQ(parse_serve_options({})->auth_token, "from-env");
    ::unsetenv("QUILLMESH_TOKEN");
    EXPECT_EQ(parse_serve_options({})->auth_token, "");
}

TEST(DevcompanionOptions, QueueDoneAndShortForms) {
    auto q = parse_dc_options(
        {"queue", "--template", "fix", "--request", "do it", "proj", "other", "--no-llm"});
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->subcommand, "queue");
    EXPECT_EQ(q->template_name, "fix");
    EXPECT_EQ(q->request, "do it");
    EXPECT_EQ(q->arg, "proj");
    EXPECT_TRUE(q->no_llm);

    // Long and short spellings write the same field and the last one wins: the template goes from
    // a to x to c.
    auto shorts = parse_dc_options({"queue", "-t", "a", "-r", "b", "-t=x", "--template=c"});
    EXPECT_EQ(shorts->template_name, "c");
    EXPECT_EQ(shorts->request, "b");

    auto done = parse_dc_options({"done", "j1"});
    EXPECT_EQ(done->job_id, "j1");
    EXPECT_EQ(done->arg, "j1");
    // An explicit --id beats the positional word whichever comes first, and arg follows the job
    // id, so both fields end as j2 and cannot disagree.
    for (const Args& args : {Args{"done", "--id", "j2", "j1"}, Args{"done", "j1", "--id", "j2"}}) {
        auto r = parse_dc_options(args);
        EXPECT_EQ(r->job_id, "j2");
        EXPECT_EQ(r->arg, "j2");
    }
    auto empty_done = parse_dc_options({"done"});
    EXPECT_TRUE(empty_done->arg.empty() && empty_done->job_id.empty());
    // Words after status are ignored, unlike those after queue and done, which fill arg.
    EXPECT_TRUE(parse_dc_options({"status", "a", "b"})->arg.empty());

    EXPECT_EQ(parse_dc_options({"queue", "-t"}).message(), "-t requires an argument");
    EXPECT_EQ(parse_dc_options({"--workspace"}).message(), "--workspace requires an argument");
}

TEST(LoopOptions, VerbNameFlagsAndSkeletonRunner) {
    auto r = parse_loop_options({"run", "--no-llm", "nightly", "extra"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->subcommand, "run");
    EXPECT_EQ(r->name, "nightly");
    EXPECT_TRUE(r->no_llm);
    EXPECT_EQ(r->runner, "skeleton");
    // An explicit --runner wins even when --no-llm is present; without it the same command gives
    // skeleton.
    EXPECT_EQ(parse_loop_options({"run", "--no-llm", "--runner", "claude"})->runner, "claude");

    // Every switch and value flag goes through in one call to show that none consumes its
    // neighbour. --name fills custom_name, while the positional n fills name, so the two must stay
    // separate fields.
    auto all = parse_loop_options({"schedule",   "--force",    "--dry-run",         "--list",
                                   "--remove",   "--status",   "--quiet",           "--json",
                                   "--name=",    "--cron=a=b", "--model",           "m",
                                   "--pack",     "p",          "--workspace",       "w",
                                   "--platform", "local",      "--non-interactive", "",
                                   "n"});
    EXPECT_TRUE(all->force && all->dry_run && all->list_mode && all->remove_mode &&
                all->status_mode && all->quiet);
    EXPECT_EQ(all->custom_name, "");
    EXPECT_EQ(all->cron, "a=b");
    EXPECT_EQ(all->model, "m");
    EXPECT_EQ(all->pack, "p");
    EXPECT_EQ(all->workspace, "w");
    EXPECT_EQ(all->platform, "local");
    EXPECT_EQ(all->name, "n");

    // A value flag takes the next token unseen, so --force becomes the model and the switch stays
    // off.
    auto swallowed = parse_loop_options({"run", "--model", "--force"});
    EXPECT_EQ(swallowed->model, "--force");
    EXPECT_FALSE(swallowed->force);

    // For gate-check the --tier value is stored in name, and the words pr and view that follow do
    // not replace it.
    auto gate = parse_loop_options({"gate-check", "--tier", "L2", "pr", "view"});
    EXPECT_EQ(gate->subcommand, "gate-check");
    EXPECT_EQ(gate->name, "L2");
    EXPECT_EQ(parse_loop_options({"init", "--name"}).message(), "--name requires an argument");
}

TEST(WorkspaceOptions, VerbArgAndFlags) {
    auto init = parse_workspace_options({"init", "--dir", "d", "--name", "n"});
    ASSERT_TRUE(init.ok());
    EXPECT_EQ(init->subcommand, "init");
    EXPECT_EQ(init->dir, "d");
    EXPECT_EQ(init->name, "n");

    auto ctx = parse_workspace_options({"context", "--json", "--quiet", "--explain"});
    EXPECT_TRUE(ctx->json && ctx->explain);

    // The first word after the verb becomes arg; the second is discarded without an error.
    auto v = parse_workspace_options(
        {"validate", "--profile=p", "--pack", "k", "--workspace", "w", "packs", "dropped"});
    EXPECT_EQ(v->arg, "packs");
    EXPECT_EQ(v->profile, "p");
    EXPECT_EQ(v->pack, "k");
    EXPECT_EQ(v->workspace, "w");
    EXPECT_EQ(parse_workspace_options({"load", "--profile"}).message(),
              "--profile requires an argument");
}

TEST(ProjectOptions, WorkspaceAliasesLastWins) {
    auto c = parse_project_options({"clone", "--ssh", "o/r"});
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->subcommand, "clone");
    EXPECT_EQ(c->arg, "o/r");
    EXPECT_TRUE(c->ssh);
    // --workspace, --repo, --C and -C are aliases for one field, so the value moves from a to b to
    // c.
    EXPECT_EQ(
        parse_project_options({"list", "--workspace", "a", "--repo", "b", "--C", "c"})->workspace,
        "c");
    EXPECT_EQ(parse_project_options({"list", "-C", "x"})->workspace, "x");
    EXPECT_EQ(parse_project_options({"list", "-C", "x", "-C="})->workspace, "");
    EXPECT_EQ(parse_project_options({"list", "-C"}).message(), "-C requires an argument");
}

TEST(MemoryOptions, WordsJoinIntoContentAndQuery) {
    // Words left after the flags are joined with single spaces. The empty word is kept, which
    // gives the two spaces before three. The joined text goes into both content and query, so
    // either verb can read its own field.
    auto add = parse_memory_options(
        {"add", "--type", "learning", "--title", "T", "one", "two words", "", "three"});
    ASSERT_TRUE(add.ok());
    EXPECT_EQ(add->subcommand, "add");
    EXPECT_EQ(add->entry_type, "learning");
    EXPECT_EQ(add->title, "T");
    EXPECT_EQ(add->content, "one two words  three");
    EXPECT_EQ(add->query, add->content);

    auto search = parse_memory_options({"", "search"});
    EXPECT_EQ(search->subcommand, "search");
    EXPECT_EQ(search->content, "");

    // Text that is not a number gives 0 and not an error, so soon cannot be told apart from an
    // explicit 0.
    EXPECT_EQ(parse_memory_options({"review", "--stale-after", "30"})->stale_after, 30);
    EXPECT_EQ(parse_memory_options({"review", "--stale-after", "soon"})->stale_after, 0);
    EXPECT_EQ(parse_memory_options({"review", "--stale-after="})->stale_after, 0);
    auto swallowed = parse_memory_options({"add", "--title", "--fix"});
    EXPECT_EQ(swallowed->title, "--fix");
    EXPECT_FALSE(swallowed->fix);
    EXPECT_TRUE(parse_memory_options({"todo", "--done"})->show_done);
    EXPECT_EQ(parse_memory_options({"add", "--title"}).message(), "--title requires an argument");
}
