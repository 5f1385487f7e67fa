// Install receipts: what one install of one product for one target wrote and owns.
// One compact JSON line per <target>-<product>.json in the receipt directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace quillmesh::core::install {

struct ArtifactEntry {
    std::string path;
    std::string digest;     // first 16 hex chars of the file's SHA-256, or "missing"
    std::string ownership;  // "created" | "merged"
};

struct InstallReceipt {
    int schema_version = 0;
    std::string product;
    std::string target;
    std::string scope;
    std::string version;
    std::string installed_at;
    std::string source_digest;
    std::vector<ArtifactEntry> artifacts;
    // Directories the installs made, so uninstall can take back the ones it leaves empty;
    // written as "createdDirs" only when there are any.
    std::vector<std::string> created_dirs;
    std::string config_patches_json;  // raw JSON array text
    std::vector<std::string> secrets;
};

// The complete file text: compact JSON, non-ASCII escaped, with "configPatches" placed before
// an always empty "secrets" member, and one final line feed.
std::string render_receipt_text(const InstallReceipt& receipt);

// <target>-<product>.json
std::string receipt_file_name(const std::string& target, const std::string& product);
// $XDG_CONFIG_HOME/quillmesh/receipts, else <home>/.config/quillmesh/receipts.
std::string default_receipt_dir();
// The receipt folder a caller gave, else the default one; empty when there is no home.
std::string receipt_dir_or_default(const std::string& given);
// What install and uninstall say when neither variable names a home.
inline constexpr const char* kNoHomeMessage = "home directory not found: set HOME or USERPROFILE";

Result<InstallReceipt> parse_install_receipt(const std::string& text);
std::optional<InstallReceipt> load_install_receipt(const std::string& target,
                                                   const std::string& product,
                                                   const std::string& receipt_dir);
// The receipt in the file at `path` (an intent record too); none when it is not a regular
// file, cannot be read or does not parse.
std::optional<InstallReceipt> load_receipt_file(const std::string& path);
// The receipt in the file at `path`, none when nothing is there. Whatever else stands there
// (a pipe, a directory, a file too large for a receipt or one that does not parse as one) is
// an error naming the path and why, never taken for an absent receipt: the files it may own
// would be orphaned, or it would be written over.
Result<std::optional<InstallReceipt>> read_receipt_file(const std::string& path);
// A receipt file is a regular file of at most kMaxReceiptBytes.
inline constexpr std::uint64_t kMaxReceiptBytes = 4ULL * 1024 * 1024;
// First 16 hex chars of the SHA-256 of a regular file (read in pieces, whatever its size), or
// "missing" for anything else: absent, a directory, a pipe or device, unreadable.
std::string receipt_artifact_digest(const std::string& path);
// 16 lowercase hex digits: what receipt_artifact_digest gives for a file, never its sentinel.
bool is_artifact_digest(const std::string& digest);
// The path is a regular file itself (not a link), its recorded digest is well formed and the
// file still has it: only then is it what the receipt says was written.
bool artifact_unchanged(const ArtifactEntry& artifact);
bool receipt_path_escapes(std::string_view path);

}  // namespace quillmesh::core::install
