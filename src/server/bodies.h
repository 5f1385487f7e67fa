// The answer bodies shared by every route, and the guard's refusal answer.
#pragma once

#include <string>
#include <string_view>

#include "core/base/command_result.h"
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

struct CmdResp {
    bool ok = false;
    std::string message;
    core::OrderedData data;
};

// Compact JSON, non-ASCII text as UTF-8.
std::string to_json(const DenyErr& body);
std::string to_json(const MsgResp& body);
std::string to_json(const CmdResp& body);

// Copies ok, message and data; the command and its checks are not sent.
CmdResp cmd_resp_from(const core::CommandResult& result);

// The status a refusal message earns, from the words it holds.
int deny_status(std::string_view message);
// Answers the whole refusal: status from the message, a DenyErr body as JSON.
void respond_deny(Ctx& ctx, std::string_view message);
// A DenyErr answer at a status the caller chose.
void respond_error(Ctx& ctx, int status, std::string_view message);

}  // namespace quillmesh::server
