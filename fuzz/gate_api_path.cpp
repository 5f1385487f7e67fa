// The gate's reader of `gh api` paths on arbitrary bytes, and the endpoint table behind it:
// a path it reads has whole, decoded segments that name no other place, and every method
// on it gives one of the gate's actions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/loop/gate.h"
#include "core/loop/gate_api_path.h"

namespace loop = quillmesh::core::loop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view word(reinterpret_cast<const char*>(data), size);
    const loop::ApiPath p = loop::read_api_path(word);
    if (p.refusal.empty()) {
        std::string joined;
        for (const auto& seg : p.segments) {
            if (seg.empty() || seg == "." || seg == ".." ||
                seg.find_first_of("/\\") != std::string::npos)
                std::abort();
            for (const char c : seg)
                if (static_cast<unsigned char>(c) < 0x20) std::abort();
            joined += (joined.empty() ? "" : "/") + seg;
        }
        if (joined != p.path) std::abort();
    }
    static constexpr const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    for (const char* method : methods) {
        // After "--", whatever the word looks like, it is the path.
        const std::string action =
            loop::classify_gh_argv({"api", "-X", method, "--", std::string(word)});
        for (const auto& part : loop::gate_actions(action))
            if (part != "" && part != "push" && part != "merge" && part != "close" &&
                part != "comment" && part != "approve" && part != "request-changes" &&
                part != "delete" && part != "label" && part != "assign")
                std::abort();
        if (std::string(method) == "GET" && !action.empty() && !p.graphql) std::abort();
    }
    (void)loop::read_gh_repo_name(word);
    return 0;
}
