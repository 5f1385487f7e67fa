// A `gh api` call judged on what gh would send: the method, the path as gh builds the URL,
// and every field or body that decides the action.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/loop/gate_argv.h"

namespace quillmesh::core::loop {

// How an endpoint of the table finds its action.
enum class RestRule {
    fixed,         // `action`
    review_event,  // the review's event: APPROVE, REQUEST_CHANGES, else a comment
    fields,        // each field it sets: a state other than "open" closes, labels label,
                   // assignees assign, every other field is an edit ("push")
    repository,    // an edit ("push"), refused when it names who can see the repository
    refused,       // an account or access change, refused at every tier; `action` says what
                   // it does
};

// One REST endpoint where an action other than push is right. `shape` is matched by whole
// segments against the lower-cased, decoded path: "{n}" is a number, any other "{...}" one
// segment. A write the table does not name is "push", a DELETE "delete"; GET and HEAD read.
struct RestEndpoint {
    std::string_view method;
    std::string_view shape;
    RestRule rule;
    std::string_view action = "";
};
std::span<const RestEndpoint> rest_endpoints();

struct ApiJudgement {
    std::string action;
    // Why the gate refuses the call at any tier: a path, header or deciding body it cannot
    // let through.
    std::string refusal;
};
ApiJudgement judge_api_call(const GhCall& call);

struct ApiTarget {
    std::string repo;    // OWNER/NAME from a path below repos/, "" when it names none
    std::string number;  // the path's last segment when all digits
    std::string host;    // --hostname; "" for gh's default host
};
ApiTarget api_call_target(const GhCall& call);

// Where an api call sends text the agent wrote, for the attribution.
struct ApiBody {
    enum class Form {
        text,      // the rest of the word is the body
        file,      // the rest of the word names a file ("-": standard input) gh reads it from
        document,  // the rest of the word is a GraphQL document with body literals
        input,     // the rest of the word names the JSON body (--input)
    };
    Form form = Form::text;
    std::size_t word = 0;               // the argument that carries it
    std::size_t offset = 0;             // where the text, path or document starts in it
    std::vector<std::size_t> literals;  // a document's body literals, by byte offset
};
std::vector<ApiBody> api_call_bodies(const GhCall& call);

struct MarkedJson {
    std::string text;
    std::string error;  // why the body cannot be marked; "" when it is
};
// The JSON text with `block` in front of every string member named "body", at any depth.
MarkedJson mark_json_bodies(std::string_view text, std::string_view block);

}  // namespace quillmesh::core::loop
