/*
 * Turns install receipts into JSON text and back, and tells whether a recorded file is still what
 * was written. Rendering puts the members in a fixed order and splices the patches in as raw text.
 * Parsing trims the text, walks a tape of it to fill the receipt, cuts the patches out of the same
 * text, and then applies the rules on version, ownership and paths. The file loaders all go
 * through that one parser and differ in how they report trouble. The digest functions share one
 * 16-digit form, which the final comparison depends on.
 */
#include "core/install/receipt.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/json_read.h"
#include "core/base/paths.h"
#include "core/install/files.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::install {
namespace {

using base::json_data_error;
using base::json_kind_name;
using base::json_root_offset;
using base::JsonKind;
using base::JsonValue;
using base::scan_json;
using platform::json::RecordDoc;

bool is_receipt_space(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// The parameter is unsigned so that bytes above 0x7F compare as 0x85 and 0xA0; as a signed char
// they would be negative and match neither.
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
    // The object stays open at the end of this function: render_receipt_text adds the last two
    // members and the closing brace.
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
    static constexpr std::string_view key = "\"configPatches\"";
    // The member comes last, after an entry per file whose every string starts with a quote.
    static const std::boyer_moore_horspool_searcher search(key.begin(), key.end());
    auto found = std::search(text.begin(), text.end(), search);
    // A receipt without the member is not an error. Here and below, whatever is not the name, a
    // colon and an opening bracket yields the empty array.
    if (found == text.end()) return "[]";
    size_t at = static_cast<size_t>(found - text.begin());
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

// Accepts a number or a string that holds one, so 1 and "1" both give 1; null, booleans, arrays
// and objects are refused.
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
    // strtoll sets errno only on failure, so an ERANGE left by an earlier call has to be cleared
    // or a valid number would be refused.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v.text.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use: for "12x" it returns 12 with end at the
    // x, so end has to reach the terminator. An empty text also leaves end there, with 0 as the
    // result, hence its own test.
    if (v.text.empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return bad();
    return static_cast<int>(n);
}

// The value at [p, end) as a tree, for the few members whose rules are written on one.
JsonValue value_tree(const RecordDoc& d, size_t p, size_t end) {
    auto parsed =
        platform::json::parse(d.text().substr(p, end - p), platform::json::ParseOptions{});
    return parsed ? std::move(*parsed) : JsonValue();
}

// A member's name as decoded; written without escapes, it is its raw text.
bool name_is(std::string_view raw, std::string_view name) {
    if (raw.find('\\') == std::string_view::npos) return raw == name;
    std::string literal;
    literal.reserve(raw.size() + 2);
    literal += '"';
    literal += raw;
    literal += '"';
    return platform::json::decode_string_literal(literal) == name;
}

// A string member into `out`: a string decodes, null empties, an array or an object is kept
// as written; the error text for anything else, at `p`.
std::optional<std::string> read_string_field(const std::string& text, const RecordDoc& d, size_t p,
                                             size_t end, std::string& out) {
    // With product written as {"a":1} the field receives those seven characters; written as 5 it
    // gives an error and the field keeps what it had.
    switch (const JsonKind kind = d.kind_at(p)) {
        case JsonKind::String:
            out = d.decode_string(p, end);
            return std::nullopt;
        case JsonKind::Null:
            out.clear();
            return std::nullopt;
        case JsonKind::Array:
        case JsonKind::Object:
            out.assign(d.text().substr(p, end - p));
            return std::nullopt;
        default:
            return json_data_error(text, p,
                                   std::string("Expected string, but got ") + json_kind_name(kind));
    }
}

// Walks the checked text's tape in place: a receipt holds an entry per installed file, and
// a tree of it would cost allocations for every member of every entry.
Result<InstallReceipt> decode_receipt(const std::string& text) {
    auto tape = scan_json(text);
    if (!tape) return Result<InstallReceipt>::failure(tape.message());
    const RecordDoc d(text, "", *tape);
    const size_t root_at = json_root_offset(text);
    auto fail = [&](size_t offset, const std::string& reason) {
        return Result<InstallReceipt>::failure(json_data_error(text, offset, reason));
    };
    const JsonKind root_kind = d.kind_at(d.start());
    if (root_kind != JsonKind::Object)
        return fail(root_at, std::string("Expected object, but got ") + json_kind_name(root_kind));
    InstallReceipt r;
    // Shared by the callbacks below: one that meets a bad value sets it and returns false. It
    // alone decides at the end between failure and receipt, since the result of the outer walk is
    // not looked at.
    std::optional<std::string> error;
    auto read_artifact = [&](size_t p, size_t) {
        const JsonKind kind = d.kind_at(p);
        if (kind != JsonKind::Object) {
            error = json_data_error(
                text, p, std::string("Expected object, but got ") + json_kind_name(kind));
            return false;
        }
        // The entry is added before its members are read, so one without a path still lands in the
        // list with an empty path, which parse_install_receipt refuses.
        ArtifactEntry& a = r.artifacts.emplace_back();
        return d.each_member(p, [&](std::string_view raw, size_t v, size_t vend) {
            std::string* field = name_is(raw, "path")        ? &a.path
                                 : name_is(raw, "digest")    ? &a.digest
                                 : name_is(raw, "ownership") ? &a.ownership
                                                             : nullptr;
            if (field) error = read_string_field(text, d, v, vend, *field);
            return !error;
        });
    };
    d.each_member(d.start(), [&](std::string_view raw, size_t at, size_t end) {
        if (name_is(raw, "schemaVersion")) {
            auto n = decode_schema_version(text, at, value_tree(d, at, end));
            if (!n) error = n.message();
            r.schema_version = n ? *n : 0;
            return !error;
        }
        // Each match assigns, so the last of several members with one name wins.
        // config_patches_json is type-checked and stored here too, but parse_install_receipt
        // replaces it with the array it cuts from the text.
        std::string* field = name_is(raw, "product")               ? &r.product
                             : name_is(raw, "target")              ? &r.target
                             : name_is(raw, "scope")               ? &r.scope
                             : name_is(raw, "version")             ? &r.version
                             : name_is(raw, "installedAt")         ? &r.installed_at
                             : name_is(raw, "sourceDigest")        ? &r.source_digest
                             : name_is(raw, "config_patches_json") ? &r.config_patches_json
                                                                   : nullptr;
        if (field) {
            error = read_string_field(text, d, at, end, *field);
            return !error;
        }
        if (name_is(raw, "createdDirs")) {
            // Only a hint for uninstall: anything but a list of safe paths is passed over.
            if (d.kind_at(at) != JsonKind::Array) return true;
            d.each_item(at, [&](size_t p, size_t vend) {
                // An unusable entry returns true as well, so it drops out alone and the ones after
                // it are still read.
                if (d.kind_at(p) != JsonKind::String) return true;
                std::string dir = d.decode_string(p, vend);
                if (!dir.empty() && !receipt_path_escapes(dir))
                    r.created_dirs.push_back(std::move(dir));
                return true;
            });
            return true;
        }
        const bool artifacts = name_is(raw, "artifacts");
        // A name that no branch knows is skipped without an error. configPatches is among them, as
        // extract_config_patches deals with it later.
        if (!artifacts && !name_is(raw, "secrets")) return true;
        const JsonKind kind = d.kind_at(at);
        // Null counts as an empty list, and it also drops what an earlier member of the same name
        // gave.
        if (kind == JsonKind::Null) {
            if (artifacts)
                r.artifacts.clear();
            else
                r.secrets.clear();
            return true;
        }
        if (kind != JsonKind::Array) {
            error = json_data_error(text, at,
                                    std::string("Expected array, but got ") + json_kind_name(kind));
            return false;
        }
        if (artifacts) {
            size_t count = 0;
            d.each_item(at, [&](size_t, size_t) {
                ++count;
                return true;
            });
            r.artifacts.clear();
            r.artifacts.reserve(count);
            return d.each_item(at, read_artifact);
        }
        // Secrets are collected rather than ignored so that parse_install_receipt can refuse a
        // receipt that holds some.
        r.secrets.clear();
        return d.each_item(at, [&](size_t p, size_t vend) {
            const JsonKind item = d.kind_at(p);
            if (item != JsonKind::String) {
                error = json_data_error(
                    text, p, std::string("Expected string, but got ") + json_kind_name(item));
                return false;
            }
            r.secrets.push_back(d.decode_string(p, vend));
            return true;
        });
    });
    if (error) return Result<InstallReceipt>::failure(*error);
    return r;
}

}  // namespace

std::string render_receipt_text(const InstallReceipt& receipt) {
    // An empty string would leave the member without a value, and the text would not be JSON.
    // Other text is inserted as it is, neither quoted nor checked, so the field has to hold a
    // whole JSON array.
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

std::string receipt_dir_or_default(const std::string& given) {
    return given.empty() ? default_receipt_dir() : given;
}

// Stops at the first broken rule, so a returned receipt has schema_version 1, a product, a target,
// a scope and no secrets, and its artifacts have passed the path and ownership checks. Digests are
// not checked here; artifact_unchanged does that when it compares.
Result<InstallReceipt> parse_install_receipt(const std::string& text) {
    // `to` is one past the last byte kept: for a space, {} and a line feed the loops end at 1 and
    // 3, and substr takes the two bytes between. Offsets in decode errors count from the first
    // byte kept, not from the start of the file.
    size_t from = 0, to = text.size();
    while (from < to && is_receipt_space(static_cast<unsigned char>(text[from]))) ++from;
    while (to > from && is_receipt_space(static_cast<unsigned char>(text[to - 1]))) --to;
    if (from == to) return Result<InstallReceipt>::failure("empty receipt JSON");
    const std::string trimmed = text.substr(from, to - from);

    auto decoded = decode_receipt(trimmed);
    if (!decoded)
        return Result<InstallReceipt>::failure("receipt decode failed: " + decoded.message());
    InstallReceipt r = std::move(*decoded);
    // Only versions above 1 are refused. A receipt without the member has 0 here, passes, and is
    // returned with 1.
    if (r.schema_version > 1)
        return Result<InstallReceipt>::failure("unsupported receipt schemaVersion " +
                                               std::to_string(r.schema_version) + " (expected 1)");
    if (r.product.empty() || r.target.empty())
        return Result<InstallReceipt>::failure("receipt missing required product/target");
    if (r.scope.empty()) r.scope = "project";
    std::string patches = extract_config_patches(trimmed);
    if (!r.secrets.empty())
        return Result<InstallReceipt>::failure("receipt must not contain secrets");
    // One bad artifact rejects the whole receipt, unlike a bad createdDirs entry, which is just
    // dropped.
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
    const std::string dir = receipt_dir_or_default(receipt_dir);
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
    // ENOENT alone does not settle that the file is gone: a link to a missing target can give it
    // while the link itself is still there, hence the second look at the path.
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
    // A read that fails halfway ends here too, so the hash of part of a file is never returned.
    if (read != base::ReadFailure::none) return "missing";
    return sha.hex().substr(0, 16);
}

// Upper case is refused as well, because digests are compared as plain strings. The word "missing"
// already fails on its length of 7.
bool is_artifact_digest(const std::string& digest) {
    if (digest.size() != 16) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool artifact_unchanged(const ArtifactEntry& artifact) {
    // The form is tested first because a recorded "missing" would otherwise equal the "missing"
    // computed for a file that cannot be read, and count as unchanged.
    if (!is_artifact_digest(artifact.digest) || base::is_symlink(artifact.path) ||
        !base::is_regular_file(artifact.path))
        return false;
    return receipt_artifact_digest(artifact.path) == artifact.digest;
}

// True when a whole component is "..", with both kinds of slash as separators: "a/../b" splits
// into "a", ".." and "b" and is refused, while "a..b" is one component of four characters and
// passes. An absolute path is not an escape by itself.
bool receipt_path_escapes(std::string_view path) {
    if (path.empty()) return false;
    // C file calls stop at a NUL, so the name opened could differ from the name checked.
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
