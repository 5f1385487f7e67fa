#include "core/install/receipt.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/json_read.h"
#include "core/base/paths.h"
#include "core/install/files.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::install {
namespace {

using base::json_child_offsets;
using base::json_data_error;
using base::json_kind_name;
using base::json_root_offset;
using base::json_string_field;
using base::JsonKind;
using base::JsonValue;
using base::parse_json;

bool is_receipt_space(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool is_patch_space(unsigned char c) {
    return is_receipt_space(c) || c == 0x85 || c == 0xA0;
}

// A JSON string in the receipt's ASCII-only form, with \u escapes in lower case.
std::string receipt_quote(const std::string& text) {
    return platform::json::quote(text, true, true);
}

std::string encode_artifact(const ArtifactEntry& a) {
    return "{\"path\":" + receipt_quote(a.path) + ",\"digest\":" + receipt_quote(a.digest) +
           ",\"ownership\":" + receipt_quote(a.ownership) + "}";
}

// Everything of the file up to and including the "artifacts" member.
std::string encode_head(const InstallReceipt& w) {
    std::string out = "{\"schemaVersion\":" + std::to_string(w.schema_version);
    out += ",\"product\":" + receipt_quote(w.product);
    out += ",\"target\":" + receipt_quote(w.target);
    out += ",\"scope\":" + receipt_quote(w.scope);
    out += ",\"version\":" + receipt_quote(w.version);
    out += ",\"installedAt\":" + receipt_quote(w.installed_at);
    out += ",\"sourceDigest\":" + receipt_quote(w.source_digest);
    out += ",\"artifacts\":[";
    for (size_t k = 0; k < w.artifacts.size(); ++k) {
        if (k) out += ',';
        out += encode_artifact(w.artifacts[k]);
    }
    out += "]";
    if (!w.created_dirs.empty()) {
        out += ",\"createdDirs\":[";
        for (size_t k = 0; k < w.created_dirs.size(); ++k) {
            if (k) out += ',';
            out += receipt_quote(w.created_dirs[k]);
        }
        out += "]";
    }
    return out;
}

// The configuration-patch array, cut from the text rather than decoded.
std::string extract_config_patches(const std::string& text) {
    static const std::string key = "\"configPatches\"";
    size_t at = text.find(key);
    if (at == std::string::npos) return "[]";
    size_t i = at + key.size();
    while (i < text.size() && is_patch_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != ':') return "[]";
    ++i;
    while (i < text.size() && is_patch_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || text[i] != '[') return "[]";
    size_t start = i;
    int depth = 0;
    for (; i < text.size(); ++i) {
        if (text[i] == '[')
            ++depth;
        else if (text[i] == ']' && --depth == 0)
            return text.substr(start, i - start + 1);
    }
    return "[]";
}

Result<int> decode_schema_version(const std::string& text, size_t offset, const JsonValue& v) {
    auto bad = [&]() {
        return Result<int>::failure(json_data_error(
            text, offset, std::string("Expected number, but got ") + json_kind_name(v.kind)));
    };
    if (v.kind != JsonKind::Number && v.kind != JsonKind::String) return bad();
    if (v.kind == JsonKind::Number) {
        auto n = v.as_int();
        if (!n || *n < INT_MIN || *n > INT_MAX) return bad();
        return static_cast<int>(*n);
    }
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.text.c_str(), &end, 10);
    if (v.text.empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return bad();
    return static_cast<int>(n);
}

Result<ArtifactEntry> decode_artifact(const std::string& text, size_t offset, const JsonValue& v) {
    if (!v.is_object())
        return Result<ArtifactEntry>::failure(json_data_error(
            text, offset, std::string("Expected object, but got ") + json_kind_name(v.kind)));
    ArtifactEntry a;
    auto offsets = json_child_offsets(text, offset, v);
    for (size_t k = 0; k < v.members.size(); ++k) {
        const auto& [name, raw_key, value] = v.members[k];
        (void)raw_key;
        std::string* field = name == "path"        ? &a.path
                             : name == "digest"    ? &a.digest
                             : name == "ownership" ? &a.ownership
                                                   : nullptr;
        if (!field) continue;
        auto s = json_string_field(value);
        if (!s)
            return Result<ArtifactEntry>::failure(json_data_error(text, offsets[k], s.message()));
        *field = *s;
    }
    return a;
}

Result<InstallReceipt> decode_receipt(const std::string& text) {
    auto parsed = parse_json(text);
    if (!parsed) return Result<InstallReceipt>::failure(parsed.message());
    const JsonValue& root = *parsed;
    const size_t root_at = json_root_offset(text);
    auto fail = [&](size_t offset, const std::string& reason) {
        return Result<InstallReceipt>::failure(json_data_error(text, offset, reason));
    };
    if (!root.is_object())
        return fail(root_at, std::string("Expected object, but got ") + json_kind_name(root.kind));
    InstallReceipt r;
    auto offsets = json_child_offsets(text, root_at, root);
    for (size_t k = 0; k < root.members.size(); ++k) {
        const std::string& name = root.members[k].key;
        const JsonValue& value = root.members[k].value;
        const size_t at = offsets[k];
        if (name == "schemaVersion") {
            auto n = decode_schema_version(text, at, value);
            if (!n) return Result<InstallReceipt>::failure(n.message());
            r.schema_version = *n;
            continue;
        }
        std::string* field = name == "product"               ? &r.product
                             : name == "target"              ? &r.target
                             : name == "scope"               ? &r.scope
                             : name == "version"             ? &r.version
                             : name == "installedAt"         ? &r.installed_at
                             : name == "sourceDigest"        ? &r.source_digest
                             : name == "config_patches_json" ? &r.config_patches_json
                                                             : nullptr;
        if (field) {
            auto s = json_string_field(value);
            if (!s) return fail(at, s.message());
            *field = *s;
            continue;
        }
        if (name == "createdDirs") {
            // Only a hint for uninstall: anything but a list of safe paths is passed over.
            if (!value.is_array()) continue;
            for (const auto& item : value.items)
                if (item.is_string() && !item.text.empty() && !receipt_path_escapes(item.text))
                    r.created_dirs.push_back(item.text);
            continue;
        }
        if (name != "artifacts" && name != "secrets") continue;
        if (value.is_null()) {
            if (name == "artifacts")
                r.artifacts.clear();
            else
                r.secrets.clear();
            continue;
        }
        if (!value.is_array())
            return fail(at, std::string("Expected array, but got ") + json_kind_name(value.kind));
        auto item_at = json_child_offsets(text, at, value);
        if (name == "artifacts") {
            r.artifacts.clear();
            for (size_t i = 0; i < value.items.size(); ++i) {
                auto a = decode_artifact(text, item_at[i], value.items[i]);
                if (!a) return Result<InstallReceipt>::failure(a.message());
                r.artifacts.push_back(*a);
            }
        } else {
            r.secrets.clear();
            for (size_t i = 0; i < value.items.size(); ++i) {
                const JsonValue& item = value.items[i];
                if (!item.is_string())
                    return fail(item_at[i], std::string("Expected string, but got ") +
                                                json_kind_name(item.kind));
                r.secrets.push_back(item.text);
            }
        }
    }
    return r;
}

}  // namespace

std::string render_receipt_text(const InstallReceipt& receipt) {
    const std::string patches =
        receipt.config_patches_json.empty() ? "[]" : receipt.config_patches_json;
    // The patches go right before the secrets member itself, whatever the other values hold;
    // secrets are never written.
    return encode_head(receipt) + ",\"configPatches\":" + patches + ",\"secrets\":[]}\n";
}

std::string receipt_file_name(const std::string& target, const std::string& product) {
    return target + "-" + product + ".json";
}

std::string default_receipt_dir() {
    return base::FsService{}.receipt_dir();
}

Result<InstallReceipt> parse_install_receipt(const std::string& text) {
    size_t from = 0, to = text.size();
    while (from < to && is_receipt_space(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && is_receipt_space(static_cast<unsigned char>(text[to - 1]))) --to;
    if (from == to) return Result<InstallReceipt>::failure("empty receipt JSON");
    const std::string trimmed = text.substr(from, to - from);

    auto decoded = decode_receipt(trimmed);
    if (!decoded)
        return Result<InstallReceipt>::failure("receipt decode failed: " + decoded.message());
    InstallReceipt r = *decoded;
    if (r.schema_version > 1)
        return Result<InstallReceipt>::failure("unsupported receipt schemaVersion " +
                                               std::to_string(r.schema_version) + " (expected 1)");
    if (r.product.empty() || r.target.empty())
        return Result<InstallReceipt>::failure("receipt missing required product/target");
    if (r.scope.empty()) r.scope = "project";
    std::string patches = extract_config_patches(trimmed);
    if (!r.secrets.empty())
        return Result<InstallReceipt>::failure("receipt must not contain secrets");
    for (const auto& a : r.artifacts) {
        if (a.path.empty())
            return Result<InstallReceipt>::failure("artifact path must not be empty");
        if (a.ownership != "created" && a.ownership != "merged")
            return Result<InstallReceipt>::failure(
                "artifact ownership must be 'created' or 'merged' (got '" + a.ownership + "')");
        if (receipt_path_escapes(a.path))
            return Result<InstallReceipt>::failure("artifact path refused (path escape): " +
                                                   a.path);
    }
    r.schema_version = 1;
    r.config_patches_json = patches;
    r.secrets.clear();
    return r;
}

std::optional<InstallReceipt> load_install_receipt(const std::string& target,
                                                   const std::string& product,
                                                   const std::string& receipt_dir) {
    std::string dir = receipt_dir.empty() ? default_receipt_dir() : receipt_dir;
    return load_receipt_file(base::path_join(dir, receipt_file_name(target, product)));
}

std::optional<InstallReceipt> load_receipt_file(const std::string& path) {
    if (!base::is_regular_file(path)) return std::nullopt;
    auto text = base::read_text_file(path, {.max_bytes = kMaxReceiptBytes});
    if (!text) return std::nullopt;
    auto parsed = parse_install_receipt(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

Result<std::optional<InstallReceipt>> read_receipt_file(const std::string& path) {
    using Read = Result<std::optional<InstallReceipt>>;
    if (!base::path_lexists(path)) return std::optional<InstallReceipt>();
    auto fail = [&](const std::string& why) {
        return Read::failure("unreadable install receipt " + path + ": " + why);
    };
    base::FileRead text = base::read_regular_file(path, kMaxReceiptBytes);
    if (!text) {
        // Gone since it was seen: as absent as before.
        if (text.failure == base::ReadFailure::open && text.error_number == ENOENT &&
            !base::path_lexists(path))
            return std::optional<InstallReceipt>();
        return fail(base::read_failure_text(text));
    }
    auto parsed = parse_install_receipt(*text.text);
    if (!parsed) return fail(parsed.message());
    return std::optional<InstallReceipt>(std::move(*parsed));
}

std::string receipt_artifact_digest(const std::string& path) {
    platform::crypto::Sha256Stream sha;
    auto read = base::stream_regular_file(path, [&](std::string_view piece) { sha.update(piece); });
    if (read != base::ReadFailure::none) return "missing";
    return sha.hex().substr(0, 16);
}

bool is_artifact_digest(const std::string& digest) {
    if (digest.size() != 16) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool artifact_unchanged(const ArtifactEntry& artifact) {
    if (!is_artifact_digest(artifact.digest) || base::is_symlink(artifact.path) ||
        !base::is_regular_file(artifact.path))
        return false;
    return receipt_artifact_digest(artifact.path) == artifact.digest;
}

bool receipt_path_escapes(std::string_view path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string_view::npos) return true;
    if (path.find("..") == std::string_view::npos) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
        start = end + 1;
    }
    return false;
}

}  // namespace quillmesh::core::install
