#include "server/help_results.h"

#include <utility>

namespace quillmesh::server {

namespace {

// Written before the listener starts, only read afterwards.
HelpResults& results() {
    static auto& set = *new HelpResults;  // never destroyed: workers read it while we exit
    return set;
}

}  // namespace

void set_help_results(HelpResults given) {
    results() = std::move(given);
}

std::optional<core::CommandResult> help_result(std::string_view command,
                                               const std::string& workspace) {
    const auto& given = results();
    if (!given) return std::nullopt;
    return given(command, workspace);
}

}  // namespace quillmesh::server
