// A `gh api` call judged on what gh would send: the method, the path as gh builds the URL,
// and every field or body that decides the action.
#pragma once

#include <string>

#include "core/loop/gate_argv.h"

namespace quillmesh::core::loop {

struct ApiJudgement {
    std::string action;
    // Why the gate refuses the call at any tier: a path or a deciding body it cannot read.
    std::string refusal;
};
ApiJudgement judge_api_call(const GhCall& call);

struct ApiTarget {
    std::string repo;    // OWNER/NAME from a path below repos/, "" when it names none
    std::string number;  // the path's last segment when all digits
    std::string host;    // --hostname; "" for gh's default host
};
ApiTarget api_call_target(const GhCall& call);

}  // namespace quillmesh::core::loop
