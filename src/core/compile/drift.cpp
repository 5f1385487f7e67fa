/*
 * Compares the skill and agent documents of a compile, held in an OutputTree, with the copies on
 * disk under the plugins root. skill_agent_pairs turns one generated folder into pairs of paths,
 * and detect_plugin_drift joins the pairs for skills and agents and turns each missing or
 * differing copy into a line. The walk starts from the generated side, so a committed document
 * without a generated counterpart gives no line.
 */
#include "core/compile/drift.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/bundle/bundle.h"

namespace quillmesh::core::compile {

std::vector<std::pair<std::string, std::string>> skill_agent_pairs(const bundle::OutputTree& work,
                                                                   const std::string& generated_dir,
                                                                   const std::string& committed_dir,
                                                                   const std::string& file_name) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // A product without this folder gives no pairs, so a compile that has skills but no agents is
    // still compared.
    if (!work.is_directory(generated_dir)) return pairs;
    for (const auto& name : work.list(generated_dir)) {
        std::string generated = base::path_join(base::path_join(generated_dir, name), file_name);
        if (!work.is_file(generated)) continue;
        pairs.emplace_back(generated,
                           base::path_join(base::path_join(committed_dir, name), file_name));
    }
    return pairs;
}

std::vector<std::string> detect_plugin_drift(bundle::OutputTree& work,
                                             const std::string& plugins_root,
                                             const std::string& product,
                                             const std::string& target) {
    std::vector<std::string> lines;
    const std::string committed = base::path_join(plugins_root, product);
    // Without a committed folder for the product there is nothing to compare, so the result is
    // empty rather than one "missing" line per document.
    if (!base::is_directory(committed)) return lines;
    if (target != "cursor" && target != "claude-code") return lines;
    const std::string generated = base::path_join(work.root(), product);

    auto pairs = skill_agent_pairs(work, base::path_join(generated, "skills"),
                                   base::path_join(committed, "skills"), "SKILL.md");
    auto agents = skill_agent_pairs(work, base::path_join(generated, "agents"),
                                    base::path_join(committed, "agents"), "AGENT.md");
    // Skills stay ahead of agents, and the lines come out in that order.
    pairs.insert(pairs.end(), agents.begin(), agents.end());

    for (const auto& [gen, com] : pairs) {
        // A directory standing where the document should be counts as missing, so matches_file is
        // reached only for a path that exists and is no directory.
        if (!base::path_exists(com) || base::is_directory(com)) {
            lines.push_back(product + "/" + target + ": missing in plugins: " +
                            base::base_name(base::parent_path(gen), "/\\") + "/" +
                            base::base_name(gen, "/\\"));
            continue;
        }
        if (work.matches_file(gen, com)) continue;
        std::string shown = base::relative_to(com, plugins_root).value_or(com);
        std::replace(shown.begin(), shown.end(), '\\', '/');
        lines.push_back("content digest mismatch: " + shown);
    }
    return lines;
}

}  // namespace quillmesh::core::compile
