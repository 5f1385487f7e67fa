// Per-format contracts of the data tree that its line readers rely on: agent front
// matter, loop definitions, packs and the derived profile files.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <optional>
#include <regex>

#include "tree_support.h"

namespace quillmesh::datatree_test {
namespace {

const std::set<std::string> kGateWords{"comment", "label", "assign",  "push",
                                       "merge",   "close", "approve", "delete"};

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// What the loop engine reads of a loop.yaml: key lines wherever they stand, "- " lists
// and inline lists, and literal or folded blocks for goal and request. Only the parts the
// shipped templates use are followed (no chomping or indentation indicators).
struct LoopDefinition {
    std::map<std::string, std::string> keys;
    std::string goal, request;
    std::vector<std::string> allowlist, deny;

    std::string key(const std::string& k) const {
        auto it = keys.find(k);
        return it == keys.end() ? "" : it->second;
    }
};

std::string unquote(std::string v) {
    while (!v.empty() && v.front() == '"') v.erase(0, 1);
    while (!v.empty() && v.back() == '"') v.pop_back();
    while (!v.empty() && v.front() == '\'') v.erase(0, 1);
    while (!v.empty() && v.back() == '\'') v.pop_back();
    return v;
}

size_t indent_of(const std::string& line) {
    return line.find_first_not_of(" \t") == std::string::npos ? line.size()
                                                              : line.find_first_not_of(" \t");
}

LoopDefinition read_loop_definition(const std::string& text) {
    static const char* scalar_keys[] = {"name",
                                        "tier",
                                        "cadence",
                                        "verifier",
                                        "max_tokens",
                                        "max_runs_per_day",
                                        "max_wall_seconds"};
    LoopDefinition def;
    std::vector<std::string>* list = nullptr;
    std::string* block = nullptr;
    bool folded = false;
    size_t base = 0, block_indent = std::string::npos;
    std::vector<std::string> block_lines;
    auto finish_block = [&] {
        while (!block_lines.empty() && block_lines.back().empty()) block_lines.pop_back();
        size_t first = 0;
        while (first < block_lines.size() && block_lines[first].empty()) ++first;
        std::string out;
        for (size_t i = first; i < block_lines.size(); ++i) {
            if (!folded) {
                out += (i > first ? "\n" : "") + block_lines[i];
            } else if (block_lines[i].empty()) {
                out += "\n";
            } else {
                out += (out.empty() || out.back() == '\n' ? "" : " ") + block_lines[i];
            }
        }
        *block = out.empty() ? out : out + "\n";
        block = nullptr;
        block_lines.clear();
    };
    for (const auto& line : lines_of(text)) {
        if (block) {
            const size_t n = indent_of(line);
            if (trim(line).empty()) {
                block_lines.emplace_back();
                continue;
            }
            if (n > base && (block_indent == std::string::npos || block_indent <= n)) {
                if (block_indent == std::string::npos) block_indent = n;
                block_lines.push_back(line.substr(block_indent));
                continue;
            }
            finish_block();
        }
        const std::string t = trim(line);
        if (t.empty()) {
            list = nullptr;
            continue;
        }
        if (t[0] == '#') continue;
        if (list && t.rfind("- ", 0) == 0) {
            list->push_back(trim(t.substr(2)));
            continue;
        }
        list = nullptr;
        auto rest_of = [&](const std::string& key) -> std::optional<std::string> {
            if (t.rfind(key + ":", 0) != 0) return std::nullopt;
            return trim(t.substr(key.size() + 1));
        };
        for (const char* key : scalar_keys) {
            if (auto rest = rest_of(key)) {
                const bool quoted = std::string(key) == "cadence" || std::string(key) == "verifier";
                def.keys[key] = quoted ? unquote(*rest) : *rest;
                break;
            }
        }
        for (auto [key, target] : {std::pair{"allowlist", &def.allowlist}, {"deny", &def.deny}}) {
            auto rest = rest_of(key);
            if (!rest) continue;
            if (rest->empty() || rest->front() != '[') {
                list = target;
                continue;
            }
            std::string inner = *rest;
            while (!inner.empty() && (inner.front() == '[' || inner.front() == ']'))
                inner.erase(0, 1);
            while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.pop_back();
            for (const auto& item : split_list(inner))
                if (!unquote(item).empty()) target->push_back(unquote(item));
        }
        for (auto [key, target] : {std::pair{"goal", &def.goal}, {"request", &def.request}}) {
            auto rest = rest_of(key);
            if (!rest) continue;
            const std::string header = trim(rest->substr(0, rest->find(" #")));
            if (header.empty() || header == "|" || header == ">") {
                block = target;
                folded = header == ">";
                base = indent_of(line);
                block_indent = std::string::npos;
            } else {
                *target = *rest;
            }
        }
    }
    if (block) finish_block();
    return def;
}

// Tier, cadence and gate lists of a loop definition that the gate and scheduler accept.
void expect_consistent_gate_settings(const LoopDefinition& def) {
    static const std::regex cadence("^([1-9]|[1-5][0-9])m$|^[1-9][0-9]*[hd]$|^1w$");
    const std::string tier = def.key("tier");
    EXPECT_TRUE(tier == "L1" || tier == "L2" || tier == "L3") << tier;
    const std::string cad = def.key("cadence");
    EXPECT_TRUE(std::regex_match(cad, cadence)) << cad;
    for (const auto& w : def.allowlist) {
        EXPECT_TRUE(kGateWords.count(w)) << w;
    }
    for (const auto& w : def.deny) {
        EXPECT_TRUE(kGateWords.count(w)) << w;
        EXPECT_FALSE(contains(def.allowlist, w)) << "allowed and denied: " << w;
    }
    // The gate refuses every mutation at L1 and all but these three at L2: an allowlist
    // beyond that would promise what the loop can never do.
    if (tier == "L1") {
        EXPECT_TRUE(def.allowlist.empty());
    }
    if (tier == "L2") {
        for (const auto& w : def.allowlist) {
            EXPECT_TRUE(w == "comment" || w == "label" || w == "assign") << w;
        }
    }
    if (tier != "L1") {
        EXPECT_FALSE(def.allowlist.empty()) << "an empty allowlist denies everything";
    }
}

}  // namespace

TEST(Agents, FrontMatterSuitsEveryReader) {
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
        EXPECT_EQ(repeated_front_matter_keys(text), std::vector<std::string>{});
    }
}

