/*
 * Removes files that an earlier install created and the current mappings no longer name, and
 * returns report lines about them. Each recorded artifact passes a chain of checks on ownership,
 * path, location under the home directory and content, and the first one that fails leaves the
 * file in place. Files that pass them all are removed, or merely listed in a dry run.
 */
#include "core/install/stale.h"

#include "core/base/constants.h"
#include "core/base/paths.h"
#include "core/install/files.h"
#include "core/install/receipt.h"
#include "core/install/transaction.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::install {

// A receipt that is absent or does not load comes back empty, so nothing is removed and no line is
// returned.
std::vector<std::string> cleanup_stale_install_files(const std::string& target,
                                                     const std::string& receipt_dir,
                                                     const std::string& home,
                                                     const InstallMappings& mappings,
                                                     bool dry_run) {
    return cleanup_stale_install_files(
        load_install_receipt(target, std::string(base::profiles_product), receipt_dir), home,
        mappings, dry_run);
}

std::vector<std::string> cleanup_stale_install_files(const std::optional<InstallReceipt>& previous,
                                                     const std::string& home,
                                                     const InstallMappings& mappings,
                                                     bool dry_run) {
    std::vector<std::string> lines;
    if (!previous || previous->artifacts.empty()) return lines;

    const MappedDestinations mapped(mappings);
    const std::string real_home = base::real_path(home);

    int count = 0;
    for (const auto& a : previous->artifacts) {
        // Merged files also hold settings that were there before, and mapped ones are still in
        // use, so both are passed over without a line.
        if (a.ownership != "created" || mapped.contains(a.path)) continue;
        // Parsing already refuses such paths, but this overload takes a receipt from any caller.
        if (receipt_path_escapes(a.path)) {
            lines.push_back("  ⚠  Skipping stale path escape: " + a.path);
            continue;
        }
        // A link at a stale path is the user's: checking through it and unlinking it would
        // remove what we never wrote.
        if (!base::path_exists(a.path)) continue;
        if (base::is_symlink(a.path)) {
            lines.push_back("  ⚠  Skipping stale path that is a symbolic link: " + a.path);
            continue;
        }
        std::string real = base::real_path(a.path);
        // Both sides are resolved, so a link in a parent directory cannot make a place outside
        // home look like one inside. The added slash keeps /home/ab from matching a home of
        // /home/a. If either path does not resolve, the file stays.
        if (real_home.empty() || real.empty() || real.rfind(real_home + "/", 0) != 0) {
            lines.push_back("  ⚠  Skipping stale path outside user home: " + a.path);
            continue;
        }
        auto content = base::read_text_file(a.path, user_file_read);
        if (!content) {
            lines.push_back("  ⚠  Skipping unreadable stale file: " + a.path);
            continue;
        }
        // The hash is cut to the 16 digits that a receipt records. An artifact recorded as
        // "missing" has no digest to match and is left alone.
        if (!is_artifact_digest(a.digest) ||
            a.digest != platform::crypto::sha256_hex(*content).substr(0, 16)) {
            lines.push_back("  ⚠  Skipping stale file changed since Quillmesh installed it: " +
                            a.path);
            continue;
        }
        // Comes after the checks, so a dry run names and counts the same files a real run would
        // try to remove.
        if (dry_run) {
            lines.push_back("  [dry]   Would remove stale Quillmesh-owned file: " + a.path);
            ++count;
            continue;
        }
        // A failed removal is reported but not counted, and the loop goes on with the next
        // artifact.
        if (auto removed = remove_file(a.path); !removed) {
            lines.push_back("  ⚠  Failed to remove stale: " + a.path + ": " + removed.message());
            continue;
        }
        lines.push_back("  -  Removed stale: " + a.path);
        ++count;
    }
    if (count > 0) {
        lines.push_back(
            dry_run ? "  [info]  " + std::to_string(count) +
                          " stale Quillmesh-owned file(s) would be removed from prior install"
                    : "  [info]  Cleaned " + std::to_string(count) +
                          " stale Quillmesh-owned file(s) from prior install");
    }
    return lines;
}

}  // namespace quillmesh::core::install
