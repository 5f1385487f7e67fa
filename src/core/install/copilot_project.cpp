/*
 * Installs and removes one Copilot instructions file in a linked project, each as a review call
 * followed by an apply call. The review returns a token hashed from the state it saw, and the
 * apply call must bring the same token or the change is refused. Installing does not replace an
 * existing regular file and records the new one in a receipt; removing acts only on the file such
 * a receipt names, while its digest still matches. Both begin with open_project and take their
 * names from places_for, so a receipt written by one is found by the other.
 */
#include "core/install/copilot_project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/files/files.h"
#include "core/install/files.h"
#include "core/install/receipt.h"
#include "core/install/transaction.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::install {
namespace {

// Relative to the checkout's handle; ProjectPlaces::dest is the same file by absolute path.
// places_for and the quarantine name in copilot_project_remove spell out .github themselves, so a
// change here has to be made there too.
constexpr const char* kRelPath = ".github/copilot-instructions.md";
// Goes into the receipt's file name and is compared again on removal; with another value, receipts
// already written would no longer be found.
constexpr const char* kTarget = "copilot-repository";
constexpr const char* kProfile = "profiles/copilot/copilot-instructions.md";

struct ProjectPlaces {
    // The project checkout, opened once from the path its registered link leads to: the
    // instructions are written, set aside and removed below it, never by path.
    std::shared_ptr<const base::Dir> checkout;
    std::string root;  // real path of the project checkout
    std::string github;
    std::string dest;
    std::string product;
    // Carries the whole real path, where product has only a short hash of it. Removal compares
    // both, so a receipt from another checkout whose short hash happens to be equal is still
    // turned down.
    std::string scope;
};

ProjectPlaces places_for(const std::string& root) {
    ProjectPlaces p;
    p.root = base::real_path(root);
    if (p.root.empty()) p.root = root;
    p.github = base::path_join(root, ".github");
    p.dest = base::path_join(p.github, "copilot-instructions.md");
    // Twelve hex digits, 48 bits of the path's hash, keep the receipts of different checkouts
    // apart in the shared receipt folder.
    p.product = "quillmesh-copilot-" + platform::crypto::sha256_hex(p.root).substr(0, 12);
    p.scope = "project:" + p.root;
    return p;
}

std::string receipt_path_for(const ProjectPlaces& p, const std::string& receipt_dir) {
    const std::string dir = receipt_dir_or_default(receipt_dir);
    return base::path_join(dir, receipt_file_name(kTarget, p.product));
}

CopilotProjectInstallReport finish(CopilotProjectInstallReport r, const std::string& status,
                                   bool ok, const std::string& message) {
    r.status = status;
    r.ok = ok;
    r.message = message;
    return r;
}

// Resolves the linked project into `p` and refuses a symbolic link on the way to the
// destination, with `link_message`; on failure the report carries the reason.
bool open_project(const std::string& workspace, const std::string& project,
                  CopilotProjectInstallReport& r, ProjectPlaces& p, const std::string& link_message,
                  platform::fs::Disk* disk = nullptr) {
    r.project = project;
    auto root = files::resolve_project_files_root(workspace, project);
    if (!root) {
        r.message = "Could not resolve a linked project: " + root.message();
        return false;
    }
    r.path = kRelPath;
    p = places_for(*root);
    base::Dir::Options options;
    options.disk = disk;
    options.path_is_real = true;
    auto checkout = base::Dir::open_root(*root, options);
    if (!checkout) {
        r.message = "Could not resolve a linked project: " + checkout.message();
        return false;
    }
    p.checkout = std::make_shared<const base::Dir>(std::move(*checkout));
    // Both names are looked at, since a linked .github would carry a write or removal elsewhere
    // just as a linked file would.
    if (base::is_symlink(p.github) || base::is_symlink(p.dest)) {
        r = finish(std::move(r), "unsafe-path", false, link_message);
        return false;
    }
    return true;
}

}  // namespace

