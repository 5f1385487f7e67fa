// swarm start before it writes anything: the ordered refusals, the role execution of each
// role, and the dry run's plan with the people it binds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/swarm/catalogue/role_execution.h"
#include "core/swarm/verbs/start.h"
#include "people_fixture.h"
#include "start_fixture.h"

namespace {

using namespace quillmesh::testing;
using quillmesh::core::OrderedData;
using quillmesh::core::swarm::encode_role_execution;
using quillmesh::core::swarm::resolve_swarm_role_execution;
using quillmesh::core::swarm::SwarmRoleExecution;
using Map = std::map<std::string, std::string>;
using Data = std::vector<std::pair<std::string, std::string>>;

// Checks what swarm start decides before it commits to a run. The first tests call start through
// StartWorkspace and compare refusals and dry-run plans word for word, then make sure nothing was
// written. The people test varies the files below people/ and watches who ends up bound to a role.
// The last two tests go below the verb: one calls the resolver that picks a runner and model for
// each role, the other the encoder whose JSON the plan prints.
const std::string kPairBalanced = R"({"implementer":{"runner":"opencode","model":"sonnet"},)"
                                  R"("reviewer":{"runner":"opencode","model":"sonnet"},)"
                                  R"("integrator":{"runner":"opencode","model":"sonnet"}})";

// One workspace serves the whole table, which works because no refusal may write. The cases are
// listed in the order of the checks, and a new check belongs at its place in that order. Data is
// compared exactly, so a refusal expected to carry none must not gain an entry.
TEST(SwarmStartChecks, RefusalsComeInOrderWithTheirMessageAndData) {
    StartWorkspace w;
    // This is the general hint, expected when the task names no repository. When it does name one,
    // the hint quotes that repository instead.
    const std::string clone_hint =
        "Hint: Run: quillmesh project clone owner/repo or specify --workspace <path|OWNER/REPO>";
    const std::string headless =
        "Headless mode records swarm state but cannot launch role sessions. Choose an available "
        "Herdr or tmux session adapter, or disable role session launch.";
    struct Case {
        std::string name;
        SwarmOptions options;
        std::string workspace;  // as find_swarm_workspace handed it in; "" for the temp tree
        std::string message;
        Data data;
    };
    // Builds the options inside the table's initializer, so a case shows only the fields it
    // changes and the rest keep their defaults.
    auto opts = [](auto fill) {
        SwarmOptions o;
        fill(o);
        return o;
    };
    const Case cases[] = {
        {"shorthand without checkout, repository named in the task",
         opts([](SwarmOptions& o) {
             o.workspace = "owner/repo";
             // The parentheses and the comma touch the name on purpose: the hint must quote
             // acme/widgets without them. It names the repository from the task, while the first
             // line keeps the owner/repo workspace that was asked for.
             o.task = "port (acme/widgets), please";
         }),
         "owner/repo",
         "Not a git repository: owner/repo\nHint: Autodetected acme/widgets from prompt. Run: "
         "quillmesh project clone acme/widgets or specify --workspace <path>",
         {{"subcommand", "start"}, {"workspace", "owner/repo"}}},
        {"shorthand without checkout comes before an unknown recipe",
         opts([](SwarmOptions& o) {
             // Two faults at once: the workspace has no checkout and the recipe is unknown. Only
             // the workspace is reported, which proves it is checked first.
             o.workspace = "owner/repo";
             o.task = "x";
             o.recipe = "nope";
         }),
         "owner/repo",
         "Not a git repository: owner/repo\n" + clone_hint,
         {{"subcommand", "start"}, {"workspace", "owner/repo"}}},
        {"a shorthand workspace found without the option",
         opts([](SwarmOptions& o) { o.task = "see acme/widgets"; }),
         "owner/repo",
         "Not a git repository: owner/repo\nHint: Autodetected acme/widgets from prompt. Run: "
         "quillmesh project clone acme/widgets or specify --workspace <path>",
         {{"subcommand", "start"}, {"workspace", "owner/repo"}}},
        {"recipe names are case-sensitive",
         opts([](SwarmOptions& o) { o.recipe = "Pair"; }),
         "",
         "Unknown recipe 'Pair'. Built-ins: pair, team, full",
         {}},
        {"unknown backend",
         opts([](SwarmOptions& o) { o.backend = "screen"; }),
         "",
         "Unknown backend 'screen'. Use auto|herdr|tmux|headless",
         {}},
        {"auto resolves to headless, which cannot launch sessions",
         opts([](SwarmOptions& o) { o.launch_sessions = true; }),
         "",
         headless,
         {{"subcommand", "start"}, {"backend", "headless"}}},
        {"a named backend that is missing",
         opts([](SwarmOptions& o) { o.backend = "tmux"; }),
         "",
         "tmux was requested but is unavailable: tmux not found on PATH",
         {{"subcommand", "start"}, {"backend", "tmux"}}},
        {"unknown runner",
         opts([](SwarmOptions& o) { o.runner = "vim"; }),
         "",
         "Unknown runner 'vim'. Use auto|skeleton|opencode|claude|codex|cursor|copilot|muse "
         "(same as: quillmesh loop run --runner NAME)",
         {{"subcommand", "start"}, {"runner", "vim"}}},
        {"model profiles are case-sensitive",
         opts([](SwarmOptions& o) { o.model_profile = "Balanced"; }),
         "",
         "Unknown model-profile 'Balanced'. Use economy|balanced|quality|private (see "
         "docs/SWARM_MODELS_AND_COSTS.md)",
         {{"subcommand", "start"}, {"model_profile", "Balanced"}}},
        {"people",
         opts([](SwarmOptions& o) {
             // No person file exists here, so the binding itself is refused. The wording differs
             // from the resolver's own message for the same missing person, tested further down.
             o.person_bindings = {{"implementer", "ghost"}};
         }),
         "",
         "person binding implementer: person not found",
         {}},
        {"role execution",
         opts([](SwarmOptions& o) {
             // The pair recipe has implementer, reviewer and integrator, so an override for
             // planner has no role to apply to.
             o.role_runners = {{"planner", "claude"}};
         }),
         "",
         "runner override names a role outside recipe: planner",
         {{"subcommand", "start"}}},
        {"a runner missing on this machine, even for a dry run",
         opts([](SwarmOptions& o) {
             // Session launch turns on the check for installed runners, and dry_run doesn't turn
             // it off. The implementer is moved to skeleton, which passes, so the first role to
             // fail is the reviewer, still on the default opencode.
             o.launch_sessions = true;
             o.dry_run = true;
             o.role_runners = {{"implementer", "skeleton"}};
         }),
         "",
         "runner 'opencode' for role 'reviewer' is not available on this machine; choose an "
         "installed runner or disable role session launch",
         {}},
    };
    for (const auto& c : cases) {
        const SwarmReport r = w.start(c.options, c.workspace);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(r.data.entries, c.data) << c.name;
    }
    // A single check after the loop covers the whole table, as the cases share one workspace.
    EXPECT_FALSE(w.wrote_anything());
}

// "a/b" has the same shape as an owner/repo shorthand. Because a directory of that name exists, it
// must be taken as a path and not refused with the clone hint.
TEST(SwarmStartChecks, AnExistingDirectoryIsAWorkspaceWhateverItsNameLooksLike) {
    StartWorkspace w;
    make_dirs(w.t("a/b"));
    // The workspace is given as a relative path, so the directory is found only while the process
    // runs from the temp tree. The guard must therefore be in place before start is called.
    CwdGuard cwd(w.t.path());
    SwarmOptions o;
    o.workspace = "a/b";
    o.dry_run = true;
    o.backend = "headless";
    const SwarmReport r = w.start(o, "a/b");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(path_exists(w.t("a/b/.quillmesh")));
}

TEST(SwarmStartChecks, DryRunPrintsThePlanAndWritesNothing) {
    StartWorkspace w;
    SwarmOptions o;
    o.dry_run = true;
    o.launch_sessions = true;  // headless is no refusal for a plan
    // Session launch is requested, so the runners have to be available. Moving the three pair
    // roles to skeleton removes the need for opencode, though the plan's first line still names
    // opencode as the run's runner.
    o.role_runners = {
        {"implementer", "skeleton"}, {"reviewer", "skeleton"}, {"integrator", "skeleton"}};
    const SwarmReport r = w.start(o);
    ASSERT_TRUE(r.ok) << r.message;
    // find gives a pointer that is dereferenced at once, so the ASSERT on success has to come
    // first; a refusal may carry no run_id. The id is new on each run and is spliced into the
    // expected text.
    const std::string id = *r.data.find("run_id");
    EXPECT_TRUE(quillmesh::core::swarm::swarm_valid_run_id(id));
    // Skeleton has no model of its own, so the balanced profile yields "auto" for these roles.
    const std::string execution = R"({"implementer":{"runner":"skeleton","model":"auto"},)"
                                  R"("reviewer":{"runner":"skeleton","model":"auto"},)"
                                  R"("integrator":{"runner":"skeleton","model":"auto"}})";
    // The whole message is compared, so this text has to change with any edit to the plan's
    // layout, persona names or the pair budget. A personas item reads role, persona, then the
    // model profile in parentheses; without a profile option these differ from role to role.
    EXPECT_EQ(r.message,
              "[swarm] dry-run start recipe=pair backend=headless runner=opencode "
              "model_profile=balanced run_id=" +
                  id +
                  "\n  roles: implementer, reviewer, integrator"
                  "\n  personas: implementer:implementer(coding), reviewer:code-reviewer(review), "
                  "integrator:architect(architecture)"
                  "\n  people: {}"
                  "\n  execution: " +
                  execution +
                  "\n  budget: "
                  R"({"max_total_tokens":900000,"max_cost_usd":4,"max_wall_seconds":7200,)"
                  R"("max_concurrency":1})"
                  "\n  no filesystem writes; UI spawn skipped (ADR-020 fail-closed)");
    // The bindings and the execution appear here as JSON strings identical to those in the
    // message, so the two outputs can't drift apart.
    EXPECT_EQ(r.data.entries, (Data{{"subcommand", "start"},
                                    {"mode", "dry-run"},
                                    {"recipe", "pair"},
                                    {"backend", "headless"},
                                    {"runner", "opencode"},
                                    {"model_profile", "balanced"},
                                    {"run_id", id},
                                    {"person_bindings", "{}"},
                                    {"role_execution", execution}}));
    EXPECT_FALSE(w.wrote_anything());
}

// The recipe option stays empty, so the one in swarm.yaml applies and the role list becomes the
// team's. The profile option replaces the profile of every persona: the reviewer shows quality
// here, where the pair plan above shows review.
TEST(SwarmStartChecks, DryRunUsesTheConfiguredRecipeAndTheProfileOverride) {
    StartWorkspace w;
    w.t.write("swarm.yaml", "recipe: team\n");
    SwarmOptions o;
    o.dry_run = true;
    o.model_profile = "quality";
    const SwarmReport r = w.start(o);
    ASSERT_TRUE(r.ok) << r.message;
    // The space after "team" ends the match at the full name, so a longer recipe name beginning
    // the same way would not pass.
    EXPECT_NE(r.message.find("recipe=team "), std::string::npos);
    EXPECT_NE(r.message.find("\n  roles: planner, implementer, reviewer, architect\n"),
              std::string::npos);
    EXPECT_NE(r.message.find("\n  personas: planner:planner(quality), "
                             "implementer:implementer(quality), reviewer:code-reviewer(quality), "
                             "architect:architect(quality)\n"),
              std::string::npos);
    // With opencode, the quality profile picks opus, where balanced picks sonnet and economy haiku
    // in the resolver cases below.
    EXPECT_NE(r.message.find(R"("planner":{"runner":"opencode","model":"opus"})"),
              std::string::npos);
}

// The people line shows what the workspace's people and bindings file bind, and their
// faults stop the plan with the people family's own message.
TEST(SwarmStartChecks, DryRunPeopleLine) {
    // Supplies the spec line and the roles key, so a case gives only the block below it. That
    // block must be indented, or YAML would read it as further top-level members, as the last case
    // does on purpose with "extra".
    auto bindings = [](const std::string& roles) {
        return "spec: quillmesh/people-bindings@1\nroles:\n" + roles;
    };
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // below people/
        std::string people;                        // the line's JSON, or
        std::string error;                         // the refusal
    };
    // Where both abe and amy fit, the bindings file has to make the difference, so the expected
    // amy proves it was read. Dee's own role is critic, yet she is bound as reviewer because her
    // definition_id names code-reviewer, the persona of that role. For Bob.json the file name is
    // at fault, since the id inside is lower case.
    const Case cases[] = {
        {"a person of the listing",
         {{"ann.json", person_json("ann", "implementer")}},
         R"({"implementer":"ann"})",
         ""},
        {"the bindings file's default person",
         {{"abe.json", person_json("abe", "implementer")},
          {"amy.json", person_json("amy", "implementer")},
          {"bindings.yaml", bindings("  implementer:\n    person_id: amy\n")}},
         R"({"implementer":"amy"})",
         ""},
        {"a preferred person",
         {{"abe.json", person_json("abe", "implementer")},
          {"amy.json", person_json("amy", "implementer")},
          {"bindings.yaml", bindings("  implementer:\n    preferred_people: [amy]\n")}},
         R"({"implementer":"amy"})",
         ""},
        {"a person who fits through definition_id",
         {{"dee.json", person_json("dee", "critic", false, R"("definition_id":"code-reviewer")")}},
         R"({"reviewer":"dee"})",
         ""},
        {"an archived person is skipped",
         {{"ann.json", person_json("ann", "implementer", true)},
          {"ben.json", person_json("ben", "implementer")}},
         R"({"implementer":"ben"})",
         ""},
        {"an invalid person file",
         {{"bad.json", R"({"spec":"quillmesh/person@1","id":"bad"})"}},
         "",
         "person bad is invalid: name is required"},
        {"a file name that is no person id",
         {{"Bob.json", person_json("bob", "reviewer")}},
         "",
         "invalid person id"},
        {"a bindings file of 0 bytes",
         {{"bindings.yaml", ""}},
         "",
         "people bindings file has invalid size"},
        {"a bindings file with a third member",
         {{"bindings.yaml", bindings("  implementer: {}\n") + "extra: 1\n"}},
         "",
         "people bindings file contains unsupported fields"},
    };
    for (const auto& c : cases) {
        // People files from one case would be candidates in the next, so each case starts with an
        // empty tree.
        StartWorkspace w;
        for (const auto& [file, text] : c.files) w.t.write("people/" + file, text);
        SwarmOptions o;
        o.dry_run = true;
        const SwarmReport r = w.start(o);
        // An empty error means the plan must succeed. The two branches also differ in data: a
        // fault in the people files returns none at all, not even the subcommand.
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << c.name << ": " << r.message;
            // The newlines on both sides pin the complete line, so an additional binding would
            // fail the test.
            EXPECT_NE(r.message.find("\n  people: " + c.people + "\n"), std::string::npos)
                << c.name;
            EXPECT_EQ(*r.data.find("person_bindings"), c.people) << c.name;
        } else {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.message, c.error) << c.name;
            EXPECT_TRUE(r.data.empty()) << c.name;
        }
    }

    // This case stands outside the table because the table can only write regular files.
    StartWorkspace w;
    TempDir real;
    // The link's target holds a valid person who would otherwise be bound, so the refusal can only
    // come from the link itself.
    real.write("ann.json", person_json("ann", "implementer"));
    // Without the link there would be no people directory and the plan would simply succeed, so a
    // failed symlink call stops the test here.
    ASSERT_EQ(::symlink(real.path().c_str(), w.t("people").c_str()), 0);
    SwarmOptions o;
    o.dry_run = true;
    EXPECT_EQ(w.start(o).message, "people directory is a symlink");
}