TEST(Loops, EachTemplateReadsAsACompleteDefinition) {
    static const std::regex positive("[1-9][0-9]*");
    for (const auto& name : loop_names()) {
        SCOPED_TRACE(name);
        const std::string text = read_file_text(at("loops/" + name + "/loop.yaml"));
        const LoopDefinition def = read_loop_definition(text);
        EXPECT_EQ(def.key("name"), name);
        EXPECT_FALSE(def.key("verifier").empty());
        // A run hands the agent these two texts; an inline or empty one means a broken block.
        EXPECT_GT(def.goal.size(), 20u) << def.goal;
        EXPECT_GT(def.request.size(), 20u) << def.request;
        EXPECT_EQ(def.goal.back(), '\n');
        for (const char* key : {"max_tokens", "max_runs_per_day", "max_wall_seconds"}) {
            EXPECT_TRUE(std::regex_match(def.key(key), positive)) << key << "=" << def.key(key);
        }
        // Loop init rewrites every line that starts with "name:", inside blocks too.
        int name_lines = 0;
        for (const auto& line : lines_of(text))
            if (trim(line).rfind("name:", 0) == 0) ++name_lines;
        EXPECT_EQ(name_lines, 1);

        expect_consistent_gate_settings(def);
    }
}

TEST(Loops, DefinitionScannerFollowsTheLoopFormat) {
    const auto def = read_loop_definition(
        "name: x\n"
        "goal: |\n"
        "  first\n"
        "    deeper\n"
        "  tier: inside the block\n"
        "\n"
        "tier: L2\n"
        "request: just one line\n"
        "allowlist:\n"
        "  - comment\n"
        "  # a comment keeps the list open\n"
        "  - label\n"
        "\n"
        "  - assign\n"
        "deny: [merge, 'close',]\n");
    EXPECT_EQ(def.goal, "first\n  deeper\ntier: inside the block\n");
    EXPECT_EQ(def.key("tier"), "L2");
    EXPECT_EQ(def.request, "just one line");
    EXPECT_EQ(def.allowlist, (std::vector<std::string>{"comment", "label"}));
    EXPECT_EQ(def.deny, (std::vector<std::string>{"merge", "close"}));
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

        // Loop entries: "  <loop>:" under "loops:", their keys two columns deeper. Each
        // entry's lines are read by the loop definition scanner when the pack is applied.
        bool in_loops = false;
        std::string current;
        std::map<std::string, std::string> entries;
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
            } else {
                entries[current] += line + "\n";
            }
        }
        for (const auto& [loop, entry] : entries) {
            SCOPED_TRACE(loop);
            const auto def = read_loop_definition(entry);
            // Left out, these would reset to L1, 10 runs and 900 seconds when applied.
            for (const char* k : {"tier", "cadence", "max_runs_per_day", "max_wall_seconds"})
                EXPECT_TRUE(def.keys.count(k)) << "lacks " << k;
            expect_consistent_gate_settings(def);
        }
    }
}

TEST(Profiles, DerivedFilesMatchTheirAgentsAndConfigsAreObjects) {
    for (const auto& id : agent_ids()) {
        const std::string agent = read_file_text(at("agents/" + id + "/AGENT.md"));
        // Install copies compiled agents and update copies these; they must be identical.
        EXPECT_EQ(read_file_text(at("profiles/claude-code/agents/" + id + ".md")), agent) << id;
        EXPECT_EQ(read_file_text(at("profiles/opencode/agents/" + id + ".md")), agent) << id;
        // Windsurf rules follow the Cursor model: asked for by their description, never always
        // on, with the persona under one front matter.
        const std::string rule = read_file_text(at("profiles/windsurf/rules/" + id + ".mdc"));
        EXPECT_EQ(rule, read_file_text(at("profiles/cursor/rules/" + id + ".mdc"))) << id;
        EXPECT_EQ(front_matter(rule)["alwaysApply"], "false") << id;
        EXPECT_EQ(front_matter(rule)["description"], front_matter(agent)["description"]) << id;
        EXPECT_EQ(rule.find("\n---\n", rule.find("\n---\n") + 1), std::string::npos) << id;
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
