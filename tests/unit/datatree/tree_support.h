// Small readers over the repository's data tree, shared by the data-tree tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace quillmesh::datatree_test {

namespace fs = std::filesystem;

// QUILLMESH_SOURCE_DIR is not defined in this header, so code that includes it must be built with
// that name set. at() and the two directory readers hang their paths off this one value.
inline std::string root() {
    return QUILLMESH_SOURCE_DIR;
}
// Plain concatenation, unlike the path operator "/": a `rel` that starts with a slash still lands
// below the root, with a doubled separator, instead of replacing it.
inline std::string at(const std::string& rel) {
    return root() + "/" + rel;
}
inline std::string read_file_text(const std::string& path) {
    return quillmesh::testing::read_file(path);
}

// The static vector is built on the first call and lives until the program ends, so callers may
// keep the reference. Names stay in sorted order, the order in which subdirs() returns its
// results.
inline const std::vector<std::string>& data_dirs() {
    static const std::vector<std::string> dirs{
        "agents", "capabilities", "catalogs", "distributions", "loops",
        "mcp",    "packs",        "plugins",  "profiles",      "skills"};
    return dirs;
}

// Regular files below `rel`, as paths relative to the repository root, sorted.
inline std::vector<std::string> files_under(const std::string& rel) {
    std::vector<std::string> out;
    // The iterator below would throw on a missing directory. Returning early makes a missing
    // directory and an empty one look the same to the caller.
    if (!fs::is_directory(at(rel))) return out;
    for (const auto& e : fs::recursive_directory_iterator(at(rel))) {
        // generic_string() gives forward slashes on every platform. A link to a file counts as a
        // regular file, and because fs::relative resolves links it is listed under its target's
        // path.
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root()).generic_string());
    }
    // Directory iteration has no defined order, so without the sort comparisons would depend on
    // the file system.
    std::sort(out.begin(), out.end());
    return out;
}

// Returns bare names of the immediate children, not paths from the root as files_under() does.
// Missing directories again give an empty list.
inline std::vector<std::string> subdirs(const std::string& rel) {
    std::vector<std::string> out;
    if (!fs::is_directory(at(rel))) return out;
    for (const auto& e : fs::directory_iterator(at(rel)))
        if (e.is_directory()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    // An all-blank string must leave here, since substr() throws when it is given npos as its
    // start.
    if (b == std::string::npos) return "";
    // A non-blank character is known to exist, so the second search cannot fail. For "  ab " the
    // start is 2, the last index 3 and the length 3 - 2 + 1 = 2.
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The strict comparison keeps a final newline from adding an empty line: "a\n\nb\n" gives "a",
    // "" and "b", and empty text gives nothing. A carriage return stays on its line, so callers
    // trim.
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

inline std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Empty parts are dropped, so "a, b,,c" gives a, b and c, and a trailing comma adds nothing.
    // Quotes have no meaning here: a comma inside them still splits.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        auto part = trim(text.substr(start, comma - start));
        if (!part.empty()) out.push_back(part);
        start = comma + 1;
    }
    return out;
}

// Leading "---" block as flat key/value pairs, last key wins; empty when absent.
inline std::map<std::string, std::string> front_matter(const std::string& text,
                                                       size_t* end = nullptr) {
    std::map<std::string, std::string> out;
    // rfind with position 0 tests the prefix only, so a "---" further down the text does not open
    // a block.
    if (text.rfind("---", 0) != 0) return out;
    // Starting at 3 lets the newline that ends the opening marker also begin the closing one, so
    // "---\n---" is an empty block and not an unclosed one.
    auto close = text.find("\n---", 3);
    if (close == std::string::npos) return out;
    // Written only when a complete block was found, and then it is the offset of the newline
    // before the closing marker. Callers must set their variable beforehand to recognise the other
    // case.
    if (end) *end = close;
    for (const auto& line : lines_of(text.substr(3, close - 3))) {
        auto t = trim(line);
        auto colon = t.find(':');
        // The empty test has to come before t[0]. Lines without a colon, such as "- item", are
        // passed over, so list items do not become keys.
        if (t.empty() || t[0] == '#' || colon == std::string::npos) continue;
        // The split is at the first colon, so "a: b:c" gives key a and value "b:c". Trimming also
        // removes indentation, which puts nested keys on the same level as the others.
        out[trim(t.substr(0, colon))] = trim(t.substr(colon + 1));
    }
    return out;
}

