// Generated help and manual pages of a command node.
#include <algorithm>
#include <cctype>

#include "platform/cli/command.h"

namespace quillmesh::platform::cli {

namespace {

struct Row {
    std::string label;
    std::string text;
};

// Four spaces stand in for a missing "-x, " so that long names line up. In POSIX mode an Int flag
// "count" abbreviated "n" gives "-n, --count <int>".
std::string flag_label(const Flag& f, bool posix) {
    std::string lead = posix ? "--" : "-";
    std::string label = f.abbrev.empty() ? "    " : "-" + f.abbrev + ", ";
    label += lead + f.name;
    switch (f.kind) {
        case FlagKind::Bool:
            break;
        case FlagKind::Int:
            label += " <int>";
            break;
        case FlagKind::Float:
            label += " <float>";
            break;
        case FlagKind::String:
            label += " <string>";
            break;
        case FlagKind::IntList:
            label += " <int>...";
            break;
        case FlagKind::FloatList:
            label += " <float>...";
            break;
        case FlagKind::StringList:
            label += " <string>...";
            break;
    }
    return label;
}

size_t label_width(const std::vector<Row>& rows) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.label.size());
    return width;
}

// `width` aligns the texts of several sections in one column.
void append_section(std::string& out, const std::string& title, const std::vector<Row>& rows,
                    size_t width) {
    // An empty section prints nothing, so callers pass their lists without checking them and no
    // bare heading appears.
    if (rows.empty()) return;
    out += "\n" + title + ":\n";
    for (const auto& r : rows) {
        std::string line = "  " + r.label;
        // Texts start three columns after the longest label: with width 10, a label of 6 gets 7
        // spaces. width must be at least the length of every label here, or the unsigned
        // subtraction wraps around.
        if (!r.text.empty()) line += std::string(width - r.label.size() + 3, ' ') + r.text;
        out += line + "\n";
    }
}

// parse_level copies global flags into the child, where they look like its own; this lookup by
// name lets collect_flags list them as inherited again.
bool ancestor_has_global(const Command& c, const std::string& name) {
    for (const Command* p = c.parent; p; p = p->parent)
        for (const auto& f : p->flags)
            if (f.global && f.name == name) return true;
    return false;
}

// Flags a command accepts: its own, then those inherited from its ancestors, then the
// parser's built-in ones (whether or not the parse has added them yet).
void collect_flags(const Command& c, std::vector<Row>& own, std::vector<Row>& inherited,
                   std::vector<Row>& builtin) {
    // Names go in from the command itself first and then upward, so of several flags with one name
    // only the nearest is shown.
    std::vector<std::string> seen;
    for (const auto& f : c.flags) {
        seen.push_back(f.name);
        if (f.builtin) continue;
        (ancestor_has_global(c, f.name) ? inherited : own)
            .push_back({flag_label(f, c.posix_mode), f.description});
    }
    // Finds the global flags that were not copied down, as on a command that "help <topic>"
    // reached without parsing it.
    for (const Command* p = c.parent; p; p = p->parent) {
        for (const auto& f : p->flags) {
            if (!f.global || std::count(seen.begin(), seen.end(), f.name)) continue;
            seen.push_back(f.name);
            inherited.push_back({flag_label(f, c.posix_mode), f.description});
        }
    }
    auto add_builtin = [&](const char* name, const char* abbrev, const char* desc) {
        Flag f;
        f.name = name;
        f.abbrev = abbrev;
        builtin.push_back({flag_label(f, c.posix_mode), desc});
    };
    bool has_help = false, has_man = false, has_version = false;
    for (const auto& f : c.flags) {
        // A command's own flag named like a built-in suppresses the generated row, just as
        // add_default_flags skips adding it.
        if (f.name == "help") has_help = true;
        if (f.name == "man") has_man = true;
        if (f.name == "version") has_version = true;
    }
    for (const auto& f : c.flags) {
        if (!f.builtin) continue;
        builtin.push_back({flag_label(f, c.posix_mode), f.description});
    }
    // A command that was parsed carries its built-ins as flags, and they are listed above. One
    // shown through "help <topic>" does not, so the rows below are made up for it; their
    // conditions and texts must stay in step with add_default_flags.
    if (!builtin.empty()) return;  // already added by a parse
    if (!c.disable_help && !has_help) add_builtin("help", "h", "Prints help information.");
    if (!c.disable_version && !c.version.empty() && !has_version)
        add_builtin("version", "v", "Prints version information.");
    if (!c.disable_man && !has_man) add_builtin("man", "", "Prints the auto-generated manpage.");
}

}  // namespace

