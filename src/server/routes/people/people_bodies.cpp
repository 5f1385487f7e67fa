/*
 * Turns the JSON bodies of the people routes into request structs, and their answers into JSON
 * text. Each reader parses the whole object first and then applies the known members in body
 * order, ignoring other names. A person document is rebuilt through set_member and collapsed,
 * which call each other down the nesting, so that it holds each name once per object. The readers
 * write into the caller's struct as they go, so after a failure it may be half filled.
 */
#include "server/routes/people/people_bodies.h"

#include <algorithm>

#include "platform/json/json_writer.h"
#include "platform/text/decode.h"

namespace quillmesh::server {

namespace json = platform::json;

namespace {

// Declared ahead because set_member needs it and it needs set_member.
json::Value collapsed(const json::Value& v);

// Sets one member into an object: a name already there takes the new value in its place.
void set_member(json::Value& object, const json::Member& m) {
    // Setting a=1, b=2, a=3 leaves a=3, b=2. The first raw_key stays with the entry, even if the
    // later name was spelled with other escapes.
    for (auto& have : object.members) {
        if (have.key != m.key) continue;
        have.value = collapsed(m.value);
        return;
    }
    object.members.push_back({m.key, m.raw_key, collapsed(m.value)});
}

// The value with every repeated name inside it collapsed onto its first place.
json::Value collapsed(const json::Value& v) {
    if (v.is_array()) {
        json::Value out = v;
        for (auto& item : out.items) item = collapsed(item);
        return out;
    }
    if (!v.is_object()) return v;
    // Copying first keeps the value's other fields; only the members are rebuilt, one by one.
    json::Value out = v;
    out.members.clear();
    for (const auto& m : v.members) set_member(out, m);
    return out;
}

void write_document(json::Writer& w, const core::people::PersonDoc& doc) {
    json::write_value(w, doc, json::NumberStyle::normalised);
}

}  // namespace

// Makes the default an object, so that a body without "person" still gives a document in which a
// lookup simply finds no member.
json::Value PersonSaveReq::empty_person() {
    json::Value v;
    v.kind = json::Kind::Object;
    return v;
}

Status read_person_save_req(std::string_view object_text, PersonSaveReq& out) {
    auto doc = parse_body_object(object_text);
    if (!doc) return doc.error();
    for (const auto& m : doc->members) {
        if (m.key == "workspace") {
            if (auto read = read_text_value(m.value, out.workspace); !read) return read;
        } else if (m.key == "person") {
            // Joined with the earlier result, so one bad "person" member keeps the flag false even
            // when a later member replaces its content.
            out.utf8 = out.utf8 && platform::text::is_valid_utf8(m.value.raw());
            // Null drops what earlier "person" members set, while objects add up: {"a":1} then
            // {"b":2} gives both, but with a null between them only b is left.
            if (m.value.is_null()) {
                out.person.members.clear();
            } else if (m.value.is_object()) {
                for (const auto& member : m.value.members) set_member(out.person, member);
            } else {
                return Status::failure("person must be an object");
            }
        }
    }
    return ok_status();
}

Status read_person_archive_req(std::string_view object_text, PersonArchiveReq& out) {
    auto doc = parse_body_object(object_text);
    if (!doc) return doc.error();
    // Only the workspace is taken, yet a body malformed elsewhere has already failed in the parse
    // above.
    for (const auto& m : doc->members)
        if (m.key == "workspace")
            if (auto read = read_text_value(m.value, out.workspace); !read) return read;
    return ok_status();
}

Status read_person_bindings_req(std::string_view object_text, PersonBindingsReq& out) {
    auto doc = parse_body_object(object_text);
    if (!doc) return doc.error();
    for (const auto& m : doc->members) {
        if (m.key == "workspace" || m.key == "recipe") {
            auto& field = m.key == "workspace" ? out.workspace : out.recipe;
            if (auto read = read_text_value(m.value, field); !read) return read;
        } else if (m.key == "roles") {
            // Null drops the roles gathered so far; an empty object would leave them as they are.
            if (m.value.is_null()) {
                out.roles.clear();
                continue;
            }
            if (!m.value.is_object()) return Status::failure("roles must be an object");
            for (const auto& entry : m.value.members) {
                if (!entry.value.is_string()) return Status::failure("a person id must be text");
                // A role named twice keeps its first place and takes the later id. An empty id is
                // stored too, as bind_roles reads it as clearing the role.
                auto have = std::find_if(out.roles.begin(), out.roles.end(),
                                         [&](const auto& r) { return r.first == entry.key; });
                if (have != out.roles.end())
                    have->second = entry.value.text;
                else
                    out.roles.emplace_back(entry.key, entry.value.text);
            }
        }
    }
    return ok_status();
}

std::vector<PersonRoleBindingResp> person_binding_list(
    const core::people::PersonRoleBindings& map) {
    // The sort works on this copy, so the order of the stored bindings is not touched.
    std::vector<PersonRoleBindingResp> list;
    for (const auto& [role, binding] : map)
        list.push_back({role, binding.person_id, binding.preferred_people});
    // std::string orders by unsigned bytes.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.role < b.role; });
    return list;
}

std::string to_json(const PersonBindingsResp& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).key("roles").begin_array();
    for (const auto& r : body.roles) {
        w.begin_object()
            .member("role", r.role)
            .member("person_id", r.person_id)
            .member("preferred_people", r.preferred_people)
            .end_object();
    }
    w.end_array().end_object();
    return w.take();
}

// The document is written as a nested value right after its key, not as quoted text.
std::string to_json(const PersonResponse& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).key("person");
    write_document(w, body.person);
    w.end_object();
    return w.take();
}

std::string to_json(const PeopleListResponse& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).key("people").begin_array();
    for (const auto& person : body.people) write_document(w, person);
    w.end_array().end_object();
    return w.take();
}

}  // namespace quillmesh::server