// The runner comes from the role's override, else from the person's provider, else from the run,
// and "auto" becomes opencode. A person's model that isn't listed for that runner is passed over
// in favour of the profile's, while an unlisted model override is an error. Sonnet on codex shows
// both: as a person's wish it gives o3, as an override it is refused.
TEST(SwarmRoleExecution, PrecedenceOfOverridesPeopleRunnerAndProfile) {
    TempDir ws;
    // The two preferences conflict on purpose, because o3-mini isn't listed for claude. Left
    // alone, cla runs claude with the profile's sonnet; overridden to codex, the same person keeps
    // o3-mini.
    ws.write("people/cla.json",
             person_json("cla", "implementer", false,
                         R"("preferred_provider":"claude","preferred_model":"o3-mini")"));
    ws.write("people/son.json",
             person_json("son", "implementer", false, R"("preferred_model":"sonnet")"));
    // The file can be read and the person is active, so the failure comes only when the provider
    // is checked as a runner.
    ws.write("people/vim.json",
             person_json("vim", "implementer", false, R"("preferred_provider":"vim")"));
    ws.write("people/old.json", person_json("old", "implementer", true));
    struct Case {
        std::string name;
        Map people, runners, models;
        // These defaults let a case stop after its three maps, as the skeleton case does. The
        // fields are filled by position, so a new field belongs at the end.
        std::string runner = "opencode";
        std::string profile = "balanced";
        std::string implementer = "";  // the implementer's entry, or
        std::string error = "";        // the failure
    };
    // Some error cases carry more than one candidate fault. An override for planner together with
    // the profile "nope" must report the override, and the profile message appears only when the
    // overrides are in order.
    const Case cases[] = {
        {"the profile's model for the run's runner",
         {},
         {},
         {},
         "opencode",
         "balanced",
         R"({"runner":"opencode","model":"sonnet"})"},
        {"auto means opencode",
         {},
         {},
         {},
         "auto",
         "economy",
         R"({"runner":"opencode","model":"haiku"})"},
        {"an override of auto means opencode too",
         {},
         {{"implementer", "auto"}},
         {},
         "codex",
         "balanced",
         R"({"runner":"opencode","model":"sonnet"})"},
        {"skeleton has no model in any profile", {}, {{"implementer", "skeleton"}}, {}},
        {"a model override of auto is never checked",
         {},
         {},
         {{"implementer", "auto"}},
         "codex",
         "balanced",
         R"({"runner":"codex","model":"auto"})"},
        {"the person's provider; their model is not listed for it",
         {{"implementer", "cla"}},
         {},
         {},
         "opencode",
         "balanced",
         R"({"runner":"claude","model":"sonnet"})"},
        {"a runner override beats the provider; the person's model still fits codex",
         {{"implementer", "cla"}},
         {{"implementer", "codex"}},
         {},
         "opencode",
         "balanced",
         R"({"runner":"codex","model":"o3-mini"})"},
        {"a person's model not listed for the runner is passed over",
         {{"implementer", "son"}},
         {{"implementer", "codex"}},
         {},
         "opencode",
         "balanced",
         R"({"runner":"codex","model":"o3"})"},
        {"an empty person id reads nobody",
         {{"implementer", ""}},
         {},
         {},
         "opencode",
         "balanced",
         R"({"runner":"opencode","model":"sonnet"})"},
        {"the same model as an override is refused",
         {},
         {{"implementer", "codex"}},
         {{"implementer", "sonnet"}},
         "opencode",
         "balanced",
         "",
         "model 'sonnet' is not available for runner 'codex' (implementer)"},
        {"overrides are checked before the profile",
         {},
         {{"planner", "claude"}},
         {},
         "opencode",
         "nope",
         "",
         "runner override names a role outside recipe: planner"},
        {"model override keys too",
         {},
         {},
         {{"qa", "x"}},
         "opencode",
         "balanced",
         "",
         "model override names a role outside recipe: qa"},
        {"unknown profile", {}, {}, {}, "opencode", "nope", "", "unknown model profile: nope"},
        {"a person who cannot be read",
         {{"implementer", "ghost"}},
         {},
         {},
         "opencode",
         "balanced",
         "",
         "Person ghost for implementer cannot be read: person not found"},
        {"an archived person",
         {{"implementer", "old"}},
         {},
         {},
         "opencode",
         "balanced",
         "",
         "archived People cannot be assigned to swarm roles"},
        {"a person's provider that is no runner",
         {{"implementer", "vim"}},
         {},
         {},
         "opencode",
         "balanced",
         "",
         "unknown runner 'vim' for role implementer"},
    };
    for (const auto& c : cases) {
        auto r = resolve_swarm_role_execution(ws.path(), "pair", c.people, c.runners, c.models,
                                              c.runner, c.profile);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.message(), c.error) << c.name;
            // A failed result holds no value to inspect, so the checks on the role list below must
            // be skipped.
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
        // Pair has three roles and the result covers them all, even when a case overrides just the
        // implementer.
        ASSERT_EQ(r->size(), 3u) << c.name;
        EXPECT_EQ((*r)[0].first, "implementer");
        // A case with neither an entry nor an error, such as the skeleton one, expects skeleton
        // with the model "auto".
        const std::string expected =
            c.implementer.empty() ? R"({"runner":"skeleton","model":"auto"})" : c.implementer;
        // Only the first role is encoded, as a list of one, so the comparison leaves out what the
        // reviewer and the integrator resolved to.
        EXPECT_EQ(encode_role_execution({r->front()}), "{\"implementer\":" + expected + "}")
            << c.name;
    }
}

TEST(SwarmRoleExecution, JsonKeepsOrderAndEscapes) {
    EXPECT_EQ(encode_role_execution({}), "{}");
    EXPECT_EQ(
        encode_role_execution({{"zed", {"claude", ""}}, {"r\xC3\xA9\"", {"codex", "o3"}}}),
        R"({"zed":{"runner":"claude","model":""},"r\u00e9\"":{"runner":"codex","model":"o3"}})");
}

}  // namespace
