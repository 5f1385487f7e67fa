// Cross-references and per-format contracts of the data tree: agents, loops, MCP
// providers, packs, products, hooks and the derived profile files.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <regex>

#include "tree_support.h"

namespace quillmesh::datatree_test {
namespace {

const std::set<std::string> kAbstractTools{
    "fs.read",   "fs.search",  "fs.write",  "shell.readonly", "shell.execute", "git.read",
    "git.write", "web.search", "web.fetch", "agent.delegate", "user.ask"};
const std::map<std::string, std::string> kClaudeTools{
    {"Read", "fs.read"},         {"Grep", "fs.search"},
    {"Glob", "fs.search"},       {"Write", "fs.write"},
    {"Edit", "fs.write"},        {"Bash", "shell.execute"},
    {"WebSearch", "web.search"}, {"WebFetch", "web.fetch"},
    {"Task", "agent.delegate"},  {"AskUserQuestion", "user.ask"},
    {"Git", "git.read"},         {"GitCommit", "git.write"},
    {"GitPush", "git.write"}};
const std::set<std::string> kGateWords{"comment", "label", "assign",  "push",
                                       "merge",   "close", "approve", "delete"};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(Agents, FrontMatterAndToolContractsHold) {
    for (const auto& id : agent_ids()) {
        SCOPED_TRACE(id);
        const std::string text = read_file_text(at("agents/" + id + "/AGENT.md"));
        ASSERT_EQ(text.rfind("---\n", 0), 0u);
        size_t end = 0;
        auto fm = front_matter(text, &end);
        // Role prompts cut the file at 2000 characters; the contract must be inside.
        EXPECT_LT(end, 2000u);
        EXPECT_EQ(fm["name"], id);
        EXPECT_FALSE(fm["kind"].empty());
        EXPECT_FALSE(fm["description"].empty());
        EXPECT_NE(fm["description"][0], '>');
        EXPECT_NE(fm["description"][0], '|');
        EXPECT_FALSE(fm.count("allowed_tools") && fm.count("tools")) << "use one tool list form";

        std::set<std::string> allowed;
        for (const auto& t : split_list(fm["tools"])) {
            auto it = kClaudeTools.find(t);
            ASSERT_NE(it, kClaudeTools.end()) << "unknown Claude tool " << t;
            allowed.insert(it->second);
        }
        for (const auto& t : split_list(fm["allowed_tools"])) {
            EXPECT_TRUE(kAbstractTools.count(t)) << t;
            allowed.insert(t);
        }
        for (const auto& t : split_list(fm["denied_tools"])) {
            EXPECT_TRUE(kAbstractTools.count(t)) << t;
            EXPECT_FALSE(allowed.count(t)) << "allowed and denied: " << t;
        }
        for (const auto& d : split_list(fm["delegates_to"])) {
            EXPECT_NE(d, id) << "delegates to itself";
            EXPECT_TRUE(contains(agent_ids(), d)) << "unknown delegate " << d;
        }
    }
}

TEST(Loops, EachTemplateParsesIntoAConsistentDefinition) {
    static const std::regex cadence("^([1-9]|[1-5][0-9])m$|^[1-9][0-9]*[hd]$|^1w$");
    for (const auto& name : loop_names()) {
        SCOPED_TRACE(name);
        const std::string text = read_file_text(at("loops/" + name + "/loop.yaml"));
        EXPECT_EQ(first_value(text, "name"), name);
        const std::string tier = first_value(text, "tier");
        EXPECT_TRUE(tier == "L1" || tier == "L2" || tier == "L3") << tier;
        EXPECT_TRUE(std::regex_match(first_value(text, "cadence"), cadence))
            << first_value(text, "cadence");
        EXPECT_EQ(first_value(text, "goal"), "|");
        EXPECT_EQ(first_value(text, "request"), "|");
        EXPECT_FALSE(first_value(text, "verifier").empty());
        for (const char* key : {"max_tokens", "max_runs_per_day", "max_wall_seconds"}) {
            const std::string v = first_value(text, key);
            EXPECT_TRUE(std::regex_match(v, std::regex("[1-9][0-9]*"))) << key << "=" << v;
        }
        // A block line starting with "name:" would be rewritten by loop init.
        int name_lines = 0;
        for (const auto& line : lines_of(text))
            if (trim(line).rfind("name:", 0) == 0) ++name_lines;
        EXPECT_EQ(name_lines, 1);

        const auto allow = list_value(text, "allowlist");
        for (const auto& w : allow) {
            EXPECT_TRUE(kGateWords.count(w)) << w;
        }
        for (const auto& w : list_value(text, "deny")) {
            EXPECT_TRUE(kGateWords.count(w)) << w;
            EXPECT_FALSE(contains(allow, w)) << "allowed and denied: " << w;
        }
        if (tier == "L1") {
            EXPECT_TRUE(allow.empty());
        }
        if (tier == "L2") {
            for (const auto& w : allow) {
                EXPECT_TRUE(w == "comment" || w == "label" || w == "assign") << w;
            }
        }
    }
}

TEST(Mcp, RegistryAndTemplatesAgree) {
    static const std::regex ref_value(R"(^(Bearer )?\$\{[A-Z0-9_]+\}$)");
    static const std::regex ref_name(R"(\$\{([A-Z0-9_]+)\})");
    for (const auto& id : mcp_providers()) {
        SCOPED_TRACE(id);
        const std::string reg = read_file_text(at("mcp/registry/" + id + ".yaml"));
        EXPECT_EQ(first_value(reg, "id"), id);
        EXPECT_FALSE(first_value(reg, "display_name").empty());
        EXPECT_FALSE(first_value(reg, "package").empty());
        const std::string env_line = first_value(reg, "env");
        ASSERT_EQ(env_line.rfind("[", 0), 0u) << "env must be an inline list";
        auto reg_env = split_list(env_line.substr(1, env_line.rfind(']') - 1));

        const std::string text =
            read_file_text(at("mcp/templates/" + id + "/config.template.json"));
        std::set<std::string> template_env;
        for (std::sregex_iterator it(text.begin(), text.end(), ref_name), end; it != end; ++it)
            template_env.insert((*it)[1]);
        EXPECT_EQ(std::set<std::string>(reg_env.begin(), reg_env.end()), template_env);

        cJSON* doc = cJSON_Parse(text.c_str());
        ASSERT_TRUE(cJSON_IsObject(doc));
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc, "name")->valuestring, id.c_str());
        for (const char* map : {"env", "headers"}) {
            cJSON* entry = nullptr;
            cJSON_ArrayForEach(entry, cJSON_GetObjectItemCaseSensitive(doc, map)) {
                ASSERT_TRUE(cJSON_IsString(entry)) << entry->string;
                EXPECT_TRUE(std::regex_match(entry->valuestring, ref_value))
                    << "literal secret in " << entry->string;
            }
        }
        cJSON* command = cJSON_GetObjectItemCaseSensitive(doc, "command");
        if (cJSON_IsString(command)) {
            EXPECT_EQ(std::string(command->valuestring).find('/'), std::string::npos);
            cJSON* arg = nullptr;
            cJSON_ArrayForEach(arg, cJSON_GetObjectItemCaseSensitive(doc, "args"))
                EXPECT_TRUE(cJSON_IsString(arg));
        } else {
            EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(doc, "transport")->valuestring,
                         "streamable_http");
            EXPECT_EQ(std::string(cJSON_GetObjectItemCaseSensitive(doc, "url")->valuestring)
                          .rfind("https://", 0),
                      0u);
        }
        cJSON_Delete(doc);
    }
}

