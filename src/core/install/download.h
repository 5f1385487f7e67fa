// Capability-data releases: fetch a release archive, unpack and check it, and activate its
// data tree as the cache in the user's data directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/fs_service.h"
#include "platform/result.h"

namespace quillmesh::core::install {

struct DataSync {
    std::string user_agent = "quillmesh";
    std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
    bool follow_redirects = true;
    bool offline = false;
    // Its data directory is the cache that a promotion replaces.
    base::FsService fs;
    // Address of the repository whose tag archives are releases; empty: release_base_url().
    std::string release_base;
    std::uint64_t max_archive_bytes = 256ull * 1024 * 1024;
    // What the archive may unpack to, checked before extracting.
    std::uint64_t max_unpacked_bytes = 512ull * 1024 * 1024;
    std::uint64_t max_members = 100000;
    // The whole transfer, beside `timeout` for a stalled one.
    std::chrono::nanoseconds total_timeout{std::chrono::minutes(10)};

    // Downloads the release of `version` ("1.2.3" or "v1.2.3"; empty: the built-in data's
    // version) and activates it. Returns the cache directory. Steps that failed without failing
    // it (a scratch folder of ours that could not be removed) go to `notes`, each naming the
    // path and why; a failure's message names them itself.
    [[nodiscard]] Result<std::string> download_data(
        const std::string& version, std::vector<std::string>* notes = nullptr) const;
    // Copies the data subdirectories of `staging_root` beside the cache, marks the copy with
    // `version` and swaps it in; the previous cache survives any failure. `notes` as above.
    [[nodiscard]] Result<std::string> promote_staging(
        const std::string& staging_root, const std::string& version,
        std::vector<std::string>* notes = nullptr) const;
    // Clears what killed runs left: staging directories of processes that no longer run, and
    // an aside cache (".previous.<pid>") that never got back when no cache is active. Returns
    // what it could not clear, each naming the path and why.
    [[nodiscard]] std::vector<std::string> recover_interrupted() const;
};

// QUILLMESH_RELEASE_BASE_URL when set, else the project's repository on its hosting service.
std::string release_base_url();
// "v" + version for a bare version, the trimmed text when it already starts with "v".
std::string release_tag(const std::string& version);
std::string release_archive_url(const std::string& base, const std::string& tag);

// A directory holding profiles/ and skills/ or loops/.
bool is_valid_data_root(const std::string& path);
// Trimmed, with one leading lowercase "v" removed.
std::string strip_v_prefix(const std::string& text);

}  // namespace quillmesh::core::install
