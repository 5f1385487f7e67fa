/*
 * Loads agent definitions from disk and keeps those whose tool and delegation rules hold.
 * load_agent_ids builds an agent from each AGENT.md, and apply_contract fills it and checks it on
 * its own. validate_agent_contracts has to come last, because a delegation target can be looked up
 * only when all agents are in the map. A rejected agent leaves one message in the error list.
 */
#include "core/catalog/agents.h"

#include <algorithm>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/catalog/data_access.h"
#include "core/catalog/frontmatter.h"

namespace quillmesh::core::catalog {

namespace {

template <class List>
bool contains(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool is_true_word(const std::string& value) {
    // Only "true" counts, in any ASCII case and with white space around it; "yes" and "1" read as
    // false.
    return base::to_lower_ascii(base::trim(value)) == "true";
}

// The pointer leads into the map and lasts only as long as the entry does. Null means an absent
// key, which callers treat differently from an empty value.
const std::string* get(const std::map<std::string, std::string>& fm, const char* key) {
    auto it = fm.find(key);
    return it == fm.end() ? nullptr : &it->second;
}

// Fills the contract from the front matter; returns the failure message, or "" when sound.
std::string apply_contract(CanonicalAgent& agent, const std::map<std::string, std::string>& fm) {
    const std::string& id = agent.id;
    if (auto v = get(fm, "description")) agent.description = *v;
    if (auto v = get(fm, "model_class")) agent.model_class = *v;
    if (auto v = get(fm, "background_eligible")) agent.background_eligible = is_true_word(*v);

    // allowed_tools holds abstract names and takes precedence: when the key is present, even with
    // an empty value, "tools" is not read. "tools" holds Claude names, which are translated
    // through claude_tool_map.
    if (auto v = get(fm, "allowed_tools")) {
        auto split = parse_abstract_tool_list(split_tool_list(*v));
        if (!split.unrecognised.empty())
            return "agent '" + id + "': unknown tool(s) in allowed_tools: " +
                   base::join_strings(split.unrecognised, ", ");
        agent.allowed_tools = split.recognised;
    } else if (auto t = get(fm, "tools")) {
        std::vector<std::string> unknown;
        for (const auto& name : split_tool_list(*t)) {
            auto it = std::find_if(base::claude_tool_map.begin(), base::claude_tool_map.end(),
                                   [&](const auto& e) { return e.key == name; });
            if (it == base::claude_tool_map.end()) {
                unknown.push_back(name);
            } else if (!contains(agent.allowed_tools, it->value)) {
                // Claude names that map to the same abstract tool add it once.
                agent.allowed_tools.emplace_back(it->value);
            }
        }
        if (!unknown.empty())
            return "agent '" + id +
                   "': unknown Claude tool(s): " + base::join_strings(unknown, ", ");
    }

    if (auto v = get(fm, "denied_tools")) {
        auto split = parse_abstract_tool_list(split_tool_list(*v));
        if (!split.unrecognised.empty())
            return "agent '" + id + "': unknown tool(s) in denied_tools: " +
                   base::join_strings(split.unrecognised, ", ");
        agent.denied_tools = split.recognised;
    }

    // Comes after both lists are filled, so tools translated from "tools" are compared with the
    // denied ones too.
    for (const auto& tool : agent.allowed_tools)
        if (contains(agent.denied_tools, tool))
            return "agent '" + id +
                   "' lists the same tool in allowed_tools and denied_tools: " + tool;

    // A stated read_only wins over what the tools imply. Otherwise the agent is read-only when
    // none of its allowed tools is in write_tools. An empty list is kept out, since none_of over
    // nothing is true and would mark an agent read-only that named no tools.
    if (auto v = get(fm, "read_only")) {
        agent.read_only = is_true_word(*v);
    } else if (!agent.allowed_tools.empty()) {
        agent.read_only =
            std::none_of(agent.allowed_tools.begin(), agent.allowed_tools.end(),
                         [](const std::string& t) { return contains(base::write_tools, t); });
    }

    if (auto v = get(fm, "delegates_to")) agent.delegates_to = split_tool_list(*v);
    return "";
}

}  // namespace

std::vector<std::string> split_tool_list(std::string_view text) {
    return base::split_list(text, ",\n");
}

ToolListSplit parse_abstract_tool_list(const std::vector<std::string>& tools) {
    ToolListSplit out;
    for (const auto& name : tools) {
        if (contains(base::abstract_tools, name)) {
            if (!contains(out.recognised, name)) out.recognised.push_back(name);
        } else {
            out.unrecognised.push_back(name);
        }
    }
    return out;
}

void validate_agent_contracts(OrderedMap<CanonicalAgent>& agents,
                              std::vector<std::string>& errors) {
    // Ids are gathered first and erased after the loop, so the map does not change while it is
    // walked and each agent is judged against the same full set.
    std::vector<std::string> removals;
    for (const auto& [id, agent] : agents) {
        for (const auto& d : agent.delegates_to) {
            if (d == id) {
                errors.push_back("agent '" + id + "' delegates to itself");
            } else if (!agents.contains(d)) {
                errors.push_back("agent '" + id + "': unknown delegates_to agent: " + d);
            } else {
                // A good target moves on to the next one. Reaching the lines below means a
                // failure, and the break keeps it to one message and one removal per agent.
                continue;
            }
            removals.push_back(id);
            break;
        }
    }
    for (const auto& id : removals) agents.erase(id);
}

LoadedAgents load_agent_ids(const std::string& dir) {
    LoadedAgents out;
    for (const auto& path : collect_named(dir, "AGENT.md")) {
        std::string id = base::base_name(parent_dir(path));
        if (id.empty()) continue;
        CanonicalAgent agent;
        agent.id = id;
        // The front matter's "name" is not read here, so the name equals the id. emit_agents_under
        // uses it as the output directory.
        agent.name = id;
        agent.source_file = path;

        auto text =
            base::read_text_file(path, {.max_bytes = max_catalog_bytes, .prefix = path + ": "});
        // A file that cannot be read, or does not begin with "---", skips the contract and is
        // still loaded with its defaults. Front matter that fails to parse counts as an empty map,
        // which sets nothing.
        if (text && text->size() >= 3 && text->compare(0, 3, "---") == 0) {
            auto fm = parse_skill_frontmatter(*text);
            std::string failure =
                apply_contract(agent, fm ? *fm : std::map<std::string, std::string>());
            if (!failure.empty()) {
                out.errors.push_back(std::move(failure));
                continue;
            }
        }
        out.agents.set(id, std::move(agent));
    }
    validate_agent_contracts(out.agents, out.errors);
    return out;
}

}  // namespace quillmesh::core::catalog