TEST(Packs, ConfigurationsReferenceExistingLoopsSkillsAndAgents) {
    for (const auto& pack : pack_names()) {
        SCOPED_TRACE(pack);
        const std::string text = read_file_text(at("packs/" + pack + "/config.yaml"));
        EXPECT_EQ(first_value(text, "name"), pack);
        EXPECT_FALSE(first_value(text, "description").empty());
        EXPECT_EQ(text.find("loop_overrides:"), std::string::npos);
        for (const auto& s : list_value(text, "skills")) {
            EXPECT_TRUE(contains(skill_ids(), s)) << s;
        }
        for (const auto& a : list_value(text, "agents")) {
            EXPECT_TRUE(contains(agent_ids(), a)) << a;
        }

        // Loop entries: "  <loop>:" under "loops:", their keys two columns deeper.
        bool in_loops = false;
        std::string current;
        std::map<std::string, std::set<std::string>> keys;
        for (const auto& line : lines_of(text)) {
            if (line.rfind("loops:", 0) == 0) {
                in_loops = true;
                continue;
            }
            if (!in_loops || trim(line).empty()) continue;
            if (line[0] != ' ') break;
            if (line.rfind("    ", 0) != 0) {
                current = trim(line);
                current.pop_back();
                EXPECT_TRUE(contains(loop_names(), current)) << "not a loop template: " << current;
            } else if (line.rfind("      ", 0) != 0) {
                keys[current].insert(trim(line).substr(0, trim(line).find(':')));
            }
        }
        for (const auto& [loop, set] : keys)
            for (const char* k : {"tier", "cadence", "max_runs_per_day", "max_wall_seconds"})
                EXPECT_TRUE(set.count(k)) << loop << " lacks " << k;
    }
}

