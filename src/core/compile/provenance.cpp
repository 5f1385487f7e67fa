/*
 * Writes, reads and checks the manifest that ties generated files to their digests.
 * write_provenance builds it from the staged operations and hands the encoded text to the
 * OutputTree. verify_generated_digests goes the other way: it reads and decodes a manifest, passes
 * each path through escapes_base, and only then digests the file. The encoder and decoder spell
 * the member names separately, so a renamed member must change in both.
 */
#include "core/compile/provenance.h"

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/bundle/bundle.h"
#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::compile {

namespace json = platform::json;

// Members are written in a fixed order and artifacts in the order given, so the same manifest
// gives the same bytes on each run.
std::string encode_provenance(const ProvenanceManifest& m) {
    json::WriteOptions opts;
    opts.escape_non_ascii = true;
    opts.lower_case_pairs = true;
    json::Writer w(opts);
    w.begin_object();
    w.member("generatorVersion", m.generator_version);
    w.member("product", m.product);
    w.member("target", m.target);
    w.key("artifacts").begin_array();
    for (const auto& a : m.artifacts) {
        w.begin_object();
        w.member("path", a.path);
        w.member("sourceFile", a.source_file);
        w.member("sourceDigest", a.source_digest);
        w.member("generatedDigest", a.generated_digest);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    std::string out = w.take();
    out += '\n';
    return out;
}

namespace {

// A text member takes a string, null (empty), or the raw text of an array or object.
Status read_text_member(const json::Value& v, std::string& out) {
    switch (v.kind) {
        case json::Kind::String:
            out = v.text;
            return ok_status();
        case json::Kind::Null:
            out.clear();
            return ok_status();
        case json::Kind::Array:
        case json::Kind::Object:
            out = std::string(v.raw());
            return ok_status();
        // Numbers and booleans end here, and the callers' early returns make one such member fail
        // the whole decode.
        default:
            return Status::failure("expected text");
    }
}

// No member is required: an empty object gives a record of four empty strings. On failure out may
// be partly filled, and decode_provenance drops it.
Status read_artifact(const json::Value& v, ArtifactRecord& out) {
    if (!v.is_object()) return Status::failure("artifact is not an object");
    for (const auto& m : v.members) {
        std::string* field = m.key == "path"              ? &out.path
                             : m.key == "sourceFile"      ? &out.source_file
                             : m.key == "sourceDigest"    ? &out.source_digest
                             : m.key == "generatedDigest" ? &out.generated_digest
                                                          : nullptr;
        // A null field marks an unknown key, whose value is skipped without a look at its kind.
        if (!field) continue;
        if (auto s = read_text_member(m.value, *field); !s) return s;
    }
    return ok_status();
}

}  // namespace

Result<ProvenanceManifest> decode_provenance(std::string_view text) {
    using R = Result<ProvenanceManifest>;
    // The writer never emits a byte-order mark; a file that starts with one is not ours.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return R::failure("byte-order mark");
    auto parsed = json::parse(text);
    if (!parsed) return R::failure(parsed.message());
    const json::Value& root = *parsed;
    if (!root.is_object()) return R::failure("manifest is not an object");
    ProvenanceManifest m;
    for (const auto& member : root.members) {
        const std::string& k = member.key;
        if (k == "generatorVersion" || k == "product" || k == "target") {
            // The test above leaves three possible keys, so the last branch can only be
            // "generatorVersion".
            std::string& field = k == "product"  ? m.product
                                 : k == "target" ? m.target
                                                 : m.generator_version;
            if (auto s = read_text_member(member.value, field); !s) return s.error();
        } else if (k == "artifacts") {
            // Clearing first makes a repeated key replace the earlier list instead of adding to
            // it: lists of three and then one artifact leave one. It also makes null mean an empty
            // list.
            m.artifacts.clear();
            if (member.value.is_null()) continue;
            if (!member.value.is_array()) return R::failure("artifacts is not a list");
            for (const auto& item : member.value.items) {
                ArtifactRecord a;
                if (auto s = read_artifact(item, a); !s) return s.error();
                m.artifacts.push_back(std::move(a));
            }
        }
    }
    return m;
}

Result<std::string> write_provenance(bundle::OutputTree& out, const std::string& out_dir,
                                     const std::string& product, const std::string& target,
                                     const bundle::StagedOps& artifacts) {
    using R = Result<std::string>;
    // The folder is made now although the manifest itself is written later, so a folder that
    // cannot be made fails here.
    if (auto made = out.make_dirs(out_dir); !made)
        return R::failure("mkdir provenance dir failed: " + made.message());
    ProvenanceManifest m;
    m.generator_version = base::resolve_quillmesh_version();
    m.product = product;
    m.target = target;
    m.artifacts.reserve(artifacts.size());
    // Paths and digests are taken from the staged operations as they stand; no file is read again
    // here.
    for (const auto& op : artifacts)
        m.artifacts.push_back(
            ArtifactRecord{op.path, op.source_file, op.source_digest, op.generated_digest});
    std::string path = base::path_join(out_dir, provenance_file_name);
    if (auto kept = out.write_at_end(path, encode_provenance(m)); !kept)
        return R::failure("write provenance failed: " + kept.message());
    // The returned path names a file that may not be on disk yet.
    return path;
}

namespace {

// An artifact path may only name something below the base: never absolute, never "..",
// and, once links are resolved, still inside.
bool escapes_base(const std::string& base_dir, const std::string& rel, const std::string& joined) {
    // Both separators are tested whatever the platform, so a manifest is judged alike everywhere.
    if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) return true;
    // Catches drive prefixes such as "C:x". It also refuses a relative name whose second character
    // is a colon, such as "a:b".
    if (rel.size() >= 2 && rel[1] == ':') return true;
    size_t start = 0;
    // Cuts rel at either separator and compares whole pieces. "a/../b" gives "a", then ".." from
    // positions 2 to 4, and is refused, while "..a" passes. A trailing separator leaves one empty
    // last piece, which is harmless.
    while (start <= rel.size()) {
        size_t end = rel.find_first_of("/\\", start);
        if (end == std::string::npos) end = rel.size();
        if (rel.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    // The tests above look only at the text; this one compares the joined path with the base and
    // so catches a link that leads out.
    return !base::relative_to(joined, base_dir).has_value();
}

}  // namespace

std::vector<std::string> verify_generated_digests(const std::string& base_dir,
                                                  const std::string& manifest_path) {
    std::vector<std::string> lines;
    if (!base::path_exists(manifest_path) || base::is_directory(manifest_path)) return lines;
    auto text = base::read_text_file(manifest_path, bundle::source_read);
    // An empty manifest is treated like an unreadable one and gives no lines.
    if (!text || text->empty()) return lines;
    auto manifest = decode_provenance(*text);
    if (!manifest) return lines;
    for (const auto& a : manifest->artifacts) {
        std::string joined = base::path_join(base_dir, a.path);
        // This must come before file_digest, which would otherwise open a file outside the base.
        if (escapes_base(base_dir, a.path, joined)) {
            lines.push_back("provenance path escapes its base: " + a.path);
            continue;
        }
        // A file that is gone has no branch of its own: whatever file_digest returns for it is
        // compared and shown as "got".
        std::string got = bundle::file_digest(joined);
        if (got == a.generated_digest) continue;
        lines.push_back("provenance digest drift: " + a.path + " (expected " + a.generated_digest +
                        ", got " + got + ")");
    }
    return lines;
}

}  // namespace quillmesh::core::compile
