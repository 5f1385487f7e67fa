/*
 * Reads, locks and rewrites the MCP configuration file. The readers share config_text, which turns
 * a missing file into empty text, and differ in what they do with a failure: read_mcp_config
 * reports an unreadable file but takes undecodable text as no providers, load_mcp_config hides
 * both, and load_mcp_config_for_update reports both. A change holds McpConfigLock, loads for
 * update, edits the config and then saves it; save_mcp_config does not take the lock itself. The
 * saved text comes from mcp_config_text, which escapes values through escape_json_ascii.
 */
#include "core/mcp/config.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/mcp/record_reader.h"
#include "core/mcp/store.h"

namespace quillmesh::core::mcp {

namespace {

void append_u(std::string& out, unsigned unit) {
    // Six characters and the terminating zero fit in 8 bytes because the mask below limits the
    // value to four hex digits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xFFFFu);
    out += buf;
}

// Length and code point of the UTF-8 sequence at i, or 0 when malformed.
size_t utf8_at(std::string_view s, size_t i, unsigned& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. 0xC0 and 0xC1 could only start overlong two-byte forms and
    // 0xF5 upward lies beyond U+10FFFF, so they get 0, as does a stray continuation byte.
    size_t n = b >= 0xF0 && b < 0xF5   ? 4
               : b >= 0xE0 && b < 0xF0 ? 3
               : b >= 0xC2 && b < 0xE0 ? 2
                                       : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for lengths 2, 3 and 4. For C3 A9
    // this leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
    cp = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong three- and four-byte forms, values past U+10FFFF and encoded surrogates have the
    // right byte pattern but are still malformed. Letting them through would break the surrogate
    // arithmetic in escape_json_ascii.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A key read from the file is kept exactly as written between its quotes; such text is
// already a valid JSON string body. Anything else (an id from elsewhere) is escaped.
bool is_json_string_body(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') continue;
        // Steps onto the character after the backslash; a backslash at the very end escapes
        // nothing, so the text is no valid body.
        if (++i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
            for (size_t k = 1; k <= 4; ++k)
                if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k])))
                    return false;
            // Leaves i on the last hex digit, and the loop's own increment moves past it.
            i += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    out += escape_json_ascii(text);
    out += '"';
}

// Far above any real configuration; keeps a stray huge file from being slurped.
constexpr std::uint64_t kConfigCap = 8 << 20;

}  // namespace

std::string escape_json_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            append_u(out, c);
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            unsigned cp = 0;
            size_t n = utf8_at(text, i, cp);
            if (n == 0) {
                append_u(out, 0xFFFD);
                continue;
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                append_u(out, 0xD800 + (cp >> 10));
                append_u(out, 0xDC00 + (cp & 0x3FF));
            } else {
                append_u(out, cp);
            }
            // The loop adds the last step, so the whole sequence of n bytes is consumed.
            i += n - 1;
        }
    }
    return out;
}

std::string default_mcp_config_path() {
    const std::string dir = base::FsService{}.quillmesh_config_dir();
    return dir.empty() ? "" : base::path_join(dir, "mcp-config.json");
}

namespace {

// The file's text; "" for a file that does not exist. Anything else that cannot be read is
// named with the reason, so no reader takes it for an empty configuration.
Result<std::string> config_text(const std::string& path) {
    // The cap is 8 << 20, or 8388608 bytes; a file over it is a failure here, not a truncated
    // text.
    base::FileRead read = base::read_regular_file(path, kConfigCap);
    if (read) return std::move(*read.text);
    if (base::read_found_nothing(read)) return std::string();
    return Result<std::string>::failure(
        "cannot read " + path + ": " + base::read_failure_text(read), 1);
}

}  // namespace

Result<McpConfig> read_mcp_config(const std::string& path) {
    auto text = config_text(path);
    if (!text) return text.error();
    if (text->empty()) return McpConfig{};
    // The decoder's message is dropped here. Code that will write the file back must use
    // load_mcp_config_for_update instead, or one syntax error would cost the user every entry.
    auto decoded = read_mcp_config_text(*text);
    return decoded.ok() ? std::move(*decoded.value) : McpConfig{};
}

McpConfig load_mcp_config(const std::string& path) {
    auto config = read_mcp_config(path);
    return config ? std::move(*config) : McpConfig{};
}

Result<McpConfig> load_mcp_config_for_update(const std::string& path) {
    auto text = config_text(path);
    if (!text) return text.error();
    // A missing or empty file holds no entries to lose, so an update may start from an empty
    // configuration.
    if (text->empty()) return McpConfig{};
    auto decoded = read_mcp_config_text(*text);
    if (!decoded.ok()) {
        const auto& e = decoded.error;
        return Result<McpConfig>::failure(
            path + " cannot be decoded and was left unchanged (" + std::to_string(e.line) + ":" +
                std::to_string(e.column) + ": " + e.message + "); fix or remove it, then run again",
            1);
    }
    return std::move(*decoded.value);
}

namespace {

// A function of its own so that the directory is made before the lock member is constructed in the
// initializer list of McpConfigLock.
base::FileLock lock_config_dir(const std::string& config_path) {
    const base::FsService fs;
    fs.ensure_user_dir(base::parent_path(config_path))
        .ignore("a folder that cannot be made fails the lock below, which names it");
    return base::FileLock::of_file(config_path, fs);
}

}  // namespace

McpConfigLock::McpConfigLock(const std::string& config_path)
    : lock_(lock_config_dir(config_path)) {}

// Sorting the keys makes the text independent of the order in which providers were added, so equal
// configurations give equal bytes. The names in required_env keep their own order.
std::string mcp_config_text(const McpConfig& config) {
    std::vector<std::string> keys;
    for (const auto& [id, cfg] : config.providers) keys.push_back(id);
    sort_ids(keys);
    std::string out = "{\"providers\":{";
    bool first = true;
    for (const auto& id : keys) {
        // The lookup cannot return null, since each key was just copied from this same map.
        const McpProviderCfg& cfg = *config.providers.find(id);
        if (!first) out += ',';
        first = false;
        out += '"';
        out += is_json_string_body(id) ? id : escape_json_ascii(id);
        out += "\":{\"enabled\":";
        out += cfg.enabled ? "true" : "false";
        out += ",\"required_env\":[";
        for (size_t i = 0; i < cfg.required_env.size(); ++i) {
            if (i) out += ',';
            append_quoted(out, cfg.required_env[i]);
        }
        out += "],\"validated_at\":";
        append_quoted(out, cfg.validated_at);
        out += '}';
    }
    out += "}}\n";
    return out;
}

// The caller should hold McpConfigLock from before the load until this returns; otherwise another
// process's change made in between is overwritten.
Status save_mcp_config(const std::string& path, const McpConfig& config,
                       const base::FsService& fs) {
    // A linked config (dotfiles) stays a link: the new text goes to what it points at.
    std::string target = path;
    if (base::is_symlink(path)) {
        target = base::real_path(path);
        if (target.empty())
            return Status::failure(path + " is a link whose target is missing; left unchanged", 1);
    }
    return fs.write_user_file(target, mcp_config_text(config));
}

}  // namespace quillmesh::core::mcp