TEST(Products, IncludesResolve) {
    const std::string text = read_file_text(at("distributions/products.yaml"));
    std::set<std::string> hook_ids;
    for (const auto& f : files_under("capabilities/hooks")) {
        if (f.size() < 5 || f.compare(f.size() - 5, 5, ".yaml") != 0 ||
            f.find("/scripts/") != std::string::npos)
            continue;
        const std::string hook = read_file_text(at(f));
        hook_ids.insert(first_value(hook, "id"));
        for (const auto& arg : list_value(hook, "command"))
            if (arg.rfind("capabilities/", 0) == 0) {
                EXPECT_TRUE(fs::is_regular_file(at(arg))) << arg;
            }
    }
    EXPECT_EQ(hook_ids, (std::set<std::string>{"pre-commit-validate", "session-start-context"}));

    std::vector<std::string> ids;
    std::string section;
    for (const auto& line : lines_of(text)) {
        const std::string t = trim(line);
        if (t.rfind("- id: ", 0) == 0) {
            ids.push_back(t.substr(6));
            continue;
        }
        if (t == "skills:" || t == "agents:" || t == "hooks:" || t == "mcp:") {
            section = t.substr(0, t.size() - 1);
            continue;
        }
        if (t.rfind("- ", 0) != 0) {
            section.clear();
            continue;
        }
        const std::string item = t.substr(2);
        SCOPED_TRACE(ids.empty() ? "" : ids.back());
        if (section == "skills") {
            EXPECT_TRUE(contains(skill_ids(), item)) << item;
        }
        if (section == "agents") {
            EXPECT_TRUE(contains(agent_ids(), item)) << item;
        }
        if (section == "hooks") {
            EXPECT_TRUE(hook_ids.count(item)) << item;
        }
        if (section == "mcp") {
            EXPECT_TRUE(fs::is_regular_file(at("mcp/templates/" + item + "/config.template.json")))
                << item;
        }
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"quillmesh-complete", "quillmesh-agents", "quillmesh-core",
                                        "quillmesh-forge", "quillmesh-craft"}));
}

TEST(Profiles, DerivedFilesMatchTheirAgentsAndConfigsAreObjects) {
    for (const auto& id : agent_ids()) {
        const std::string agent = read_file_text(at("agents/" + id + "/AGENT.md"));
        // Install copies compiled agents and update copies these; they must be identical.
        EXPECT_EQ(read_file_text(at("profiles/claude-code/agents/" + id + ".md")), agent) << id;
        EXPECT_EQ(read_file_text(at("profiles/opencode/agents/" + id + ".md")), agent) << id;
        EXPECT_EQ(read_file_text(at("profiles/windsurf/rules/" + id + ".mdc")),
                  "---\ndescription: " + id + "\nalwaysApply: true\n---\n\n" + agent)
            << id;
    }
    for (const char* rel :
         {"profiles/opencode/opencode.json", "profiles/claude-code/settings.json"}) {
        cJSON* doc = cJSON_Parse(read_file_text(at(rel)).c_str());
        EXPECT_TRUE(cJSON_IsObject(doc)) << rel;
        cJSON_Delete(doc);
    }
}