std::string Command::help_message() const {
    std::string out = "Usage: " + full_name();
    std::vector<Row> own, inherited, builtin;
    collect_flags(*this, own, inherited, builtin);
    if (!own.empty() || !inherited.empty() || !builtin.empty()) out += " [flags]";
    if (!commands.empty()) out += " [commands]";
    if (!usage.empty()) out += " " + usage;
    out += "\n";
    if (!description.empty()) out += "\n" + description + "\n";
    if (!examples.empty()) {
        out += "\nExamples:\n";
        for (const auto& e : examples) out += "  " + e + "\n";
    }
    // Built-ins share the "Flags" heading with the command's own flags, after them, and one width
    // is used for both flag sections so their texts line up.
    own.insert(own.end(), builtin.begin(), builtin.end());
    size_t flag_width = std::max(label_width(own), label_width(inherited));
    append_section(out, "Flags", own, flag_width);
    append_section(out, "Global flags", inherited, flag_width);

    // Commands under their groups, groups in the order they first appear.
    std::vector<std::string> groups;
    for (const auto& c : commands)
        if (std::find(groups.begin(), groups.end(), c.group) == groups.end())
            groups.push_back(c.group);
    // Commands without a group come first, under "Commands", while the named groups keep their
    // order: "Data", "", "Tools" becomes "", "Data", "Tools".
    std::stable_partition(groups.begin(), groups.end(),
                          [](const std::string& g) { return g.empty(); });
    // All rows are gathered before any is printed, because the common column width is known only
    // after the last group. sections[k] belongs to groups[k], so the two lists must keep the same
    // order.
    std::vector<std::vector<Row>> sections;
    size_t command_width = 0;
    for (const auto& g : groups) {
        std::vector<Row> rows;
        for (const auto& c : commands) {
            if (c.group != g) continue;
            rows.push_back({c.alias.empty() ? c.name : c.name + ", " + c.alias, c.description});
        }
        command_width = std::max(command_width, label_width(rows));
        sections.push_back(std::move(rows));
    }
    for (size_t k = 0; k < groups.size(); ++k)
        append_section(out, groups[k].empty() ? "Commands" : groups[k], sections[k], command_width);
    if (!learn_more.empty()) out += "\n" + learn_more + "\n";
    return out;
}

namespace {

// Keeps text from being read as roff markup. A backslash starts an escape, and a "." or "'" at the
// start of a line starts a request, so the zero-width "\&" goes before it; "a.b" needs no such
// guard. "\-" prints a real minus sign, as option names need.
std::string roff_escape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '-')
            out += "\\-";
        else if ((c == '.' || c == '\'') && (i == 0 || s[i - 1] == '\n'))
            out += "\\&" + std::string(1, c);
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string Command::manpage() const {
    std::string title = full_name();
    std::string upper;
    // Spaces would split the title into several .TH arguments, so "app init" becomes "APP-INIT".
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char c : title)
        upper += c == ' ' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string out = ".TH " + upper + " 1\n.SH NAME\n" + roff_escape(title);
    if (!description.empty()) out += " \\- " + roff_escape(description);
    out += "\n.SH SYNOPSIS\n.B " + roff_escape(title) + "\n";
    if (!usage.empty()) out += roff_escape(usage) + "\n";
    const std::string& desc = man_description.empty() ? description : man_description;
    if (!desc.empty()) out += ".SH DESCRIPTION\n" + roff_escape(desc) + "\n";
    std::vector<Row> own, inherited, builtin;
    collect_flags(*this, own, inherited, builtin);
    // The page has one options list: own flags, then inherited, then built-in. No width is
    // computed, since .TP does the layout.
    own.insert(own.end(), inherited.begin(), inherited.end());
    own.insert(own.end(), builtin.begin(), builtin.end());
    if (!own.empty()) {
        out += ".SH OPTIONS\n";
        for (const auto& r : own)
            out += ".TP\n\\fB" + roff_escape(r.label) + "\\fR\n" + roff_escape(r.text) + "\n";
    }
    if (!commands.empty()) {
        out += ".SH COMMANDS\n";
        for (const auto& c : commands)
            out += ".TP\n\\fB" + roff_escape(c.name) + "\\fR\n" + roff_escape(c.description) + "\n";
    }
    if (!examples.empty()) {
        out += ".SH EXAMPLES\n";
        // .br ends the output line, so examples are not filled into one paragraph.
        for (const auto& e : examples) out += roff_escape(e) + "\n.br\n";
    }
    if (!learn_more.empty()) out += ".SH SEE ALSO\n" + roff_escape(learn_more) + "\n";
    return out;
}

}  // namespace quillmesh::platform::cli
