/*
 * Lists the agents found under a data root and renders such a list as JSON. list_agents locates
 * the root, and list_agents_at walks its "agents" directory and takes three front matter values
 * from each AGENT.md. Nothing here reports an error: a missing root or directory gives an empty
 * list, and an unreadable file is passed over.
 */
#include "core/catalog/agent_list.h"

#include <algorithm>

#include "core/base/data_root.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::catalog {

namespace {

std::string front_matter_value(std::string_view line) {
    // Cuts at the first colon, so later ones stay in the value: "description: a: b" gives "a: b".
    std::string value = base::trim(line.substr(line.find(':') + 1));
    value = base::strip_runs(value, '\'');
    // The order of the two strips shows with nested quotes: '"x"' gives x, but "'x'" keeps its
    // apostrophes.
    return base::strip_runs(value, '"');
}

}  // namespace

AgentFrontMatter read_agent_front_matter(std::string_view text) {
    AgentFrontMatter fm;
    if (!text.starts_with("---")) return fm;
    std::string_view rest = text.substr(3);
    // rest still starts with the line feed after the opening dashes, so an empty block closes at
    // position 0. Without a closing line no field is read at all.
    const size_t end = rest.find("\n---");
    if (end == std::string_view::npos) return fm;
    for (std::string_view raw : base::split_lines(rest.substr(0, end))) {
        const std::string line = base::trim(raw);
        // The shortest key, "name:", has five characters, so a shorter line cannot match.
        if (line.size() < 5) continue;
        if (line.starts_with("name:") && fm.name.empty()) {
            fm.name = front_matter_value(line);
        } else if (line.starts_with("kind:") && fm.kind.empty()) {
            fm.kind = front_matter_value(line);
        } else if (line.starts_with("description:") && fm.description.empty()) {
            fm.description = front_matter_value(line);
        }
    }
    return fm;
}

std::vector<AgentInfo> list_agents_at(std::string_view root) {
    std::vector<AgentInfo> agents;
    const std::string dir = base::path_join(root, "agents");
    if (!base::data_is_dir(root, dir)) return agents;
    std::vector<std::string> names = base::data_ls(root, dir);
    // The disk lists in its own order; std::string compares bytes as unsigned.
    std::stable_sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (name.starts_with(".")) continue;
        const std::string file = base::path_join(dir, name, "AGENT.md");
        if (!base::data_is_file(root, file)) continue;
        auto text = base::data_read_file(root, file);
        if (!text) continue;
        AgentFrontMatter fm = read_agent_front_matter(*text);
        AgentInfo a;
        a.id = name;
        // The directory name is the id in any case and also serves as the name when the front
        // matter gives none.
        a.name = fm.name.empty() ? name : fm.name;
        a.kind = std::move(fm.kind);
        a.description = std::move(fm.description);
        a.source_file = "agents/" + name + "/AGENT.md";
        agents.push_back(std::move(a));
    }
    return agents;
}

std::vector<AgentInfo> list_agents() {
    auto root = base::find_quillmesh_root_with(base::FsService{});
    if (!root) return {};
    return list_agents_at(root->root);
}

std::string agents_json(const AgentsResponse& response) {
    return platform::json::ok_list_json(response.ok, "agents", response.agents,
                                        [](auto& w, const AgentInfo& a) {
                                            w.member("id", a.id)
                                                .member("name", a.name)
                                                .member("kind", a.kind)
                                                .member("description", a.description)
                                                .member("source_file", a.source_file);
                                        });
}

}  // namespace quillmesh::core::catalog
