// The swarm catalogue verbs through the built executable: recipes, runners, models, backends,
// doctor and the usage answers of handoff and task.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_machine.h"
#include "git_repo.h"
#include "test_support.h"

using namespace quillmesh::testing;

namespace {

std::string fixture(const std::string& name) {
    return read_file(std::string(QUILLMESH_FIXTURES) + "/swarm/" + name);
}

// A machine whose PATH holds only its own fake-bin directory, working outside any checkout.
struct SwarmMachine : CliMachine {
    std::string bin = t("fake-bin");
    SwarmMachine() {
        make_dirs(bin);
        make_dirs(t("work"));
        cwd = t("work");
        env["PATH"] = bin;
        env["SHELL"] = "/bin/sh";
    }
};

bool is_regular(const std::string& path) {
    return std::filesystem::is_regular_file(path);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

const std::string kPairBudget =
    R"({"max_total_tokens":900000,"max_cost_usd":4,"max_wall_seconds":7200,"max_concurrency":1})";

TEST(SwarmCli, Recipes) {
    SwarmMachine m;
    auto list = m.run({"swarm", "recipes"});
    EXPECT_EQ(list.code, 0);
    EXPECT_EQ(
        list.out,
        "full\tSix-role planner \u2192 implementer \u2192 refactorer \u2192 architect \u2192 "
        "hardener \u2192 qa workflow\tbudget: "
        R"({"max_total_tokens":1200000,"max_cost_usd":8,"max_wall_seconds":10800,"max_concurrency":2})"
        "\npair\tThree-role implementer \u2192 reviewer \u2192 integrator workflow\tbudget: " +
            kPairBudget +
            "\nteam\tFour-role planner \u2192 implementer \u2192 reviewer \u2192 architect "
            "workflow\tbudget: " +
            kPairBudget + "\n");

    auto card = m.run({"swarm", "recipes", "team"});
    EXPECT_EQ(card.code, 0);
    EXPECT_EQ(card.out,
              "team\tFour-role planner \u2192 implementer \u2192 reviewer \u2192 architect "
              "workflow\nroles: planner, implementer, reviewer, architect\nexecution: "
              "max_concurrency=2 lazy_start=true\ngates: plan, final\nbudget: 900000 tokens / "
              "$4.00 / 7200s\nbudget_json: " +
                  kPairBudget + "\n");

    const std::string pair = fixture("recipe_pair.json") + "\n";
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"swarm", "recipes", "pair", "--json"},
                                               {"swarm", "recipe", "show", "pair", "--json"},
                                               {"--json", "swarm", "recipe", "pair"}}) {
        auto r = m.run(args);
        EXPECT_EQ(r.out, pair) << ::testing::PrintToString(args);
        EXPECT_EQ(r.code, 0);
    }
    auto table = m.run({"swarm", "recipes", "--json"});
    EXPECT_EQ(table.out, fixture("recipe_table.json") + "\n");
    EXPECT_EQ(table.code, 0);

    for (const char* name : {"Pair", "pair "}) {
        const std::string message =
            std::string("Unknown recipe '") + name + "'. Built-ins: pair, team, full\n";
        for (bool json : {false, true}) {
            std::vector<std::string> args = {"swarm", "recipes", name};
            if (json) args.push_back("--json");
            auto r = m.run(args);
            // With --json the refusal is the command's JSON result, never bare text.
            if (json)
                EXPECT_EQ(r.out, "{\"command\":\"swarm\",\"ok\":false,\"message\":\"" +
                                     message.substr(0, message.size() - 1) +
                                     "\",\"data\":{\"subcommand\":\"\"},\"checks\":[]}\n");
            else
                EXPECT_EQ(r.out, message);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.code, 1);
        }
    }
}

