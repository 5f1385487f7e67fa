// The swarm and dev-companion help pages through the built executable. The dev-companion
// page depends on where the command runs and on the queue variables, so each case sets up
// its own directory tree and environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "cli/commands/commands.h"
#include "cli/tables/command_tables.h"
#include "platform/json/json_value.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

TEST(HelpPagesE2E, EverySwarmPathButPruneAndCleanupShowsTheSwarmPage) {
    const std::string page = quillmesh::cli::commands::swarm_help_page();
    const std::vector<std::vector<std::string>> lines = {
        {"swarm", "--help"},
        {"swarm", "-h"},
        {"swarm", "start", "--help"},
        {"swarm", "status", "run-1", "-h"},
        {"swarm", "handoff", "create", "--help"},
        {"--json", "swarm", "list", "--help"},
    };
    for (const auto& args : lines) {
        TempDir t;
        make_dirs(t("work"));
        auto r = run_quillmesh(args, hermetic_env(t.path()), t("work"));
        const std::string line = ::testing::PrintToString(args);
        EXPECT_EQ(r.out, page) << line;
        EXPECT_EQ(r.err, "") << line;
        EXPECT_EQ(r.code, 0) << line;
    }
}

// Every command path the tables declare: each top-level command, its verbs and theirs.
std::vector<std::vector<std::string>> command_paths() {
    std::vector<std::vector<std::string>> paths;
    std::function<void(const quillmesh::cli::tables::CommandSpec&, std::vector<std::string>)> walk =
        [&](const auto& node, std::vector<std::string> path) {
            path.push_back(node.name);
            paths.push_back(path);
            for (const auto& sub : node.subcommands) walk(sub, path);
        };
    for (const auto& e : quillmesh::cli::tables::top_level_entries())
        walk(e.spec ? e.spec() : quillmesh::cli::tables::top_level(e.name), {});
    return paths;
}

// The flag a family declares anywhere in its node (a family's flags reach its verbs).
const quillmesh::cli::tables::FlagSpec* declared(const quillmesh::cli::tables::CommandSpec& node,
                                                 const std::string& name) {
    for (const auto& f : node.flags)
        if (f.name == name) return &f;
    for (const auto& sub : node.subcommands)
        if (const auto* f = declared(sub, name)) return f;
    return nullptr;
}

// A help page lists only flags its command accepts: each flag of the page that `help <path>`
// and `<path> --help` print is passed to that command (before --help, so nothing runs) and
// must not be refused.
TEST(HelpPagesE2E, EveryFlagAHelpPageListsIsAccepted) {
    TempDir t;
    make_dirs(t("work"));
    const auto env = hermetic_env(t.path());
    const std::regex flag_word(R"((?:^|[^\w-])(--[a-z][a-z0-9-]*))");
    for (const auto& path : command_paths()) {
        const auto* entry = quillmesh::cli::tables::top_level_entry(path.front());
        ASSERT_NE(entry, nullptr) << path.front();
        const auto family =
            entry->spec ? entry->spec() : quillmesh::cli::tables::top_level(path.front());
        std::vector<std::string> asked{"help"};
        asked.insert(asked.end(), path.begin(), path.end());
        std::vector<std::string> own = path;
        own.push_back("--help");
        std::set<std::string> listed;
        for (const auto& args : {asked, own}) {
            const auto page = run_quillmesh(args, env, t("work")).out;
            for (std::sregex_iterator m(page.begin(), page.end(), flag_word), end; m != end; ++m)
                listed.insert((*m)[1]);
        }
        // The gate verbs take every word after them as the gh command they judge.
        if (path.size() > 1 && path[1].starts_with("gate-")) continue;
        for (const auto& flag : listed) {
            if (flag == "--json" || flag == "--quiet" || flag == "--help") continue;
            // The plugin page names build's own flag (`build --check`), not one of its own.
            if (path.front() == "plugin" && flag == "--check") continue;
            const auto* spec = declared(family, flag.substr(2));
            std::vector<std::string> args = path;
            const bool takes_value = spec && spec->kind != quillmesh::cli::tables::FlagKind::Bool;
            args.push_back(takes_value ? flag + "=1" : flag);
            args.push_back("--help");
            const auto r = run_quillmesh(args, env, t("work"));
            const std::string line = ::testing::PrintToString(args);
            EXPECT_EQ(r.err.find("unknown flag"), std::string::npos) << line << ": " << r.err;
            EXPECT_EQ(r.code, 0) << line << ": " << r.err;
        }
    }
}

