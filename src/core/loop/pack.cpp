/*
 * Finds a pack file, cuts out the part that concerns one loop and applies its settings over the
 * loop's own. Text flows from read_pack_text to parse_pack_overrides, which hands the chosen part
 * to the loop meta scanner. The result is then either merged into a LoopMeta in memory or patched
 * line by line into the text of a loop.yaml. Both ways use the same small predicates to decide
 * whether a scalar setting counts as given. No state is kept between calls.
 */
#include "core/loop/pack.h"

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::loop {

namespace {

constexpr std::uint64_t kMaxPackBytes = 1 << 20;

// Collects the lines under "loop_overrides:" with one level of indentation removed, so they scan
// like a top-level loop file. With "  goal: tidy" followed by "loops:", the result holds "goal:
// tidy" and stops at the unindented key.
std::string overrides_section(std::string_view after) {
    std::vector<std::string> taken;
    for (const auto& line : split_loop_lines(after)) {
        const std::string t = base::trim(line);
        if (t.empty()) {
            taken.push_back(line);
        } else if (line.starts_with("  ")) {
            taken.push_back(line.substr(2));
        } else if (line.starts_with("\t")) {
            // One tab counts as one level, like two spaces.
            taken.push_back(line.substr(1));
        } else if (t.starts_with("#") || line.starts_with(" ")) {
            // Tested before the colon check, so an unindented comment such as "# note: x" does not
            // end the section.
            taken.push_back(line);
        } else if (line.find(':') != std::string::npos) {
            break;
        } else {
            // An unindented line without a colon, such as a "- item" of a list, still belongs to
            // the section.
            taken.push_back(line);
        }
    }
    return base::join_strings(taken, "\n");
}

// The entry of the loop in a pack's loops map, or none when no line opens one.
std::optional<std::string> loop_entry(std::string_view pack_text, const std::string& loop_name) {
    const auto lines = split_loop_lines(pack_text);
    // The colon is part of the match, so looking for "night" does not stop at "nightly:".
    const std::string header = loop_name + ":";
    std::size_t i = 0;
    while (i < lines.size() && !base::trim(lines[i]).starts_with(header)) ++i;
    if (i == lines.size()) return std::nullopt;
    // For "  nightly:" this is 10 - 8 = 2. The entry's settings are then expected two columns
    // deeper, and "    goal: tidy" is cut at column 4 to "goal: tidy".
    const std::size_t header_indent = lines[i].size() - base::trim(lines[i]).size();
    std::vector<std::string> taken;
    for (++i; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string t = base::trim(line);
        if (t.empty()) {
            // Blank lines are kept as empty ones, so they neither end the entry nor join the lines
            // around them.
            taken.emplace_back();
        } else if (static_cast<std::size_t>(block_scalar_indent(line)) <= header_indent &&
                   t.find(':') != std::string::npos) {
            // A key no deeper than the header opens the next entry or leaves the map, so its
            // settings are not taken for this loop.
            break;
        } else if (line.size() > header_indent + 2) {
            taken.push_back(line.substr(header_indent + 2));
        } else {
            // A line too short to be cut at that column is kept trimmed; substr would throw for a
            // start past the line's end.
            taken.push_back(t);
        }
    }
    return base::join_strings(taken, "\n");
}

// A top-level "loops:" key: the pack holds settings per loop.
bool has_loops_map(std::string_view pack_text) {
    // Only a line starting in column 0 counts; an indented "loops:" is a key of something else.
    for (const auto& line : split_loop_lines(pack_text))
        if (line.starts_with("loops:")) return true;
    return false;
}

bool applies_tier(const ScannedLoopMeta& o) {
    return o.seen.tier && !o.meta.tier.empty();
}
bool applies_cadence(const ScannedLoopMeta& o) {
    // A cadence of "?" counts as not given and leaves the loop's own in place.
    return o.seen.cadence && !o.meta.cadence.empty() && o.meta.cadence != "?";
}
bool applies_text(bool seen, const std::string& value) {
    return seen && !value.empty();
}
bool applies_number(bool seen, std::int32_t value) {
    // Zero and negative numbers are ignored, so a pack cannot set a limit to 0.
    return seen && value > 0;
}

}  // namespace

std::string find_pack_file(const std::string& option, const std::string& workspace, PackUse use) {
    if (option.empty()) return "";
    const std::string packs = base::path_join(workspace, "packs");
    // The first regular file wins, and the option as typed comes first. For "fast" the order is
    // fast, then in the workspace fast, packs/fast and packs/fast.yaml.
    std::vector<std::string> candidates = {option, base::path_join(workspace, option),
                                           base::path_join(packs, option),
                                           base::path_join(packs, option + ".yaml")};
    // Added last, so for a run it matters only when none of the places above has the file.
    if (use == PackUse::run) candidates.push_back(option + ".yaml");
    for (const auto& c : candidates)
        if (base::is_regular_file(c)) return c;
    return "";
}

// Returns "" alike for no option, no file found and a failed read; a caller cannot tell these
// apart from the result.
std::string read_pack_text(const std::string& option, const std::string& workspace, PackUse use) {
    const std::string path = find_pack_file(option, workspace, use);
    if (path.empty()) return "";
    auto r = base::read_regular_file(path, kMaxPackBytes);
    return r ? *r.text : "";
}

// True when the pack has a top-level loops map without an entry for this loop. A "loop_overrides:"
// section is not tied to a loop's name, so a pack holding one skips no loop.
bool pack_skips_loop(std::string_view pack_text, const std::string& loop_name) {
    return pack_text.find("loop_overrides:") == std::string_view::npos &&
           has_loops_map(pack_text) && !loop_entry(pack_text, loop_name);
}

// Picks the text to scan by precedence: a "loop_overrides:" section first, then this loop's entry
// under "loops:", and for a pack with neither key the whole text.
ScannedLoopMeta parse_pack_overrides(std::string_view pack_text, const std::string& loop_name) {
    std::string text(pack_text);
    if (const auto at = pack_text.find("loop_overrides:"); at != std::string_view::npos) {
        text = overrides_section(pack_text.substr(at + std::string_view("loop_overrides:").size()));
    } else if (pack_text.find("loops:") != std::string_view::npos) {
        // Another loop's entry must never lend this one its rights.
        if (pack_skips_loop(pack_text, loop_name)) text.clear();
        if (auto entry = loop_entry(pack_text, loop_name)) text = *entry;
    }
    return scan_loop_meta_text(text, loop_name);
}

// Overwrites only what the pack really gives; the rest of meta stays as it was.
void merge_pack_overrides(LoopMeta& meta, const ScannedLoopMeta& o) {
    const auto& v = o.meta;
    if (applies_tier(o)) meta.tier = v.tier;
    if (applies_cadence(o)) meta.cadence = v.cadence;
    if (applies_number(o.seen.max_tokens, v.budget.max_tokens))
        meta.budget.max_tokens = v.budget.max_tokens;
    if (applies_number(o.seen.max_runs_per_day, v.budget.max_runs_per_day))
        meta.budget.max_runs_per_day = v.budget.max_runs_per_day;
    if (applies_number(o.seen.max_wall_seconds, v.budget.max_wall_seconds))
        meta.budget.max_wall_seconds = v.budget.max_wall_seconds;
    if (applies_text(o.seen.goal, v.goal)) meta.goal = v.goal;
    if (applies_text(o.seen.request, v.request)) meta.request = v.request;
    if (applies_text(o.seen.verifier, v.verifier)) meta.verifier = v.verifier;
    // A list replaces the loop's list as a whole and is not added to it; an empty one changes
    // nothing.
    if (!v.allowlist.empty()) meta.allowlist = v.allowlist;
    if (!v.deny.empty()) meta.deny = v.deny;
}

bool pack_overrides_patch(const ScannedLoopMeta& o) {
    return applies_tier(o) || applies_number(o.seen.max_tokens, o.meta.budget.max_tokens) ||
           applies_cadence(o) || !o.meta.allowlist.empty() ||
           applies_text(o.seen.verifier, o.meta.verifier);
}

// Rewrites matching lines where they stand and copies other lines through, so comments and
// unrelated keys of the template survive.
std::string patch_loop_yaml_with_overrides(std::string_view text, const ScannedLoopMeta& o) {
    const auto& v = o.meta;
    const bool tier = applies_tier(o);
    const bool cadence = applies_cadence(o);
    const bool verifier = applies_text(o.seen.verifier, v.verifier);
    const bool tokens = applies_number(o.seen.max_tokens, v.budget.max_tokens);
    const bool runs = applies_number(o.seen.max_runs_per_day, v.budget.max_runs_per_day);
    const bool wall = applies_number(o.seen.max_wall_seconds, v.budget.max_wall_seconds);
    // These record which keys were replaced in place, so that none of them is also appended at the
    // end.
    bool tier_written = false, cadence_written = false, verifier_written = false,
         tokens_written = false;
    std::vector<std::string> out;
    // Any leading space becomes exactly two, which keeps a nested key nested: "    max_tokens:
    // 500" with the value 900 becomes "  max_tokens: 900", while an unindented line stays
    // unindented.
    auto number_line = [](const std::string& line, const char* key, std::int32_t value) {
        return std::string(line.starts_with(" ") ? "  " : "") + key + ": " + std::to_string(value);
    };
    for (const auto& line : split_loop_lines(text)) {
        const std::string t = base::trim(line);
        if (t.empty()) {
            out.push_back(line);
        } else if (tier && t.starts_with("tier:")) {
            out.push_back("tier: " + v.tier);
            tier_written = true;
        } else if (cadence && t.starts_with("cadence:")) {
            out.push_back("cadence: " + v.cadence);
            cadence_written = true;
        } else if (tokens && t.starts_with("max_tokens:")) {
            out.push_back(number_line(line, "max_tokens", v.budget.max_tokens));
            tokens_written = true;
        } else if (runs && t.starts_with("max_runs_per_day:")) {
            out.push_back(number_line(line, "max_runs_per_day", v.budget.max_runs_per_day));
        } else if (wall && t.starts_with("max_wall_seconds:")) {
            out.push_back(number_line(line, "max_wall_seconds", v.budget.max_wall_seconds));
        } else if (!v.allowlist.empty() && t.starts_with("allowlist:")) {
            out.push_back("allowlist: [" + base::join_strings(v.allowlist, ", ") + "]");
        } else if (!v.deny.empty() && t.starts_with("deny:")) {
            out.push_back("deny: [" + base::join_strings(v.deny, ", ") + "]");
        } else if (verifier && t.starts_with("verifier:")) {
            out.push_back("verifier: " + v.verifier);
            verifier_written = true;
        } else if (t.starts_with("- ") && !out.empty() &&
                   (out.back().find("allowlist: [") != std::string::npos ||
                    out.back().find("deny: [") != std::string::npos)) {
            // An item of the list just replaced by its inline form.
        } else {
            out.push_back(line);
        }
    }
    // Keys that had no line in the template are added after its last line, unindented so that they
    // are top-level.
    if (tier && !tier_written) out.push_back("tier: " + v.tier);
    if (cadence && !cadence_written) out.push_back("cadence: " + v.cadence);
    if (verifier && !verifier_written) out.push_back("verifier: " + v.verifier);
    if (tokens && !tokens_written) {
        out.push_back("budget:");
        out.push_back("  max_tokens: " + std::to_string(v.budget.max_tokens));
        if (runs) out.push_back("  max_runs_per_day: " + std::to_string(v.budget.max_runs_per_day));
        if (wall) out.push_back("  max_wall_seconds: " + std::to_string(v.budget.max_wall_seconds));
    }
    return base::join_strings(out, "\n") + "\n";
}

}  // namespace quillmesh::core::loop