TEST(SwarmCli, RunnersAndModels) {
    SwarmMachine m;
    const std::string lines =
        "        muse   official    missing herdr:official\n"
        "       codex     custom    missing herdr:custom\n"
        "      claude   official    missing herdr:official\n"
        "      cursor     custom    missing herdr:custom\n"
        "     copilot   official    missing herdr:custom\n"
        "    opencode   official    missing herdr:official\n"
        "    skeleton   official  available herdr:official\n";
    EXPECT_EQ(m.run({"swarm", "runners"}).out, lines);
    auto json = m.run({"swarm", "runners", "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_TRUE(starts_with(
        json.out, R"({"skeleton":{"cap":"official","available":true,"herdr":"official","bin":""},)"
                  R"("opencode":{"cap")"));
    EXPECT_NE(json.out.find(R"("claude":{"cap":"official","available":false,)"), std::string::npos);

    write_script(m.bin + "/claude", "echo 'claude 2.0'");
    auto with = m.run({"swarm", "runners"});
    EXPECT_NE(with.out.find("      claude   official  available herdr:official\n"),
              std::string::npos);
    EXPECT_NE(m.run({"swarm", "runners", "--json"})
                  .out.find(R"("claude":{"cap":"official","available":true,"herdr":"official",)"
                            R"("bin":"claude"})"),
              std::string::npos);

    auto table = m.run({"swarm", "models"});
    EXPECT_EQ(table.code, 0);
    EXPECT_TRUE(starts_with(
        table.out,
        "profile   opencode    claude      codex       cursor      copilot     muse        \n"));
    auto one = m.run({"swarm", "models", "--runner", "claude"});
    EXPECT_EQ(one.out,
              R"({"economy":"haiku","balanced":"sonnet","quality":"opus","private":"local"})"
              "\n");
    auto pick = m.run({"swarm", "models", "--runner", "claude", "--profile", "quality"});
    EXPECT_EQ(pick.out, "opus\n");
    EXPECT_EQ(m.run({"--json", "swarm", "models", "--runner", "codex", "--profile", "economy"}).out,
              "o3-mini\n");
    auto unknown = m.run({"swarm", "models", "--runner", "skeleton"});
    EXPECT_EQ(
        unknown.out,
        "Unknown runner 'skeleton'. Use skeleton|opencode|claude|codex|cursor|copilot|muse\n");
    EXPECT_EQ(unknown.code, 1);
    auto bad = m.run({"swarm", "models", "--runner", "claude", "--model-profile", "fast"});
    EXPECT_EQ(bad.out, "Unknown model-profile 'fast'. Use economy|balanced|quality|private\n");
    EXPECT_EQ(bad.code, 1);
    auto bad_json = m.run({"swarm", "models", "--runner", "claude", "--profile", "fast", "--json"});
    EXPECT_EQ(bad_json.out,
              R"({"command":"swarm","ok":false,"message":"Unknown model-profile 'fast'. Use )"
              R"(economy|balanced|quality|private","data":{"subcommand":"models"},"checks":[]})"
              "\n");
    EXPECT_EQ(bad_json.code, 1);
}

