/*
 * Turns YAML text into typed records by way of JSON. decode parses the YAML, prints it as JSON,
 * has cJSON parse that and gives the tree to the reader of the requested type, which fills its
 * fields through the small read helpers. The first error travels back up unchanged and no partly
 * filled record is returned. The tree lives only inside decode, so the readers copy all text out
 * of it.
 */
#include "core/catalog/documents.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "yaml/json_emit.h"
#include "yaml/reader.h"

namespace quillmesh::core::catalog {

namespace {

std::string printed(const cJSON* node) {
    char* s = cJSON_PrintUnformatted(node);
    // Printing yields null on failure. Otherwise the buffer belongs to the caller, so it is copied
    // and then released with cJSON_free.
    if (!s) return "";
    std::string out = s;
    cJSON_free(s);
    return out;
}

Error fail(const std::string& prefix, const cJSON* node) {
    return Error{prefix + printed(node), 0};
}

// Matches the key with its exact case, and the first of duplicate keys wins. A null or non-object
// obj gives null, so callers need not test it first.
const cJSON* member(const cJSON* obj, const char* key) {
    if (!cJSON_IsObject(obj)) return nullptr;
    for (const cJSON* c = obj->child; c; c = c->next)
        if (c->string && std::strcmp(c->string, key) == 0) return c;
    return nullptr;
}

int32_t clamp_to_int32(double d) {
    // NaN would pass both range tests below, and casting it or an out-of-range double to int32_t
    // is undefined. With the tests, -1.9 gives -1 and 3e9 gives 2147483647.
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    if (d <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (d >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
}

// An absent member leaves the field at its default.
Status read_text(const cJSON* obj, const char* key, std::string& out) {
    const cJSON* v = member(obj, key);
    if (!v || cJSON_IsNull(v)) return ok_status();
    if (cJSON_IsString(v)) {
        out = v->valuestring;
        return ok_status();
    }
    // Structured values are kept as compact JSON text, while numbers and booleans fall through to
    // the error: 5 is refused with "got: 5".
    if (cJSON_IsArray(v) || cJSON_IsObject(v)) {
        out = printed(v);
        return ok_status();
    }
    return fail(
        std::string("type mismatch for field '") + key + "', expecting `string` type, got: ", v);
}

Status read_text_list(const cJSON* obj, const char* key, std::vector<std::string>& out) {
    const cJSON* v = member(obj, key);
    if (!v || cJSON_IsNull(v)) return ok_status();
    if (!cJSON_IsArray(v)) return fail("Json element is not an array: ", v);
    // Cleared only once an array is certain: an absent or null member keeps the defaults, an
    // explicit empty array removes them.
    out.clear();
    for (const cJSON* e = v->child; e; e = e->next) {
        // Other scalars and null become empty strings, so later entries keep their positions:
        // ["a", 5, "b"] gives "a", "", "b".
        if (cJSON_IsString(e))
            out.emplace_back(e->valuestring);
        else if (cJSON_IsArray(e) || cJSON_IsObject(e))
            out.push_back(printed(e));
        else
            out.emplace_back();
    }
    return ok_status();
}

Status read_int(const cJSON* obj, const char* key, int32_t& out) {
    const cJSON* v = member(obj, key);
    if (!v || cJSON_IsNull(v)) return ok_status();
    if (cJSON_IsNumber(v)) {
        out = clamp_to_int32(v->valuedouble);
        return ok_status();
    }
    // An empty string is not read as 0 but falls through to the mismatch error.
    if (cJSON_IsString(v) && v->valuestring[0] != '\0') {
        // A number written as text ("5000"): its leading number counts, anything else is 0.
        out = clamp_to_int32(std::strtod(v->valuestring, nullptr));
        return ok_status();
    }
    return fail(std::string("type mismatch for field '") + key + "', expecting `int` type, got: ",
                v);
}

// Objects are read; arrays and null read as defaults; scalars are refused.
Status check_object(const cJSON* node) {
    // An array can pass because member finds nothing in a non-object, so each field then counts as
    // absent.
    if (!node || cJSON_IsObject(node) || cJSON_IsArray(node) || cJSON_IsNull(node))
        return ok_status();
    return fail("Json element is not an object: ", node);
}

template <class Entry, class ReadEntry>
Status read_record_list(const cJSON* obj, const char* key, std::vector<Entry>& out,
                        ReadEntry read_entry) {
    const cJSON* v = member(obj, key);
    if (!v || cJSON_IsNull(v)) return ok_status();
    if (!cJSON_IsArray(v)) return fail("Json element is not an array: ", v);
    // The first bad entry ends the loop and leaves the earlier ones in out; value_or then discards
    // them along with the document.
    for (const cJSON* e = v->child; e; e = e->next) {
        if (auto s = check_object(e); !s) return s;
        Entry entry;
        if (auto s = read_entry(e, entry); !s) return s;
        out.push_back(std::move(entry));
    }
    return ok_status();
}

Status read_includes(const cJSON* obj, ProductIncludes& inc) {
    const cJSON* v = member(obj, "includes");
    if (!v) return ok_status();
    if (auto s = check_object(v); !s) return s;
    // Each key is paired with a pointer to its list, so the loop writes straight into inc.
    for (auto [key, list] : {std::pair{"skills", &inc.skills}, std::pair{"agents", &inc.agents},
                             std::pair{"hooks", &inc.hooks}, std::pair{"mcp", &inc.mcp}})
        if (auto s = read_text_list(v, key, *list); !s) return s;
    return ok_status();
}

Status read_platforms(const cJSON* obj, std::vector<std::pair<std::string, std::string>>& out) {
    const cJSON* v = member(obj, "platforms");
    if (!v || cJSON_IsNull(v)) return ok_status();
    // Stricter than check_object: an array is refused here, because the pairs need member names.
    // They keep the document's order, and duplicate names stay separate.
    if (!cJSON_IsObject(v)) return fail("Json element is not an object: ", v);
    for (const cJSON* e = v->child; e; e = e->next) {
        std::string value;
        if (cJSON_IsString(e))
            value = e->valuestring;
        else if (cJSON_IsArray(e) || cJSON_IsObject(e))
            value = printed(e);
        out.emplace_back(e->string ? e->string : "", std::move(value));
    }
    return ok_status();
}

template <class T>
Result<T> value_or(Status s, T value) {
    if (!s) return s.error();
    return value;
}

}  // namespace

Result<ProductsFile> read_products_file(const cJSON* root) {
    if (auto s = check_object(root); !s) return s.error();
    ProductsFile doc;
    // Reads two fields and leaves the rest of an entry unchecked, so a malformed "includes" fails
    // read_products_doc but not this reader.
    auto s = read_record_list(root, "products", doc.products,
                              [](const cJSON* e, ProductsFileEntry& p) -> Status {
                                  if (auto r = read_text(e, "id", p.id); !r) return r;
                                  return read_text(e, "name", p.name);
                              });
    return value_or(s, std::move(doc));
}

Result<ProductsDoc> read_products_doc(const cJSON* root) {
    if (auto s = check_object(root); !s) return s.error();
    ProductsDoc doc;
    auto s = read_record_list(
        root, "products", doc.products, [](const cJSON* e, ProductsDocEntry& p) -> Status {
            for (auto [key, field] :
                 {std::pair{"id", &p.id}, std::pair{"name", &p.name},
                  std::pair{"description", &p.description}, std::pair{"stability", &p.stability}})
                if (auto r = read_text(e, key, *field); !r) return r;
            return read_includes(e, p.includes);
        });
    return value_or(s, std::move(doc));
}

Result<HookYaml> read_hook_yaml(const cJSON* root) {
    if (auto s = check_object(root); !s) return s.error();
    HookYaml hook;
    if (auto s = read_text(root, "id", hook.id); !s) return s.error();
    if (auto s = read_text(root, "event", hook.event); !s) return s.error();
    if (const cJSON* h = member(root, "handler")) {
        if (auto s = check_object(h); !s) return s.error();
        if (auto s = read_text_list(h, "command", hook.handler.command); !s) return s.error();
        if (auto s = read_int(h, "timeout_ms", hook.handler.timeout_ms); !s) return s.error();
    }
    if (auto s = read_platforms(root, hook.platforms); !s) return s.error();
    return hook;
}

std::string json_decode_failure(std::string_view json, size_t fail_pos) {
    std::string message = "failed to decode JSON string";
    // Position 0 stands for an unknown place and gives the message without context.
    if (fail_pos == 0 || fail_pos > json.size()) return message;
    size_t start = fail_pos;
    int line_feeds = 0;
    // Walks back at most 23 bytes to show what led up to the failure. It stops after a NUL or the
    // second line feed, or on an opening brace, which is included. In {"a":x} with fail_pos 5 it
    // reaches the brace at 0, so the message ends with the whole text.
    for (int step = 0; step < 23 && start > 0; ++step) {
        char c = json[start - 1];
        if (c == '\0') break;
        if (c == '\n' && ++line_feeds == 2) break;
        --start;
        if (c == '{') break;
    }
    // With at most 23 bytes spent before the failure, at least 7 of the 30 are left for what
    // follows it, if the text is that long.
    std::string_view context = json.substr(start, 30);
    if (!context.empty()) message += ": " + std::string(context);
    return message;
}

namespace {

// One lock for every record type: cJSON's failure state is shared by all its parses.
std::mutex& cjson_parse_mutex() {
    static auto& m = *new std::mutex;  // never destroyed: workers parse while we exit
    return m;
}

template <class T>
Result<T> read_record(const cJSON* root) {
    // Any type not named here goes to the hook reader, so a new record type needs its own branch.
    if constexpr (std::is_same_v<T, ProductsFile>)
        return read_products_file(root);
    else if constexpr (std::is_same_v<T, ProductsDoc>)
        return read_products_doc(root);
    else
        return read_hook_yaml(root);
}

}  // namespace

template <class T>
Result<T> decode(std::string_view text) {
    auto tree = yaml::parse_text(text);
    if (!tree) return tree.error();
    // An empty object stands in for a null document, so the reader returns a record of defaults.
    std::string json = tree->is_null() ? std::string("{}") : yaml::to_json(*tree);
    const char* end = nullptr;
    cJSON* root = nullptr;
    {
        // cJSON records every parse failure in process-wide state; server threads may decode
        // side by side. The failure position itself comes back through `end`.
        std::lock_guard<std::mutex> lock(cjson_parse_mutex());
        // The length bounds the parse, so json needs no terminator. The last argument, false,
        // means that text after the first value is not refused.
        root = cJSON_ParseWithLengthOpts(json.data(), json.size(), &end, false);
    }
    if (!root) {
        // A missing end position becomes 0, which json_decode_failure takes as unknown.
        size_t pos = end && end >= json.data() ? static_cast<size_t>(end - json.data()) : 0;
        return Result<T>::failure(json_decode_failure(json, pos));
    }
    Result<T> record = read_record<T>(root);
    // Must follow read_record, which walks the tree. The record owns its strings, so it outlives
    // the tree.
    cJSON_Delete(root);
    return record;
}

// The template's body is visible only here, so each type that other sources decode needs a line of
// its own.
template Result<ProductsFile> decode<ProductsFile>(std::string_view);
template Result<ProductsDoc> decode<ProductsDoc>(std::string_view);
template Result<HookYaml> decode<HookYaml>(std::string_view);

}  // namespace quillmesh::core::catalog