// Computes the state and token first, then turns away stale applies, then existing files, and only
// after that previews or writes. An apply call thus passes the same checks as the review before
// it.
CopilotProjectInstallReport copilot_project_install(const std::string& workspace,
                                                    const std::string& project,
                                                    const std::string& review_token, bool apply,
                                                    const std::string& receipt_dir,
                                                    platform::fs::Disk* disk) {
    CopilotProjectInstallReport r;
    ProjectPlaces p;
    if (!open_project(workspace, project, r, p,
                      "The project contains a symbolic link at the Copilot destination. No files "
                      "were changed.",
                      disk))
        return r;
    if (base::path_lexists(p.github) && !base::is_directory(p.github))
        return finish(
            r, "path-conflict", false,
            "The project already has a non-directory .github path. No files were changed.");
    auto profile_view = base::embedded_read_file(kProfile);
    if (!profile_view)
        return finish(
            r, "unavailable", false,
            "The packaged GitHub Copilot profile is unavailable: " + profile_view.message());
    const std::string profile(*profile_view);

    const bool dest_is_file = base::is_regular_file(p.dest);
    Result<std::string> existing =
        dest_is_file ? base::read_text_file(p.dest, user_file_read) : Result(std::string());
    std::string state = "absent";
    // An unreadable file is hashed as empty text only to complete the token; the failed read ends
    // the call further down, before anything is written.
    if (dest_is_file)
        state = "file:" + platform::crypto::sha256_hex(existing ? *existing : std::string());
    // Binds the token to the checkout, the project name, the bundled profile and the destination.
    // If a file appears after the review, "absent" becomes "file:" and a hash, the tokens differ,
    // and the apply call ends as stale-review.
    const std::string token = platform::crypto::sha256_hex(
        p.root + "\n" + project + "\n" + platform::crypto::sha256_hex(profile) + "\n" + state);

    if (apply && (review_token.empty() || review_token != token))
        return finish(r, "stale-review", false,
                      "The project changed after review. Nothing was written; review the current "
                      "project state again.");
    // Apply calls come through here as well: a matching token does not permit overwriting, and
    // each branch in this block returns.
    if (dest_is_file) {
        if (!existing)
            return finish(r, "unreadable", false,
                          "Could not read the existing Copilot instructions.");
        r.review_token = token;
        if (*existing == profile) {
            r.content = profile;
            return finish(
                r, "current", true,
                "The Quillmesh Copilot profile is already present and matches the bundled "
                "version. No files were changed.");
        }
        return finish(r, "preserved-existing", true,
                      "An existing .github/copilot-instructions.md is preserved. Review or move it "
                      "yourself before installing the Quillmesh profile.");
    }
    if (!apply) {
        r.content = profile;
        r.review_token = token;
        return finish(
            r, "ready", true,
            "Review one new file in this project’s .github folder. Existing files are never "
            "overwritten.");
    }

    InstallTransactionOptions opts;
    opts.receipt_dir = receipt_dir;
    opts.product = p.product;
    opts.scope = p.scope;
    InstallTransaction tx = new_install_transaction(kTarget, opts);
    tx.disk = disk;
    tx.below = p.checkout;
    if (auto staged = tx.stage_write(p.dest, profile); !staged)
        return finish(r, "failed", false,
                      "Could not stage the Copilot profile: " + staged.message());
    auto committed = tx.commit();
    if (!committed)
        return finish(r, "failed", false,
                      "Could not safely install the Copilot profile: " + committed.message());
    // A commit can succeed without recording an artifact. Without this test such a run would be
    // reported as installed with files_written at 0.
    if (tx.receipt.artifacts.empty())
        return finish(
            r, "stale-review", false,
            "The destination changed during installation. No receipt was recorded; review "
            "the project again.");
    r.content = profile;
    r.review_token = token;
    r.files_written = static_cast<std::int32_t>(tx.receipt.artifacts.size());
    return finish(r, "installed", true,
                  "Installed Quillmesh instructions for GitHub Copilot in " + project +
                      ". Restart or reopen Copilot in that repository to load the instructions.");
}

