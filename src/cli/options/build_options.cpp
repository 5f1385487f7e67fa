#include "cli/options/build_options.h"

#include <locale.h>
#include <wctype.h>

#include "cli/options/grammar.h"
#include "platform/text/decode.h"

namespace quillmesh::cli::options {

namespace {

using platform::text::append_utf8;

// These readers cannot fail, so a value flag in last position is simply left alone.
Grammar lenient_grammar() {
    Grammar g;
    g.missing_value_fails = false;
    return g;
}

// Used only where the C.UTF-8 character tables are missing.
char32_t fallback_lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    if (c == 0x130) return 'i';
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    return c;
}

// The C.UTF-8 tables hold the simple (one-to-one) mapping of the whole Unicode range,
// whatever locale the user runs under.
char32_t lower_code_point(char32_t c) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (!utf8) return fallback_lower(c);
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when malformed.
size_t decode_utf8(const std::string& text, size_t i, char32_t& c) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        c = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        c = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const unsigned char cont = byte(i + k);
        if (k == 1 ? (cont < lo || cont > hi) : (cont & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    return len;
}

}  // namespace

std::string simple_lower(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        if (b < 0x80) {
            out += static_cast<char>(fallback_lower(b));
            ++i;
        } else if (const size_t len = decode_utf8(text, i, c); len != 0) {
            append_utf8(out, lower_code_point(c));
            i += len;
        } else {
            out += text[i++];  // malformed bytes pass through unchanged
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
