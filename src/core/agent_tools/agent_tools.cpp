/*
 * Answers lookups and builds name lists from the constant agent_tool_table, so a tool is added or
 * changed in its row and not here. Lookups return a pointer into the table, which lives as long as
 * the program. The list functions select rows by a flag, keeping table order, or by a position
 * column, which sorts them. Each public list is a function-local static, built on the first call
 * under the language's thread-safe initialisation and returned by reference afterwards. Only
 * config_dir looks at the file system, so its answer can change between calls.
 */
#include "core/agent_tools/agent_tools.h"

#include <algorithm>

#include "core/base/fs_service.h"
#include "core/base/paths.h"

namespace quillmesh::core::agent_tools {

namespace {

template <class Keep>
std::vector<std::string_view> ids_where(Keep keep) {
    std::vector<std::string_view> out;
    for (const auto& t : agent_tool_table)
        if (keep(t)) out.push_back(t.id);
    return out;
}

// The rows with a non-zero position, in the order of that position.
template <class Order>
std::vector<const AgentTool*> rows_by(Order order) {
    std::vector<const AgentTool*> out;
    for (const auto& t : agent_tool_table)
        if (order(t) > 0) out.push_back(&t);
    // The sort is not stable, so two rows that share a position would come out in unspecified
    // order; keep the positions of one column distinct. Gaps do no harm here.
    std::sort(out.begin(), out.end(),
              [&](const AgentTool* a, const AgentTool* b) { return order(*a) < order(*b); });
    return out;
}

template <class Field>
const AgentTool* find_by(Field field, std::string_view value) {
    // Unused columns are empty, so an empty value would match the first row without one:
    // find_runner("") would return "copilot", which has no runner.
    if (value.empty()) return nullptr;
    for (const auto& t : agent_tool_table)
        if (field(t) == value) return &t;
    return nullptr;
}

}  // namespace

const AgentTool* find_tool(std::string_view id) {
    return find_by([](const AgentTool& t) { return t.id; }, id);
}

const AgentTool* find_runner(std::string_view runner) {
    return find_by([](const AgentTool& t) { return t.runner; }, runner);
}

const AgentTool* find_insights_tool(std::string_view name) {
    return find_by([](const AgentTool& t) { return t.insights_name; }, name);
}

// For windsurf the candidates are ".codeium/windsurf" and ".windsurf": if only the second exists
// it is returned, and if neither does, the first is.
std::string config_dir(const AgentTool& tool, const std::string& home) {
    const auto dirs = entries_of(tool.config_dirs);
    if (dirs.empty()) return home;
    // A single candidate is returned without a look at the disk, as the answer would be the same
    // either way.
    if (dirs.size() == 1) return base::path_join(home, dirs.front());
    for (auto d : dirs) {
        std::string path = base::path_join(home, d);
        if (base::is_directory(path)) return path;
    }
    return base::path_join(home, dirs.front());
}

const std::vector<std::string_view>& install_valid_tools() {
    static const std::vector<std::string_view> names = [] {
        // auto drops the reference, so this is a copy and the aliases never enter the list that
        // installable_ids keeps.
        auto out = installable_ids();
        for (const auto& t : agent_tool_table)
            if (t.installable && !t.install_alias.empty()) out.push_back(t.install_alias);
        return out;
    }();
    return names;
}

const std::vector<std::string_view>& installable_ids() {
    static const auto ids = ids_where([](const AgentTool& t) { return t.installable; });
    return ids;
}

std::string joined(const std::vector<std::string_view>& names, std::string_view separator) {
    std::string out;
    for (auto id : names) {
        // Tests the text so far, not the index, so empty names at the front add no separator.
        if (!out.empty()) out += separator;
        out += id;
    }
    return out;
}

const std::vector<std::string_view>& coding_agent_ids() {
    static const auto ids = ids_where([](const AgentTool& t) { return t.coding_agent; });
    return ids;
}

const std::vector<std::string_view>& version_probe_tools() {
    static const std::vector<std::string_view> programs = [] {
        std::vector<std::string_view> out;
        // Collects programs, not ids: "claude" for the row "claude-code".
        for (const auto& t : agent_tool_table)
            if (t.version_probed) out.push_back(t.program);
        return out;
    }();
    return programs;
}

const std::vector<std::string_view>& skills_sync_tools() {
    static const auto ids = ids_where([](const AgentTool& t) { return t.skills_sync; });
    return ids;
}

const std::vector<const AgentTool*>& swarm_runners() {
    static const auto rows = rows_by([](const AgentTool& t) { return t.swarm_order; });
    return rows;
}

const std::vector<std::string_view>& loop_llm_runners() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto* t : rows_by([](const AgentTool& t) { return t.loop_order; }))
            out.push_back(t->runner);
        return out;
    }();
    return names;
}

const std::vector<std::string_view>& known_insights_tools() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const auto* t : rows_by([](const AgentTool& t) { return t.insights_order; }))
            out.push_back(t->insights_name);
        // Position 5 becomes index 4, which puts "all" after opencode, cursor, claude and
        // windsurf. This holds while positions 1 to 4 are all taken; the minimum keeps the
        // insertion inside a shorter list.
        const auto at = std::min<std::size_t>(out.size(), insights_all_order - 1);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), "all");
        return out;
    }();
    return names;
}

}  // namespace quillmesh::core::agent_tools
