#include "cli/options/build_options.h"

#include "cli/options/grammar.h"

namespace quillmesh::cli::options {

namespace {

// These readers cannot fail, so a value flag in last position is simply left alone.
Grammar lenient_grammar() {
    Grammar g;
    g.missing_value_fails = false;
    return g;
}

char32_t lower_code_point(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string simple_lower(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Only two-byte sequences hold letters this mapping changes; everything else is copied.
        if (b >= 0xC2 && b <= 0xDF && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            const char32_t c = ((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            append_utf8(out, lower_code_point(c));
            i += 2;
        } else {
            out += b < 0x80 ? static_cast<char>(lower_code_point(b)) : text[i];
            ++i;
        }
    }
    return out;
}

BuildOptions parse_build_options(const std::vector<std::string>& args) {
    BuildOptions o;
    Grammar g = lenient_grammar();
    g.switches = {Switch{"--check", [&o] {
                             o.check = true;
                             o.write = false;
                         }}};
    g.values = {text_flag("--target", o.target), text_flag("--product", o.product),
                text_flag("--output", o.output)};
    scan_tokens(args, g);
    return o;
}

DiffOptions parse_diff_options(const std::vector<std::string>& args) {
    DiffOptions o;
    Grammar g = lenient_grammar();
    g.values = {text_flag("--target", o.target), text_flag("--product", o.product)};
    scan_tokens(args, g);
    return o;
}

DoctorOptions parse_doctor_options(const std::vector<std::string>& args) {
    DoctorOptions o;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--fix", o.fix), true_switch("--provenance", o.provenance)};
    scan_tokens(args, g);
    return o;
}

McpOptions parse_mcp_options(const std::vector<std::string>& args) {
    McpOptions o;
    int words = 0;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--offline", o.offline)};
    g.on_word = [&](const std::string& w) {
        if (words == 0) o.subcommand = w;
        if (words == 1) o.provider = w;
        ++words;
    };
    scan_tokens(args, g);
    return o;
}

PluginOptions parse_plugin_options(const std::vector<std::string>& args) {
    PluginOptions o;
    bool taken = false;
    Grammar g = lenient_grammar();
    g.on_word = [&](const std::string& w) {
        if (!taken) o.subcommand = w;
        taken = true;
    };
    scan_tokens(args, g);
    return o;
}

InsightsOptions parse_insights_options(const std::vector<std::string>& args) {
    InsightsOptions o;
    bool tool_taken = false;
    std::string tool;
    Grammar g = lenient_grammar();
    g.switches = {true_switch("--json", o.json), true_switch("--no-llm", o.no_llm)};
    g.values = {int_flag("--days", o.days), text_flag("--output", o.output)};
    g.on_word = [&](const std::string& w) {
        if (!tool_taken) tool = simple_lower(w);
        tool_taken = true;
    };
    scan_tokens(args, g);
    o.tool = tool.empty() ? "all" : tool;
    return o;
}

}  // namespace quillmesh::cli::options
