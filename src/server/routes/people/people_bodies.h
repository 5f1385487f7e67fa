// The request and answer bodies of the people and role-binding routes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/people/people.h"
#include "platform/json/json_value.h"
#include "platform/result.h"
#include "server/bodies.h"

namespace quillmesh::server {

struct PersonSaveReq {
    std::string workspace;
    platform::json::Value person = empty_person();
    // Every "person" member was valid UTF-8 as sent: the document's text is made anew from
    // `person`, which would turn other bytes into U+FFFD before the store could refuse them.
    bool utf8 = true;

    static platform::json::Value empty_person();
};

struct PersonArchiveReq {
    std::string workspace;
};

struct PersonBindingsReq {
    std::string workspace;
    std::string recipe;
    // Role id to person id, in the order the role ids first appear.
    std::vector<std::pair<std::string, std::string>> roles;
};

struct PersonRoleBindingResp {
    std::string role;
    std::string person_id;
    std::vector<std::string> preferred_people;
};

struct PersonBindingsResp {
    bool ok = true;
    std::vector<PersonRoleBindingResp> roles;
};

// The members of a trimmed JSON object body. Each fails on anything that is not one well-formed
// JSON object, control bytes inside strings and unpaired surrogate escapes included, and
// matches keys decoded; every occurrence applies. Each "person" object is set member by member
// into `person`, a repeated name taking the later value in its first place, at every depth.
Status read_person_save_req(std::string_view object_text, PersonSaveReq& out);
Status read_person_archive_req(std::string_view object_text, PersonArchiveReq& out);
// A role's person id must be a string.
Status read_person_bindings_req(std::string_view object_text, PersonBindingsReq& out);

// One entry per role, in byte order of the role ids.
std::vector<PersonRoleBindingResp> person_binding_list(const core::people::PersonRoleBindings& map);

struct PersonResponse {
    bool ok = true;
    core::people::PersonDoc person;
};

struct PeopleListResponse {
    bool ok = true;
    std::vector<core::people::PersonDoc> people;
};

// Compact JSON, non-ASCII text as UTF-8, documents with their members in their order.
std::string to_json(const PersonBindingsResp& body);
std::string to_json(const PersonResponse& body);
std::string to_json(const PeopleListResponse& body);

}  // namespace quillmesh::server