// With --json every refusal is JSON too: each command path is run with a bad argument (an
// unknown flag; a value flag with no value; an unknown verb where the node has verbs), and
// what it prints is one JSON document, with a non-zero exit.
TEST(HelpPagesE2E, EveryRefusalWithJsonIsJson) {
    TempDir t;
    make_dirs(t("work"));
    const auto env = hermetic_env(t.path());
    for (const auto& path : command_paths()) {
        if (path.size() > 1 && path[1].starts_with("gate-")) continue;
        const auto* entry = quillmesh::cli::tables::top_level_entry(path.front());
        ASSERT_NE(entry, nullptr) << path.front();
        const auto family =
            entry->spec ? entry->spec() : quillmesh::cli::tables::top_level(path.front());
        const quillmesh::cli::tables::CommandSpec* node = &family;
        for (size_t i = 1; i < path.size(); ++i)
            for (const auto& sub : node->subcommands)
                if (sub.name == path[i]) {
                    node = &sub;
                    break;
                }
        std::vector<std::vector<std::string>> bad;
        auto with = [&](std::vector<std::string> tail) {
            std::vector<std::string> args = path;
            args.insert(args.end(), tail.begin(), tail.end());
            bad.push_back(std::move(args));
        };
        with({"--no-such-flag", "--json"});
        for (const auto* flags : {&node->flags, &family.flags}) {
            auto value = std::find_if(flags->begin(), flags->end(), [](const auto& f) {
                return f.kind != quillmesh::cli::tables::FlagKind::Bool;
            });
            if (value == flags->end()) continue;
            with({"--json", "--" + value->name});
            break;
        }
        if (!node->subcommands.empty()) with({"no-such-verb", "--json"});
        // A word the verb refuses itself.
        if (path == std::vector<std::string>{"swarm", "recipes"})
            with({"no-such-recipe", "--json"});
        for (const auto& args : bad) {
            const auto r = run_quillmesh(args, env, t("work"));
            const std::string line = ::testing::PrintToString(args);
            EXPECT_NE(r.code, 0) << line << "\n" << r.out << r.err;
            EXPECT_TRUE(quillmesh::platform::json::parse(r.out).ok())
                << line << ": " << r.out << r.err;
        }
    }
}

struct DcCase {
    const char* label;
    std::vector<std::string> dirs;             // created under the temporary root
    std::vector<std::string> files;            // created empty under the temporary root
    std::string cwd;                           // relative to the root
    std::map<std::string, std::string> extra;  // "<root>" in a value is the root
    bool harness;
    std::string base;  // expected, "<root>" is the root
};

std::string with_root(std::string s, const std::string& root) {
    for (auto at = s.find("<root>"); at != std::string::npos; at = s.find("<root>"))
        s.replace(at, 6, root);
    return s;
}

TEST(HelpPagesE2E, DevcompanionPageNamesTheQueueOfTheCurrentDirectory) {
    const DcCase cases[] = {
        {"no workspace anywhere: the current directory",
         {"work"},
         {},
         "work",
         {},
         false,
         "<root>/work/.devcompanion"},
        {"nearest queue directory above",
         {"w/.devcompanion", "w/a/b"},
         {},
         "w/a/b",
         {},
         false,
         "<root>/w/.devcompanion"},
        {"a workspace marker wins over a nearer queue",
         {"w/proj/.devcompanion"},
         {"w/AGENTS.md"},
         "w/proj",
         {},
         false,
         "<root>/w/.devcompanion"},
        {"workspace named by the environment",
         {"work", "elsewhere"},
         {},
         "work",
         {{"QUILLMESH_WORKSPACE", "<root>/elsewhere"}},
         false,
         "<root>/elsewhere/.devcompanion"},
        {"harness home with a tilde",
         {"work"},
         {},
         "work",
         {{"HARNESS_DC_HOME", " ~/dc "}},
         true,
         "<root>/home/dc"},
        {"harness dir only selects the shared harness queue",
         {"work", "h"},
         {},
         "work",
         {{"HARNESS_DIR", "<root>/h"}},
         true,
         "<root>/home/.local/share/morrow-bench/dev-companion"},
    };
    for (const auto& c : cases) {
        TempDir t;
        const std::string root = fs::canonical(t.path()).string();
        for (const auto& d : c.dirs) make_dirs(root + "/" + d);
        for (const auto& f : c.files) t.write(f, "");
        auto env = hermetic_env(root);
        for (const auto& [k, v] : c.extra) env[k] = with_root(v, root);
        const std::string base = with_root(c.base, root);
        const std::string queue = base + "/queue";
        const std::string runs = c.harness ? queue + "/artifacts" : base + "/runs";
        const std::string page =
            quillmesh::cli::commands::devcompanion_help_text(c.harness, base, queue, runs);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"dc", "--help"}, {"devcompanion", "-h"}, {"dc", "queue", "p", "--help"}}) {
            auto r = run_quillmesh(args, env, root + "/" + c.cwd);
            const std::string line = std::string(c.label) + " " + ::testing::PrintToString(args);
            EXPECT_EQ(r.out, page) << line;
            EXPECT_EQ(r.err, "") << line;
            EXPECT_EQ(r.code, 0) << line;
        }
        EXPECT_FALSE(fs::exists(queue)) << c.label << ": the help creates nothing";
    }
}

}  // namespace
