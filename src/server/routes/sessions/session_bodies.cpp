/*
 * Turns request bodies into records and answers into JSON text. Both readers parse the body with
 * parse_body_object before touching the caller's record, then walk its members in order and write
 * the known ones straight into it; unknown keys are passed over. The writers build their text in
 * one json::Writer and leave the encoding of a session to core::people.
 */
#include "server/routes/sessions/session_bodies.h"

#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"
#include "server/bodies.h"

namespace quillmesh::server {

namespace json = platform::json;

namespace {

// The kind is tested first so that `true` is told it must be a number, while 2147483648, one past
// the range, is told it is not a 32-bit integer. `out` is written on success alone.
Status read_exit_code(const json::Value& v, int32_t& out) {
    if (v.kind != json::Kind::Number && !v.is_string())
        return Status::failure("exit_code must be a number");
    auto n = json::int32_value(v);
    if (!n) return Status::failure("exit_code is not a 32-bit integer");
    out = *n;
    return ok_status();
}

}  // namespace

Status read_person_session_create_request(std::string_view object_text,
                                          core::people::PersonSessionCreateRequest& out) {
    auto doc = parse_body_object(object_text);
    if (!doc) return doc.error();
    const std::pair<std::string_view, std::string*> fields[] = {{"workspace", &out.workspace},
                                                                {"person_id", &out.person_id},
                                                                {"project_id", &out.project_id},
                                                                {"provider", &out.provider},
                                                                {"model", &out.model}};
    for (const auto& m : doc->members) {
        for (const auto& [key, field] : fields) {
            if (m.key != key) continue;
            // A failure leaves the fields read so far in `out`, so the caller must drop the
            // record.
            if (auto read = read_text_value(m.value, *field); !read) return read;
        }
    }
    return ok_status();
}

Status read_person_session_status_request(std::string_view object_text,
                                          PersonSessionStatusRequest& out) {
    auto doc = parse_body_object(object_text);
    if (!doc) return doc.error();
    for (const auto& m : doc->members) {
        // Stays ok for an unknown key, which is how such a member is ignored.
        Status read = ok_status();
        if (m.key == "workspace")
            read = read_text_value(m.value, out.workspace);
        else if (m.key == "status")
            read = read_text_value(m.value, out.status);
        else if (m.key == "exit_code")
            read = read_exit_code(m.value, out.exit_code);
        if (!read) return read;
    }
    return ok_status();
}

std::string to_json(const PersonSessionResponse& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).key("session");
    core::people::encode_value(w, body.session);
    w.end_object();
    return w.take();
}

std::string to_json(const PersonSessionsResponse& body) {
    json::Writer w;
    // `ok` is not derived from `unreadable` here; the caller sets it, as person_sessions_list
    // does.
    w.begin_object().member("ok", body.ok).key("sessions").begin_array();
    for (const auto& session : body.sessions) core::people::encode_value(w, session);
    w.end_array();
    if (!body.unreadable.empty()) {
        w.key("unreadable").begin_array();
        for (const auto& why : body.unreadable) w.value(why);
        w.end_array();
    }
    w.end_object();
    return w.take();
}

}  // namespace quillmesh::server
