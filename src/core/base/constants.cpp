#include "core/base/constants.h"

#include "core/base/store.h"
#include "platform/crypto/sha256.h"

#ifndef QUILLMESH_EMBEDDED_COMMIT
#define QUILLMESH_EMBEDDED_COMMIT "0000000"
#endif

namespace quillmesh::core::base {

extern const std::string_view embedded_commit = QUILLMESH_EMBEDDED_COMMIT;

const std::vector<std::pair<std::string, std::string>>& mcp_pinned_shas() {
    // The pins follow the templates this build carries, so a data root on disk whose
    // template differs from the built-in one is detected.
    static const auto pins = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (std::string_view id : mcp_pinned_providers) {
            std::string key = "mcp/templates/" + std::string(id) + "/config.template.json";
            if (auto text = embedded_read_file(key))
                out.emplace_back(std::string(id), platform::crypto::sha256_hex(*text));
        }
        return out;
    }();
    return pins;
}

}  // namespace quillmesh::core::base
