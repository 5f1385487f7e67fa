/*
 * Builds, for one tool, the list of source files and their destination paths under a home
 * directory, reading from a data root on disk or from the store built into the program.
 * install_file_mappings picks a branch by tool name and combines agent files, catalogue skills and
 * profile trees. The agent path has two steps: compiled_agent_files collects name-to-path pairs,
 * then agent_dest_mappings turns them into destinations. Names pass a plain-component check before
 * they become part of an agent or skill destination, and a refused name skips that entry while the
 * rest goes on.
 */
#include "core/install/mappings.h"

#include <cstdlib>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/data_root.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/catalog/catalog.h"

namespace quillmesh::core::install {

using base::data_is_dir;
using base::data_is_file;
using base::install_agent_products;
using base::install_muse_products;

namespace {

void warn(std::vector<std::string>* warnings, const std::string& what, const std::string& name) {
    if (warnings) warnings->push_back(unsafe_name_line(what, name));
}

// A directory that cannot be listed counts as empty, so the caller's loop simply does nothing.
std::vector<std::string> list_dir(const std::string& dir) {
    return base::list_directory(dir).value_or(std::vector<std::string>{});
}

// Trailing slashes go first, so that "/a/b/" and "/a/b" both give "/a"; the size check keeps a
// lone "/" from being emptied.
std::string parent_of_root(const std::string& root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return base::parent_path(r);
}

// The directory whose skills Muse Code receives, or "" when there is none.
std::string muse_skills_source(const std::string& root) {
    if (root == "embedded") {
        // The first product with a skills directory wins, so the order of the product list is the
        // order of preference. The fallbacks below are reached when no product has one.
        for (const auto& product : install_muse_products) {
            std::string dir = "plugins/" + std::string(product) + "/skills";
            if (base::embedded_is_dir(dir)) return "embedded/" + dir;
        }
        if (base::embedded_is_dir("plugins/muse-code/skills"))
            return "embedded/plugins/muse-code/skills";
        if (base::embedded_is_dir("skills")) return "embedded/skills";
        return "";
    }
    for (const auto& product : install_muse_products) {
        std::string dir = base::path_join(root, "plugins", std::string(product), "skills");
        if (base::is_directory(dir)) return dir;
    }
    for (const auto& dir :
         {base::path_join(root, "plugins", "muse-code", "skills"), base::path_join(root, "skills")})
        if (base::is_directory(dir)) return dir;
    return "";
}

}  // namespace

// Control bytes are escaped so that a name holding a line break or terminal sequence cannot
// disturb the output.
std::string unsafe_name_line(const std::string& what, const std::string& name) {
    return "  ⚠  Skipping " + what + " with an unsafe name: " + base::escape_control_bytes(name);
}

// When two products carry an agent of the same name, the later product in the list replaces the
// earlier one's path, on disk as in the store. An empty result is meaningful: agent_dest_mappings
// then falls back to the tool's profile.
CompiledAgents compiled_agent_files(const std::string& root) {
    CompiledAgents agents;
    if (root == "embedded") {
        for (const auto& product : install_agent_products) {
            const std::string prefix = "plugins/" + std::string(product) + "/agents/";
            // Keys are sorted: the agents' files are one range, each name's AGENT.md in it.
            for (const auto& file : base::embedded_store().with_prefix(prefix)) {
                std::string_view rest = file.key.substr(prefix.size());
                size_t slash = rest.find('/');
                // For "foo/AGENT.md" the slash is at 3 and the remainder matches; "foo/x/AGENT.md"
                // leaves "/x/AGENT.md" and is passed over. The npos test must stay ahead of
                // substr, which throws for a position past the end.
                if (slash == 0 || slash == std::string_view::npos ||
                    rest.substr(slash) != "/AGENT.md")
                    continue;
                agents[std::string(rest.substr(0, slash))] = "embedded/" + std::string(file.key);
            }
        }
        return agents;
    }
    std::string plugins = base::path_join(root, "plugins");
    // The variable names the plugins directory itself, not its parent, and takes precedence over
    // the one in the root. Unset, blank or not a directory, it is ignored. The embedded root has
    // returned before this point.
    const char* override_env = std::getenv("QUILLMESH_INSTALL_SOURCE");
    std::string source = base::trim(override_env ? override_env : "");
    if (!source.empty() && base::is_directory(source)) plugins = source;
    // With no plugins directory so far, a sibling of the root is tried: for root "/a/b" that is
    // "/a/plugins".
    if (!base::is_directory(plugins)) {
        std::string beside = base::path_join(parent_of_root(root), "plugins");
        if (base::is_directory(beside)) plugins = beside;
    }
    if (!base::is_directory(plugins)) return agents;
    for (const auto& product : install_agent_products) {
        std::string dir = base::path_join(plugins, std::string(product), "agents");
        if (!base::is_directory(dir)) continue;
        for (const auto& name : list_dir(dir)) {
            std::string file = base::path_join(dir, name, "AGENT.md");
            if (base::is_file(file)) agents[name] = file;
        }
    }
    return agents;
}

InstallMappings agent_dest_mappings(const std::string& tool, const std::string& root,
                                    const CompiledAgents& agents, const std::string& dest_dir,
                                    std::vector<std::string>* warnings) {
    // Without compiled agents the tool's own profiles tree is mapped instead, and no name check or
    // warning applies on this path.
    if (agents.empty())
        return data_map_tree_files(root, base::path_join(root, "profiles", tool, "agents"),
                                   dest_dir);
    InstallMappings out;
    const std::string lead = base::path_join_lead(dest_dir);
    // std::map iterates in ascending byte order of the names.
    for (const auto& [name, path] : agents) {
        // The name becomes a file name directly under dest_dir; one with a separator in it would
        // land in another directory.
        if (!base::is_plain_component(name)) {
            warn(warnings, "agent", name);
            continue;
        }
        out.add({path}, {lead, name, ".md"}, embedded_source_file(path));
    }
    return out;
}

Result<InstallMappings> catalog_skill_mappings(const std::string& root, const std::string& dest_dir,
                                               std::vector<std::string>* warnings) {
    // The layout reference points into what this handle holds, so the handle has to stay in scope
    // until the loop ends.
    const auto shared = catalog::shared_skills_layout(root);
    const auto& layout = *shared;
    if (!layout) return Result<InstallMappings>::failure(layout.message());
    InstallMappings out;
    const bool store = root == base::embedded_root;
    const std::string dest_lead = base::path_join_lead(dest_dir);
    std::string prefix, lead;
    // Each add_store_files call returns the value handed to the next one; skills skipped in
    // between leave it unchanged.
    size_t after = SIZE_MAX;  // the layout lists skills mostly in the store's order
    for (const auto& skill : *layout) {
        // Both parts are checked because both go into the source path. The destination uses the
        // skill name alone, so the domain does not appear there.
        if (!base::is_plain_component(skill.domain)) {
            warn(warnings, "skill domain", skill.domain);
            continue;
        }
        if (!base::is_plain_component(skill.name)) {
            warn(warnings, "skill", skill.name);
            continue;
        }
        if (!store) {
            add_data_tree_files(out, root,
                                base::path_join(root, "skills", skill.domain, skill.name),
                                base::path_join(dest_dir, skill.name));
            continue;
        }
        // The names are plain components: the paths are the parts laid end to end.
        prefix.assign("skills/").append(skill.domain).append("/").append(skill.name) += '/';
        // The closing slash on both strings marks a whole directory: without it, the prefix for
        // skill "foo" would also fit keys of "foobar".
        lead.assign(dest_lead).append(skill.name) += '/';
        after = add_store_files(out, prefix, lead, after);
    }
    return out;
}

// The list is built on the first call and then shared, so the returned reference stays valid for
// later callers.
const std::vector<ToolProbe>& tool_probes() {
    static const std::vector<ToolProbe> probes = [] {
        std::vector<ToolProbe> out;
        for (const auto& tool : agent_tools::agent_tool_table) {
            const auto dirs = agent_tools::entries_of(tool.detect_dirs);
            // A tool without detection directories gets no probe, as tool_dir_present could not
            // find it anyway.
            if (dirs.empty()) continue;
            // The probe keeps bare pointers to the table's text, which must therefore end in a NUL
            // and outlive the probes.
            ToolProbe probe{tool.id.data(), tool.program.data(), {}};
            for (auto dir : dirs) probe.dirs.push_back({std::string(dir)});
            out.push_back(std::move(probe));
        }
        return out;
    }();
    return probes;
}

// Parts are joined in order, so {"a", "b"} under "/h" tests "/h/a/b". The first hit ends the
// search, and a probe without directories gives false.
bool tool_dir_present(const ToolProbe& probe, const std::string& home,
                      bool (*exists)(const std::string&)) {
    for (const auto& parts : probe.dirs) {
        std::string path = home;
        for (const auto& part : parts) path = base::path_join(path, part);
        if (exists(path)) return true;
    }
    return false;
}

// The tool table must have a windsurf row, since the lookup result is dereferenced directly.
std::string windsurf_config_dir(const std::string& home) {
    return agent_tools::config_dir(*agent_tools::find_tool("windsurf"), home);
}

// The one failure passed on is that of the skill catalogue. A tool name that matches no branch
// gives an empty, successful result.
Result<InstallMappings> install_file_mappings(const std::string& tool, const std::string& root,
                                              const std::string& home,
                                              std::vector<std::string>* warnings) {
    using R = Result<InstallMappings>;
    InstallMappings out;
    auto below = [](std::string path, const std::vector<std::string>& rest) {
        for (const auto& part : rest) path = base::path_join(path, part);
        return path;
    };
    auto profile = [&](const std::vector<std::string>& rest) {
        return below(base::path_join(root, "profiles"), rest);
    };
    auto home_path = [&](const std::vector<std::string>& rest) { return below(home, rest); };
    // The directory the tool keeps its files in, from the tool table.
    const auto* row = agent_tools::find_tool(tool);
    const std::string dir = row ? agent_tools::config_dir(*row, home) : home;

    if (tool == "claude-code" || tool == "opencode") {
        bool claude = tool == "claude-code";
        std::string main_file =
            claude ? profile({"claude-code", "CLAUDE.md"}) : profile({"opencode", "opencode.json"});
        const std::string& base_dir = dir;
        // A missing main file is left out without an error; agents and skills are still mapped.
        if (data_is_file(root, main_file))
            out.add({main_file},
                    {base::path_join(base_dir, claude ? "CLAUDE.md" : "opencode.json")},
                    embedded_source_file(main_file));
        out.append(agent_dest_mappings(tool, root, compiled_agent_files(root),
                                       base::path_join(base_dir, "agents"), warnings));
        auto skills = catalog_skill_mappings(root, base::path_join(base_dir, "skills"), warnings);
        // Returning here drops the main file and agents already gathered, so the caller never gets
        // a partial list.
        if (!skills) return R::failure(skills.message());
        out.append(std::move(*skills));
    } else if (tool == "cursor") {
        out =
            data_map_tree_files(root, profile({"cursor", "rules"}), base::path_join(dir, "rules"));
    } else if (tool == "windsurf") {
        out = data_map_tree_files(root, profile({"windsurf", "rules"}),
                                  base::path_join(dir, "rules"));
        out.append(data_map_tree_files(root, profile({"windsurf", "memories"}),
                                       base::path_join(dir, "memories")));
    } else if (tool == "pi") {
        std::string dest = base::path_join(dir, "agent", "skills");
        // A skills tree in the profile takes precedence; otherwise the agents are written into the
        // skills directory as name.md files.
        if (data_is_dir(root, profile({"pi", "skills"})))
            out = data_map_tree_files(root, profile({"pi", "skills"}), dest);
        else
            out = agent_dest_mappings("pi", root, compiled_agent_files(root), dest, warnings);
    } else if (tool == "muse-code") {
        std::string source = muse_skills_source(root);
        if (!source.empty()) {
            out = data_map_tree_files(root, source, base::path_join(dir, "skills"));
            // The same source is mapped a second time, into the .agents/skills directory under the
            // home.
            out.append(data_map_tree_files(root, source, home_path({".agents", "skills"})));
        } else {
            out = data_map_tree_files(root, profile({"muse-code"}), dir);
        }
    }
    return out;
}

}  // namespace quillmesh::core::install
