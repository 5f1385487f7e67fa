// The request and answer bodies of the person-session routes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/people/people.h"
#include "platform/result.h"

namespace quillmesh::server {

struct PersonSessionStatusRequest {
    std::string workspace;
    std::string status;
    int32_t exit_code = -1;
};

// The members of a trimmed JSON object body into a record at its defaults. Both fail on
// anything that is not one well-formed JSON object, control bytes inside strings and unpaired
// surrogate escapes included. Keys match decoded; every occurrence applies, so the last wins.
Status read_person_session_create_request(std::string_view object_text,
                                          core::people::PersonSessionCreateRequest& out);
// exit_code is a number or a string holding one, read by whole_number (7.0 is 7, 1e3 is
// 1000), and must fit 32 bits.
Status read_person_session_status_request(std::string_view object_text,
                                          PersonSessionStatusRequest& out);

struct PersonSessionResponse {
    bool ok = true;
    core::people::PersonSession session;
};

struct PersonSessionsResponse {
    bool ok = true;
    std::vector<core::people::PersonSession> sessions;
    // "<record path>: <why>" for each record that stands there but cannot be read; written
    // only when there is one, and then `ok` is false.
    std::vector<std::string> unreadable = {};
};

// Compact JSON, non-ASCII text as UTF-8.
std::string to_json(const PersonSessionResponse& body);
std::string to_json(const PersonSessionsResponse& body);

}  // namespace quillmesh::server