// Keys of the leading "---" block that appear more than once. Readers disagree on which
// one counts (some take the first, some the last), so shipped files hold each key once.
inline std::vector<std::string> repeated_front_matter_keys(const std::string& text) {
    std::vector<std::string> out;
    if (text.rfind("---", 0) != 0) return out;
    std::map<std::string, int> seen;
    for (const auto& line : lines_of(text.substr(3, text.find("\n---", 3) - 3))) {
        auto t = trim(line);
        auto colon = t.find(':');
        if (t.empty() || t[0] == '#' || colon == std::string::npos) continue;
        // Comparing with exactly 2 reports a key once, at its second appearance, however many more
        // follow.
        if (++seen[trim(t.substr(0, colon))] == 2) out.push_back(trim(t.substr(0, colon)));
    }
    return out;
}

// First line whose trimmed text starts with `key:`; its trimmed rest.
inline std::string first_value(const std::string& text, const std::string& key) {
    for (const auto& line : lines_of(text)) {
        auto t = trim(line);
        // The colon is part of the prefix, so "name" does not match a "names:" line. The whole
        // text is searched, not only a front matter block.
        if (t.rfind(key + ":", 0) == 0) return trim(t.substr(key.size() + 1));
    }
    // The same result as for a key that is present with no value; callers cannot tell the two
    // apart.
    return "";
}

// Items of a "key:" followed by "- item" lines (or an inline [a, b] list).
inline std::vector<std::string> list_value(const std::string& text, const std::string& key) {
    std::vector<std::string> out;
    // False while the key is being looked for, true once the lines below it are being collected.
    bool in = false;
    for (const auto& line : lines_of(text)) {
        auto t = trim(line);
        if (!in) {
            if (t.rfind(key + ":", 0) != 0) continue;
            auto rest = trim(t.substr(key.size() + 1));
            if (!rest.empty() && rest[0] == '[') {
                // For "[a, b]" the closing bracket is at 5, so substr(1, 4) hands "a, b" to
                // split_list().
                for (auto& item : split_list(rest.substr(1, rest.rfind(']') - 1)))
                    out.push_back(item);
                return out;
            }
            in = true;
            continue;
        }
        if (t.rfind("- ", 0) == 0) {
            out.push_back(trim(t.substr(2)));
        } else {
            // The first line that is not an item ends the list, a blank line included, so a later
            // key of the same name is not read.
            break;
        }
    }
    return out;
}

// Written out by hand and not read from the tree, so a test can compare it with the disk and
// notice an agent that was added or lost. Keep it sorted, as subdirs() output is.
inline const std::vector<std::string>& agent_ids() {
    static const std::vector<std::string> ids{"agentic-security-reviewer",
                                              "architect",
                                              "assistant",
                                              "build-error-resolver",
                                              "client-workflow-bootstrap",
                                              "code-reviewer",
                                              "data-engineer",
                                              "designer",
                                              "e2e-runner",
                                              "implementer",
                                              "planner",
                                              "platform-engineer",
                                              "qa-engineer",
                                              "researcher",
                                              "reviewer",
                                              "security-engineer",
                                              "security-reviewer",
                                              "tdd-guide"};
    return ids;
}

// Hand-kept and sorted, like agent_ids(): a changed loop needs a change here too wherever a test
// compares the two.
inline const std::vector<std::string>& loop_names() {
    static const std::vector<std::string> names{
        "changelog-drafter",  "ci-sweeper",         "daily-triage",   "dep-sweeper",
        "issue-triage",       "oss-daily-briefing", "oss-pr-monitor", "oss-triage",
        "post-merge-cleanup", "pr-babysitter"};
    return names;
}

inline const std::vector<std::string>& mcp_providers() {
    static const std::vector<std::string> ids{"chrome-devtools", "clickup", "figma", "github",
                                              "linear",          "notion",  "slack"};
    return ids;
}

inline const std::vector<std::string>& pack_names() {
    static const std::vector<std::string> names{
        "agentic-security",   "architecture",         "code-quality",   "delivery-discipline",
        "design-engineering", "engineering-workflow", "oss-maintenance"};
    return names;
}

// The 105 skills as <domain>/<name>; products and packs may reference only these.
const std::vector<std::string>& skill_ids();

}  // namespace quillmesh::datatree_test