TEST(SwarmCli, Backends) {
    SwarmMachine without;
    auto none = without.run({"swarm", "backends"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out,
              "herdr\tunavailable\therdr not found on PATH\ntmux\tunavailable\ttmux not found on "
              "PATH\nheadless\tavailable\tfilesystem\n");

    SwarmMachine with;
    with.env["PATH"] = with.bin + ":/usr/bin:/bin";
    with.env["TMUX_TMPDIR"] = with.t("tmux");
    make_dirs(with.t("tmux"));
    write_script(with.bin + "/herdr", "[ \"$1\" = --version ] && echo 'herdr 0.4.1'");
    auto r = with.run({"swarm", "backends", "--json"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(R"("data":{"subcommand":"backends","available":"herdr,tmux,headless",)"
                         R"("herdr":"true","tmux":"true","headless":"true"})"),
              std::string::npos)
        << r.out;
    auto text = with.run({"swarm", "backends"});
    EXPECT_NE(text.out.find("\ntmux\tavailable\ttmux "), std::string::npos) << text.out;
}

TEST(SwarmCli, DoctorFindsCheckoutsAndLinkedWorktrees) {
    SwarmMachine m;
    auto git_env = m.env;
    git_env["PATH"] = "/usr/bin:/bin";
    auto repo = make_git_repo(m.t("repo"), git_env);
    repo.add_worktree(m.t("linked"), "feature");
    ASSERT_TRUE(is_regular(m.t("linked/.git")));
    make_dirs(m.t("repo/sub/deeper"));

    auto api_version = [&] {
        const std::string doc = m.run({"swarm", "recipes", "pair", "--json"}).out;
        const std::string key = "{\"apiVersion\":\"";
        return doc.substr(key.size(), doc.find('"', key.size()) - key.size());
    }();
    ASSERT_FALSE(api_version.empty());
    auto doctor = [&](const std::string& workspace, const std::string& cwd) {
        m.cwd = cwd;
        return m.run({"swarm", "doctor", "--workspace", workspace});
    };
    // A relative workspace is reported as the absolute directory it names.
    struct Case {
        std::string workspace, cwd, shown;
    };
    for (const auto& [workspace, cwd, shown] :
         std::vector<Case>{{m.t("repo"), m.t("work"), m.t("repo")},
                           {m.t("repo/sub/deeper"), m.t("work"), m.t("repo/sub/deeper")},
                           {m.t("linked"), m.t("work"), m.t("linked")},
                           {".", m.t("repo/sub"), m.t("repo/sub")},
                           {"deeper", m.t("repo/sub"), m.t("repo/sub/deeper")}}) {
        auto r = doctor(workspace, cwd);
        EXPECT_EQ(r.out, "Swarm doctor\n  repo: " + shown +
                             "\n  git: ok\n  herdr: warning - herdr not found on PATH\n"
                             "  tmux: warning - tmux not found on PATH\n"
                             "  recipes: full,pair,team\n  apiVersion: " +
                             api_version + "\n")
            << workspace;
        EXPECT_EQ(r.code, 0) << workspace;
    }
    // A workspace that does not exist is no repository, also inside one.
    auto absent = doctor("acme/none", m.t("repo"));
    EXPECT_NE(absent.out.find("\n  git: missing\n"), std::string::npos) << absent.out;
    EXPECT_EQ(absent.code, 1);
    auto outside = doctor(m.t("work"), m.t("work"));
    EXPECT_NE(outside.out.find("\n  git: missing\n"), std::string::npos);
    EXPECT_EQ(outside.code, 1);
    m.cwd = m.t("work");
    auto json = m.run({"swarm", "doctor", "--json"});
    EXPECT_NE(json.out.find("\"git\":\"false\",\"repo\":\"" + m.t("work") + "\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"apiVersion\":\"" + api_version + "\"}"), std::string::npos);
    EXPECT_EQ(json.code, 1);
}

TEST(SwarmCli, HandoffAndTaskUsage) {
    SwarmMachine m;
    auto handoff = m.run({"swarm", "handoff"});
    EXPECT_EQ(handoff.code, 0);
    EXPECT_TRUE(starts_with(
        handoff.out,
        "swarm handoff create \u2014 durable filesystem handoff queue (ADR-008).\n\nUsage:"));
    EXPECT_NE(handoff.out.find("\n\nState: handoffs/{outbox,queued,active,completed,failed}/"
                               "<16-hex>.json.\n\n"),
              std::string::npos);
    auto task = m.run({"swarm", "task"});
    EXPECT_EQ(task.code, 0);
    EXPECT_TRUE(starts_with(
        task.out, "swarm task \u2014 durably claim and complete handoff work.\n\nUsage:"));
    auto next = m.run({"swarm", "task", "Next"});
    EXPECT_EQ(next.out,
              "Unknown task command: Next\nUsage: quillmesh swarm task <next|complete>\n");
    EXPECT_EQ(next.code, 1);
    auto create = m.run({"swarm", "handoff", "Create"});
    EXPECT_EQ(create.out,
              "Unknown handoff command: Create\nRun 'quillmesh swarm handoff create "
              "--help' for usage.\n");
    EXPECT_EQ(create.code, 1);
}

}  // namespace