// The receipt must name this exact file, and the file's digest must equal the recorded one. The
// file is then moved aside, checked again and deleted. The receipt goes last, so a failure before
// that point keeps the proof of ownership for another attempt.
CopilotProjectInstallReport copilot_project_remove(const std::string& workspace,
                                                   const std::string& project,
                                                   const std::string& review_token, bool apply,
                                                   const std::string& receipt_dir) {
    CopilotProjectInstallReport r;
    ProjectPlaces p;
    if (!open_project(workspace, project, r, p,
                      "The project now contains a symbolic link at the Copilot destination. No "
                      "files were removed."))
        return r;
    const std::string receipt_file = receipt_path_for(p, receipt_dir);
    auto receipt_text = base::is_regular_file(receipt_file)
                            ? base::read_text_file(receipt_file, {.max_bytes = kMaxReceiptBytes})
                            : Result<std::string>::failure("absent");
    if (!receipt_text)
        return finish(
            r, "no-receipt", false,
            "No Quillmesh receipt proves ownership of this project file. Nothing was removed.");
    auto receipt = parse_install_receipt(*receipt_text);
    if (!receipt)
        return finish(r, "invalid-receipt", false,
                      "The project receipt is invalid. Nothing was removed.");
    // The count is tested before artifacts[0] is read, so an empty list is not indexed. An
    // ownership other than "created" does not allow a deletion, even when the path matches.
    if (receipt->target != kTarget || receipt->product != p.product || receipt->scope != p.scope ||
        receipt->artifacts.size() != 1 || receipt->artifacts[0].path != p.dest ||
        receipt->artifacts[0].ownership != "created")
        return finish(
            r, "invalid-receipt", false,
            "The receipt does not identify this Quillmesh-owned project instructions file. "
            "Nothing was removed.");
    // A removal killed after setting the file aside left it beside the destination. What
    // became of it is said with whatever this removal then says.
    std::string settled;
    // Done only for apply, so a review leaves such files alone. It runs before the destination is
    // examined, so the checks and the token below see the state it leaves behind.
    if (apply)
        for (const auto& f : settle_abandoned_quarantines(p.dest))
            settled += " " + base::trim(f.line());
    auto end = [&](const char* status, bool ok, const std::string& message) {
        return finish(r, status, ok, message + settled);
    };
    if (!base::is_regular_file(p.dest))
        return end(
            "already-absent", true,
            "The receipted instructions file is already absent. No project file was changed.");

    const std::string recorded = receipt->artifacts[0].digest;
    const std::string current = receipt_artifact_digest(p.dest);
    // Unlike the install token, this one covers the receipt's text, so a receipt rewritten after
    // the review makes the token stale even when the file is unchanged.
    const std::string token =
        platform::crypto::sha256_hex(p.root + "\n" + project + "\n" +
                                     platform::crypto::sha256_hex(*receipt_text) + "\n" + current);
    auto modified = [&]() {
        r.review_token = token;
        return end("modified", true,
                   "This file changed after Quillmesh created it. The project copy and receipt are "
                   "preserved.");
    };
    if (!apply) {
        if (current != recorded) return modified();
        r.review_token = token;
        return end(
            "ready-remove", true,
            "Review removal of the unchanged, receipt-owned .github/copilot-instructions.md. No "
            "other project files will be touched.");
    }
    if (review_token.empty() || review_token != token)
        return end("stale-review", false,
                   "The file changed after removal review. Nothing was removed; review the current "
                   "project state again.");
    // A matching token only shows that nothing changed since the review. A file that was already
    // modified by then has a matching token too, and this test keeps it from being deleted.
    if (current != recorded) return modified();

    const std::string quarantine =
        base::temp_path_within_limit(p.dest, ".quillmesh-removal-" + std::to_string(::getpid()));
    // Set aside, looked at and removed below the checkout's handle.
    const base::Dir& checkout = *p.checkout;
    const std::string q_rel = std::string(".github/") + base::base_name(quarantine);
    if (checkout.stat(q_rel))
        return end("recovery-conflict", false,
                   "A recovery file already exists beside the destination. No files were removed.");
    // Moved first and checked afterwards: the digest above may be outdated by now, and the one
    // taken below describes the file that was actually moved.
    if (auto moved = checkout.rename_noreplace(kRelPath, checkout, q_rel); !moved)
        return end("failed", false,
                   "Could not safely quarantine the project file: " + moved.message());
    auto set_aside = checkout.stat(q_rel);
    if (!set_aside || S_ISLNK(set_aside->st_mode) ||
        receipt_artifact_digest(quarantine) != recorded) {
        // The file goes back only to a free name, so whatever has appeared at the destination
        // meanwhile is not replaced.
        if (!checkout.stat(kRelPath) && !checkout.rename_noreplace(q_rel, checkout, kRelPath))
            return end(
                "recovery-required", false,
                "The file changed during removal and could not be restored automatically. It "
                "is preserved at " +
                    quarantine + ".");
        return end("stale-review", false,
                   "The file changed during removal. It was preserved; review the project again.");
    }
    if (!checkout.remove(q_rel))
        return end("recovery-required", false,
                   "Could not remove the quarantined file; it is preserved at " + quarantine + ".");
    // Set before the receipt is dropped, so a receipt-cleanup-required report still counts the
    // project file as removed.
    r.files_removed = 1;
    if (!remove_file(receipt_file))
        return end("receipt-cleanup-required", false,
                   "The instructions file was removed, but its receipt remains at " + receipt_file +
                       ". Refresh installation evidence to reconcile it.");
    return end("removed", true,
               "Removed the unchanged Quillmesh Copilot instructions from " + project +
                   ". Other files in .github were left alone.");
}

}  // namespace quillmesh::core::install
