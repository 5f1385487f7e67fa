// The answer bodies shared by every route, and the guard's refusal answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/command_result.h"
#include "platform/json/json_value.h"
#include "platform/result.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct DenyErr {
    bool ok = false;
    std::string error;
};

struct MsgResp {
    bool ok = false;
    std::string message;
};

using CmdResp = core::Report;

// Compact JSON, non-ASCII text as UTF-8.
std::string to_json(const DenyErr& body);
std::string to_json(const MsgResp& body);
std::string to_json(const CmdResp& body);

// Copies ok, message and data; the command and its checks are not sent.
CmdResp cmd_resp_from(const core::CommandResult& result);

// One JSON object and nothing else: control bytes inside strings and unpaired surrogate
// escapes fail, as for every body read with its keys decoded.
Result<platform::json::Value> parse_body_object(std::string_view text);

// One text member's value: a string gives its text, null empties, an object or array gives
// its JSON text as written, and a number or boolean fails.
Status read_text_value(const platform::json::Value& value, std::string& field);

// Where one member of a request record goes, by its kind: text, bool, integer, list of text,
// map of text to text or generic JSON object.
using TextMap = std::map<std::string, std::string>;
using MemberTarget = std::variant<std::string*, bool*, std::int32_t*, std::vector<std::string>*,
                                  TextMap*, platform::json::Value*>;
// The members of a request record, each with the JSON key that fills it. An area's table
// writes straight into the options record of its command.
using BodyMembers = std::vector<std::pair<std::string_view, MemberTarget>>;
// How a body's keys meet the table's: their text as written between the quotes, or decoded.
enum class BodyKeys { as_written, decoded };
// Reads one JSON object into the members; `options` are the parser's. A text member takes a
// string's text, "" for null, the JSON text of an object or array, and fails on a number or
// boolean; a bool only true or false; an integer a whole number or a string holding one,
// within 32 bits; a list of text an array of strings, or null for none; a map the string
// members of an object, added to what it holds (null empties it); a generic object an
// object, or null for an empty one. Every occurrence of a key is applied, so the last one
// decides. Other keys are passed over.
Status read_members(std::string_view body, const BodyMembers& members,
                    const platform::json::ParseOptions& options,
                    BodyKeys keys = BodyKeys::as_written);

// The status a refusal message earns, from the words it holds.
int deny_status(std::string_view message);
// Answers the whole refusal: status from the message, a DenyErr body as JSON.
void respond_deny(Ctx& ctx, std::string_view message);
// A command's answer: status 200 (whatever its ok), the body as compact JSON.
void respond_cmd(Ctx& ctx, const CmdResp& body);
void respond_cmd(Ctx& ctx, const core::CommandResult& result);
// A DenyErr answer at a status the caller chose.
void respond_error(Ctx& ctx, int status, std::string_view message);

}  // namespace quillmesh::server
