#include "server/routes/memory/memory_requests.h"

#include <utility>
#include <vector>

#include "platform/json/json_value.h"
#include "platform/json/record_reader.h"

namespace quillmesh::server::routes::memory {
namespace {

namespace json = platform::json;

using MemberTable = std::vector<std::pair<std::string_view, std::string*>>;

Status read_record(std::string_view body, const MemberTable& table) {
    auto doc = json::parse(body, json::ParseOptions{.lone_surrogate_error = true});
    if (!doc) return doc.error();
    if (!doc->is_object())
        return Error{std::string("Expected object, but got ") + json::json_kind_name(doc->kind), 0};
    // Every occurrence is read in order, so the last one wins and a refused kind anywhere
    // fails the read.
    for (const auto& m : doc->members) {
        for (const auto& [key, field] : table) {
            if (m.raw_key != key) continue;
            const auto& v = m.value;
            switch (v.kind) {
                case json::Kind::String:
                    *field = v.text;
                    break;
                case json::Kind::Null:
                    field->clear();
                    break;
                case json::Kind::Object:
                case json::Kind::Array:
                    *field = std::string(v.raw());
                    break;
                case json::Kind::Number:
                case json::Kind::Bool:
                    return Error{
                        std::string("Expected string, but got ") + json::json_kind_name(v.kind), 0};
            }
        }
    }
    return ok_status();
}

}  // namespace

Status read_memory_file_add_req(std::string_view body, MemoryFileAddReq& out) {
    return read_record(body, {{"workspace", &out.workspace},
                              {"entry_type", &out.entry_type},
                              {"title", &out.title},
                              {"content", &out.content}});
}

Status read_memory_file_mut_req(std::string_view body, MemoryFileMutReq& out) {
    return read_record(
        body, {{"workspace", &out.workspace}, {"path", &out.path}, {"content", &out.content}});
}

}  // namespace quillmesh::server::routes::memory
