#include "core/install/receipt.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/install/files.h"
#include "core/install/json_tree.h"

namespace quillmesh::core::install {
namespace {

bool is_receipt_space(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool is_patch_space(unsigned char c) {
    return is_receipt_space(c) || c == 0x85 || c == 0xA0;
}

std::string encode_artifact(const ArtifactEntry& a) {
    return "{\"path\":" + json_quote(a.path, true) + ",\"digest\":" + json_quote(a.digest, true) +
           ",\"ownership\":" + json_quote(a.ownership, true) + "}";
}

// Everything of the wire form up to and including the "artifacts" member.
std::string encode_head(const InstallReceiptWire& w) {
    std::string out = "{\"schemaVersion\":" + std::to_string(w.schema_version);
    out += ",\"product\":" + json_quote(w.product, true);
    out += ",\"target\":" + json_quote(w.target, true);
    out += ",\"scope\":" + json_quote(w.scope, true);
    out += ",\"version\":" + json_quote(w.version, true);
    out += ",\"installedAt\":" + json_quote(w.installed_at, true);
    out += ",\"sourceDigest\":" + json_quote(w.source_digest, true);
    out += ",\"artifacts\":[";
    for (size_t k = 0; k < w.artifacts.size(); ++k) {
        if (k) out += ',';
        out += encode_artifact(w.artifacts[k]);
    }
    return out + "]";
}

std::string encode_secrets(const std::vector<std::string>& secrets) {
    std::string out = "\"secrets\":[";
    for (size_t k = 0; k < secrets.size(); ++k) {
        if (k) out += ',';
        out += json_quote(secrets[k], true);
    }
    return out + "]}";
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

Result<int> decode_schema_version(const std::string& text, const JsonValue& v) {
    auto bad = [&](const std::string& kind) {
        return Result<int>::failure(
            json_data_error(text, v.offset, "Expected number, but got " + kind));
    };
    std::string digits;
    if (v.kind == JsonValue::Kind::Number) {
        digits = v.raw;
    } else if (v.kind == JsonValue::Kind::String) {
        digits = v.text;
    } else {
        return bad(json_kind_name(v.kind));
    }
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        if (v.kind == JsonValue::Kind::Number) {
            // A number written with a fraction or exponent still names an integer value.
            double d = std::strtod(v.raw.c_str(), nullptr);
            if (d >= INT_MIN && d <= INT_MAX && d == static_cast<double>(static_cast<long long>(d)))
                return static_cast<int>(d);
        }
        return Result<int>::failure(json_data_error(
            text, v.offset, "Expected number, but got " + std::string(json_kind_name(v.kind))));
    }
    return static_cast<int>(n);
}

Result<ArtifactEntry> decode_artifact(const std::string& text, const JsonValue& v) {
    if (!v.is_object())
        return Result<ArtifactEntry>::failure(json_data_error(
            text, v.offset, std::string("Expected object, but got ") + json_kind_name(v.kind)));
    ArtifactEntry a;
    for (const auto& [name, value] : v.members) {
        std::string* field = name == "path"        ? &a.path
                             : name == "digest"    ? &a.digest
                             : name == "ownership" ? &a.ownership
                                                   : nullptr;
        if (!field) continue;
        auto s = json_string_field(value);
        if (!s)
            return Result<ArtifactEntry>::failure(json_data_error(text, value.offset, s.message()));
        *field = *s;
    }
    return a;
}

Result<InstallReceipt> decode_receipt(const std::string& text) {
    auto parsed = parse_json(text);
    if (!parsed) return Result<InstallReceipt>::failure(parsed.message());
    const JsonValue& root = *parsed;
    auto fail = [&](size_t offset, const std::string& reason) {
        return Result<InstallReceipt>::failure(json_data_error(text, offset, reason));
    };
    if (!root.is_object())
        return fail(root.offset,
                    std::string("Expected object, but got ") + json_kind_name(root.kind));
    InstallReceipt r;
    for (const auto& [name, value] : root.members) {
        if (name == "schemaVersion") {
            auto n = decode_schema_version(text, value);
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
            if (!s) return fail(value.offset, s.message());
            *field = *s;
            continue;
        }
        if (name != "artifacts" && name != "secrets") continue;
        if (value.kind == JsonValue::Kind::Null) {
            if (name == "artifacts")
                r.artifacts.clear();
            else
                r.secrets.clear();
            continue;
        }
        if (value.kind != JsonValue::Kind::Array)
            return fail(value.offset,
                        std::string("Expected array, but got ") + json_kind_name(value.kind));
        if (name == "artifacts") {
            r.artifacts.clear();
            for (const auto& item : value.items) {
                auto a = decode_artifact(text, item);
                if (!a) return Result<InstallReceipt>::failure(a.message());
                r.artifacts.push_back(*a);
            }
        } else {
            r.secrets.clear();
            for (const auto& item : value.items) {
                if (item.kind != JsonValue::Kind::String)
                    return fail(item.offset, std::string("Expected string, but got ") +
                                                 json_kind_name(item.kind));
                r.secrets.push_back(item.text);
            }
        }
    }
    return r;
}

}  // namespace

std::string encode_receipt_wire(const InstallReceiptWire& wire) {
    return encode_head(wire) + "," + encode_secrets(wire.secrets);
}

std::string render_receipt_text(const InstallReceipt& receipt) {
    InstallReceiptWire wire{receipt.schema_version, receipt.product,   receipt.target,
                            receipt.scope,          receipt.version,   receipt.installed_at,
                            receipt.source_digest,  receipt.artifacts, {}};
    const std::string patches =
        receipt.config_patches_json.empty() ? "[]" : receipt.config_patches_json;
    // The patches go right before the secrets member itself, whatever the other values hold.
    return encode_head(wire) + ",\"configPatches\":" + patches + "," +
           encode_secrets(wire.secrets) + "\n";
}

std::string receipt_file_name(const std::string& target, const std::string& product) {
    return target + "-" + product + ".json";
}

std::string default_receipt_dir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base = (xdg && *xdg) ? std::string(xdg) : join_path({user_home_dir(), ".config"});
    return join_path({base, "quillmesh", "receipts"});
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
    std::string path = join_path({dir, receipt_file_name(target, product)});
    if (!path_is_regular(path)) return std::nullopt;
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto parsed = parse_install_receipt(*text);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::string receipt_artifact_digest(const std::string& path) {
    if (!path_is_file(path)) return "missing";
    auto text = read_text_file(path);
    if (!text) return "missing";
    return sha256_hex(*text).substr(0, 16);
}

bool receipt_path_escapes(const std::string& path) {
    if (path.empty()) return false;
    if (path.find('\0') != std::string::npos) return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace quillmesh::core::install
