/*
 * Compares freshly generated skill and agent files with the committed plugin tree and returns one
 * text line for each difference. skill_agent_pairs maps generated files to the committed paths
 * they should match, and detect_plugin_drift checks each pair by presence and then by digest. The
 * pairs start from the generated side, so a file found only in the committed tree yields no line.
 */
#include "core/build/drift.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/build/fs_ops.h"

namespace quillmesh::core::build {

std::vector<std::pair<std::string, std::string>> skill_agent_pairs(const std::string& generated_dir,
                                                                   const std::string& committed_dir,
                                                                   const std::string& file_name) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!is_dir(generated_dir)) return pairs;
    auto names = list_entries(generated_dir);
    if (!names) return pairs;
    for (const auto& name : *names) {
        std::string generated = join_path(join_path(generated_dir, name), file_name);
        // An entry without file_name directly inside it, such as a stray file, is passed over; the
        // committed path is not checked here, so the caller can report it missing.
        if (!path_exists(generated) || is_dir(generated)) continue;
        pairs.emplace_back(generated, join_path(join_path(committed_dir, name), file_name));
    }
    return pairs;
}

std::vector<std::string> detect_plugin_drift(const std::string& work_root,
                                             const std::string& plugins_root,
                                             const std::string& product,
                                             const std::string& target) {
    std::vector<std::string> lines;
    const std::string committed = join_path(plugins_root, product);
    // A product without a committed directory has nothing to drift from and gives an empty list.
    if (!is_dir(committed)) return lines;
    if (target != "cursor" && target != "claude-code") return lines;
    const std::string generated = join_path(work_root, product);

    auto pairs = skill_agent_pairs(join_path(generated, "skills"), join_path(committed, "skills"),
                                   "SKILL.md");
    auto agents = skill_agent_pairs(join_path(generated, "agents"), join_path(committed, "agents"),
                                    "AGENT.md");
    pairs.insert(pairs.end(), agents.begin(), agents.end());

    for (const auto& [gen, com] : pairs) {
        if (!path_exists(com) || is_dir(com)) {
            // For product "acme", target "cursor" and a generated ".../skills/foo/SKILL.md" the
            // line reads "acme/cursor: missing in plugins: foo/SKILL.md".
            lines.push_back(product + "/" + target + ": missing in plugins: " +
                            last_component(base::parent_path(gen)) + "/" + last_component(gen));
            continue;
        }
        if (file_digest(com) == file_digest(gen)) continue;
        // The path is shown relative to plugins_root, as in "acme/skills/foo/SKILL.md", or in full
        // when no relative form exists.
        std::string shown = base::relative_to(com, plugins_root).value_or(com);
        std::replace(shown.begin(), shown.end(), '\\', '/');
        lines.push_back("content digest mismatch: " + shown);
    }
    return lines;
}

}  // namespace quillmesh::core::build
