// Every `quillmesh …` command line the data tree shows a user, and every flag and verb the
// CLI reference lists, must be one the command line accepts. Lines are parsed through the
// real command tree and, for the families that refuse stray words, their options parsers;
// nothing is run.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "cli/commands/commands.h"
#include "cli/invoke.h"
#include "cli/root_command.h"
#include "tree_support.h"

namespace quillmesh::datatree_test {
namespace {

using platform::cli::Command;

// Shell words of a documented line: blanks separate, quotes group.
std::vector<std::string> shell_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

struct Shown {
    std::string where;
    std::string line;  // the words after "quillmesh"
};

// Command lines in fenced blocks ("$ " prompts and trailing "# …" comments dropped) and in
// inline code spans, of every Markdown and YAML file of the data tree. The generated bundles
// repeat their sources and are left to them.
std::vector<Shown> shown_command_lines() {
    static const std::regex inline_span("`quillmesh ([^`]+)`");
    std::vector<Shown> out;
    std::vector<std::string> files;
    for (const auto& dir : data_dirs())
        for (const auto& f : files_under(dir))
            if ((f.ends_with(".md") || f.ends_with(".yaml")) &&
                f.rfind("plugins/quillmesh-", 0) != 0)
                files.push_back(f);
    for (const auto& f : files) {
        bool fenced = false;
        int n = 0;
        for (const auto& raw : lines_of(read_file_text(at(f)))) {
            ++n;
            const std::string where = f + ":" + std::to_string(n);
            std::string t = trim(raw);
            if (t.rfind("```", 0) == 0) {
                fenced = !fenced;
                continue;
            }
            if (fenced) {
                if (t.rfind("$ ", 0) == 0) t = trim(t.substr(2));
                if (t.rfind("quillmesh ", 0) != 0) continue;
                t = t.substr(t.find(' ') + 1);
                if (auto hash = t.find(" #"); hash != std::string::npos) t = t.substr(0, hash);
                out.push_back({where, trim(t)});
                continue;
            }
            for (std::sregex_iterator it(raw.begin(), raw.end(), inline_span), end; it != end; ++it)
                out.push_back({where, (*it)[1].str()});
        }
    }
    return out;
}

// Replaces every callback of the tree so a parse runs nothing; a leaf reached records the
// argument list the dispatcher would get.
void disarm(Command& c, std::vector<std::string>& rebuilt, bool& reached) {
    c.pre_execute = nullptr;
    if (c.execute)
        c.execute = [&rebuilt, &reached](Command& cmd) -> std::optional<int> {
            rebuilt = cli::rebuild_arguments(cmd);
            reached = true;
            return std::nullopt;
        };
    for (auto& sub : c.commands) disarm(sub, rebuilt, reached);
}

// Empty when the words are accepted, else why not.
std::string refusal(const std::vector<std::string>& words) {
    Command root = cli::build_root_command();
    std::vector<std::string> rebuilt;
    bool reached = false;
    disarm(root, rebuilt, reached);
    // A first word that names no command is what the root's own action refuses.
    root.execute = [](Command& r) -> std::optional<int> {
        return r.args.empty() ? std::nullopt : std::optional<int>(1);
    };
    std::vector<std::string> argv{"quillmesh"};
    argv.insert(argv.end(), words.begin(), words.end());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = root.parse(argv);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (code != 0) return "parse: " + err;
    if (!reached || rebuilt.empty()) return "";
    using Check = std::function<std::string(const std::vector<std::string>&)>;
    auto msg = [](auto r) { return r.ok() ? std::string() : r.message(); };
    const std::map<std::string, Check> parsers = {
        {"install", [&](auto& a) { return msg(cli::commands::parse_install_options(a)); }},
        {"update", [&](auto& a) { return msg(cli::commands::parse_update_options(a)); }},
        {"uninstall", [&](auto& a) { return msg(cli::commands::parse_uninstall_options(a)); }},
        {"skills", [&](auto& a) { return msg(cli::commands::parse_skills_options(a)); }},
    };
    auto path = words.empty() ? std::string() : words[0];
    if (const Command* top = root.find_command(path)) path = top->name;
    auto it = parsers.find(path);
    return it == parsers.end() ? "" : it->second(rebuilt);
}

TEST(CommandLines, EveryLineTheDataTreeShowsIsAccepted) {
    const auto shown = shown_command_lines();
    ASSERT_GT(shown.size(), 50u);
    for (const auto& s : shown) {
        const std::string why = refusal(shell_words(s.line));
        EXPECT_EQ(why, "") << s.where << ": quillmesh " << s.line;
    }
    // The check itself tells a bare tool name from a flag.
    EXPECT_NE(refusal({"install", "cursor"}), "");
    EXPECT_NE(refusal({"update", "--dry-run"}), "");
    EXPECT_EQ(refusal({"install", "--tools", "cursor"}), "");
}

// The reference's table rows: `command` | summary | flags and verbs | scope.
TEST(CommandLines, EveryFlagAndVerbOfTheCliReferenceExists) {
    const Command root = cli::build_root_command();
    static const std::regex cell("`([^`]+)`");
    int rows = 0;
    for (const auto& line : lines_of(read_file_text(at("docs/surface/cli-help.md")))) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        for (size_t start = 1, bar; (bar = line.find('|', start)) != std::string::npos;
             start = bar + 1)
            cells.push_back(trim(line.substr(start, bar - start)));
        ASSERT_GE(cells.size(), 3u) << line;
        const std::string name = cells[0].substr(1, cells[0].size() - 2);
        if (name == "help") continue;  // answered by the parser itself
        const Command* cmd = root.find_command(name);
        ASSERT_TRUE(cmd) << line;
        ++rows;
        const std::string& listed = cells[2];
        for (std::sregex_iterator it(listed.begin(), listed.end(), cell), end; it != end; ++it) {
            const std::string item = (*it)[1].str();
            if (item.rfind("--", 0) == 0) {
                const bool declared =
                    cmd->find_flag(item.substr(2)) || root.find_flag(item.substr(2)) ||
                    (!cmd->commands.empty() && cmd->commands.front().find_flag(item.substr(2)));
                EXPECT_TRUE(declared) << name << " " << item;
            } else {
                EXPECT_TRUE(cmd->find_command(item)) << name << " " << item;
            }
        }
    }
    EXPECT_GT(rows, 15);
}

// A variable a skill or agent tells the user to export next to `quillmesh mcp setup <p>` must
// be one that provider's registry entry names, or the server starts without its secret.
TEST(CommandLines, ExportedSecretsAreTheOnesTheProviderReads) {
    static const std::regex exported(R"(^\s*export ([A-Za-z_][A-Za-z0-9_]*)=)");
    static const std::regex setup(R"(quillmesh mcp (?:setup|doctor|health) ([a-z0-9-]+))");
    int checked = 0;
    for (const auto& dir : {"skills", "agents"}) {
        for (const auto& f : files_under(dir)) {
            if (!f.ends_with(".md")) continue;
            // One fenced block at a time: its exports and the providers it sets up.
            std::vector<std::string> vars, providers;
            auto judge = [&] {
                for (const auto& p : providers) {
                    const auto env =
                        list_value(read_file_text(at("mcp/registry/" + p + ".yaml")), "env");
                    for (const auto& v : vars) {
                        ++checked;
                        EXPECT_TRUE(std::count(env.begin(), env.end(), v))
                            << f << ": exports " << v << " for " << p;
                    }
                }
                vars.clear();
                providers.clear();
            };
            for (const auto& line : lines_of(read_file_text(at(f)))) {
                if (trim(line).rfind("```", 0) == 0) judge();
                std::smatch m;
                if (std::regex_search(line, m, exported)) vars.push_back(m[1]);
                if (std::regex_search(line, m, setup)) providers.push_back(m[1]);
            }
            judge();
        }
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quillmesh::datatree_test