TEST(Generator, DerivedFilesAreCurrent) {
    testing::RunSpec spec;
    spec.args = {"--check", "--root", root()};
    auto out = testing::run_program(at("scripts/gen-data-tree"), spec);
    EXPECT_EQ(out.code, 0) << out.out << out.err;
}

TEST(Generator, CheckReportsAStaleCopy) {
    testing::TempDir tmp;
    for (const char* dir : {"agents", "skills", "loops", "mcp", "profiles", "catalogs",
                            "capabilities", "docs", "scripts"})
        if (fs::exists(at(dir))) fs::copy(at(dir), tmp(dir), fs::copy_options::recursive);
    tmp.write("profiles/opencode/agents/planner.md", "edited by hand\n");
    tmp.write("profiles/pi/skills/retired-agent/skill.md", "left over\n");
    testing::RunSpec spec;
    spec.args = {"--check", "--root", tmp.path()};
    auto out = testing::run_program(tmp("scripts/gen-data-tree"), spec);
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.out.find("stale: profiles/opencode/agents/planner.md"), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("superfluous: profiles/pi/skills/retired-agent/skill.md"),
              std::string::npos)
        << out.out;
}

TEST(Generator, SkillsLayoutFollowsTheSkillsTree) {
    testing::TempDir tmp;
    for (const char* dir :
         {"agents", "loops", "mcp", "profiles", "catalogs", "capabilities", "docs", "scripts"}) {
        fs::copy(at(dir), tmp(dir), fs::copy_options::recursive);
    }
    fs::remove_all(tmp("skills"));
    tmp.write("skills/design/brag/SKILL.md",
              "---\nname: brag\ndescription: Collect wins.\n---\n# Brag\n");
    tmp.write("skills/design/brag-slim/SKILL.md",
              "---\nname: brag-slim\ndescription: \"Short: wins\"\n---\n");
    tmp.write("skills/accessibility/review/SKILL.md",
              "---\nname: review\ndescription: Check a11y.\n---\n");
    testing::RunSpec spec;
    spec.args = {"--root", tmp.path()};
    auto gen = testing::run_program(tmp("scripts/gen-data-tree"), spec);
    ASSERT_EQ(gen.code, 0) << gen.out << gen.err;

    cJSON* doc = cJSON_Parse(read_file_text(tmp("catalogs/skills-layout.json")).c_str());
    ASSERT_NE(doc, nullptr);
    cJSON* skills = cJSON_GetObjectItemCaseSensitive(doc, "skills");
    ASSERT_EQ(cJSON_GetArraySize(skills), 3);
    const char* want[][3] = {{"accessibility/review", "review", "accessibility"},
                             {"design/brag", "brag", "design"},
                             {"design/brag-slim", "brag-slim", "design"}};
    for (int i = 0; i < 3; ++i) {
        cJSON* e = cJSON_GetArrayItem(skills, i);
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(e, "id")->valuestring, want[i][0]);
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(e, "name")->valuestring, want[i][1]);
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(e, "domain")->valuestring, want[i][2]);
    }
    cJSON_Delete(doc);
    // Quoted descriptions come through unquoted and re-quoted safely for the YAML reader.
    EXPECT_NE(
        read_file_text(tmp("catalogs/skill-catalog.yaml")).find("description: \"Short: wins\""),
        std::string::npos);

    spec.args = {"--check", "--root", tmp.path()};
    auto check = testing::run_program(tmp("scripts/gen-data-tree"), spec);
    EXPECT_EQ(check.code, 0) << check.out;
}

}  // namespace quillmesh::datatree_test
