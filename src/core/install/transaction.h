// Staged writes committed together: each file is replaced atomically, every write is
// remembered so a failure undoes them all, and a receipt records what was written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/dir.h"
#include "core/install/receipt.h"
#include "core/install/text_chunks.h"
#include "platform/result.h"

namespace quillmesh::platform::fs {
class Disk;
}

namespace quillmesh::core::install {

struct StagedWrite {
    std::string_view path;     // in the transaction's `staged_paths`
    std::string_view content;  // the store's own bytes, or `owned`
    std::string ownership;     // "created" | "merged"
    std::shared_ptr<const std::string> owned;
};

struct CommittedWrite {
    std::string path;
    std::string ownership;
    bool created = false;
    std::string previous_content;
    bool restore_previous = false;
};

struct InstallTransactionOptions {
    bool dry_run = false;
    bool force = false;
    std::string receipt_dir;
    std::string data_root;
    std::string product;
    std::string scope;
    std::string version;
    std::string source_digest;
};

struct InstallTransaction {
    InstallReceipt receipt;
    bool dry_run = false;
    bool force = false;
    std::string receipt_dir;
    std::vector<StagedWrite> staged;
    TextChunks staged_paths;
    std::vector<CommittedWrite> committed;
    bool finished = false;
    std::string receipt_path;
    // Entries of the previous receipt for files this install still maps: a receipt written by
    // this commit keeps owning the ones it finds unchanged on disk.
    std::vector<ArtifactEntry> carried_artifacts;
    // Directories the running commit created, outermost first; a rollback removes the ones
    // it leaves empty, so a failed install leaves the tool directories as they were.
    std::vector<std::string> created_dirs;
    // Directories earlier installs made (from the previous receipt), kept in the new receipt
    // while they exist.
    std::vector<std::string> carried_dirs;
    // When set, the commit first writes an intent record here (a receipt of `intent_base`
    // plus every staged path), so files of a run killed before its receipt stay owned; the
    // record goes once the receipt is written, when nothing needed one, or with a rollback.
    std::string intent_path;
    std::vector<ArtifactEntry> intent_base;
    // An intent record of an interrupted run was folded in: write the receipt even when this
    // commit itself writes nothing.
    bool must_write_receipt = false;
    // File writes and renames; null: the real disk.
    platform::fs::Disk* disk = nullptr;
    // When set, every staged path lies below this folder (an install target inside a tree a
    // user clones, such as a project checkout): its folders and files are made, written,
    // replaced and taken back through the handle, so a link on the way leads nowhere but
    // inside and a folder swapped in meanwhile never takes a write. Receipts and the intent
    // record stay the user's own state.
    std::shared_ptr<const base::Dir> below;
    // After a failed commit: the staged path whose write failed, "" when the failure was
    // another step's.
    std::string failed_path;
    // Steps of the commit that failed without failing it (removing our own intent record or
    // temporary files), each a report line naming the path and why; callers print them.
    std::vector<std::string> notes;

    Status stage_write(std::string_view path, std::string content);
    // Appends a write with any ownership, after the same refusals as stage_write.
    Status stage(std::string_view path, std::string content, const std::string& ownership);
    // As stage, for a text that outlives the transaction (the embedded store's): the
    // transaction keeps a view, no copy.
    Status stage_view(std::string_view path, std::string_view content,
                      const std::string& ownership);
    // The receipt path, "" when no receipt was written, or an error after a rollback.
    Result<std::string> commit();
    // Undoes the running commit's writes, last first; returns what it could not undo, each
    // naming the path and why (the file stays as the commit left it).
    [[nodiscard]] std::vector<std::string> rollback_committed();
};

// <receipt path>.intent
std::string intent_record_path(const std::string& receipt_path);

// Readies `tx` for a commit that a kill may interrupt, under the lock of its receipt at
// `receipt_path`: a commit first writes an intent record beside the receipt; the record a
// killed run left is folded into `previous` (the receipt loaded before); and the temporary
// files killed runs left beside the receipt, the record and the files either names or
// `destinations` lists are removed, and the files a killed removal set aside beside those
// `previous` owns are settled (settle_abandoned_quarantines). Returns the report lines of
// what it found.
std::vector<std::string> prepare_interruptible_commit(InstallTransaction& tx,
                                                      const std::string& receipt_path,
                                                      std::optional<InstallReceipt>& previous,
                                                      const std::vector<std::string>& destinations);

InstallTransaction new_install_transaction(const std::string& target,
                                           const InstallTransactionOptions& options);

}  // namespace quillmesh::core::install
