/*
 * Reads the install records of each chosen tool, turns them into a removal plan with a hash token,
 * and takes away the files that are still as recorded. run_uninstall settles the tool list, builds
 * the plan, compares its token with the caller's and then runs one ToolUninstall per known tool.
 * Inside a tool the order matters: the lock comes before the records are read, each file is
 * checked and moved aside before it is deleted, and the records are settled last. A step that
 * fails ends that tool before its records are touched, so a later run can pick up what is left. A
 * dry run passes through the same checks without the lock or the writes.
 */
#include "core/install/uninstall.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "core/agent_tools/agent_tools.h"
#include "core/base/constants.h"
#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/install/data_root.h"
#include "core/install/files.h"
#include "core/install/receipt.h"
#include "core/install/transaction.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::install {
namespace {

// The one ownership value that lets a file be removed. An update records "merged" for files that
// hold the user's content too, and those are skipped here because they do not equal this.
const std::string kOwned = "created";

// An update names its receipt from the same parts, so both commands lock and read one record per
// tool.
std::string receipt_path_for(const std::string& receipt_dir, const std::string& target) {
    return base::path_join(receipt_dir,
                           receipt_file_name(target, std::string(base::profiles_product)));
}

// An unlisted id gives no value: the plan passes over it and run_uninstall reports it as unknown.
// Callers ask here before the name becomes part of a file path.
std::optional<std::string> target_of(const std::string& tool) {
    // Each tool's install receipts carry its own name as their target.
    if (!base::list_contains(agent_tools::installable_ids(), tool)) return std::nullopt;
    return tool;
}

// The error_code form reports failure without throwing, so an unreadable link becomes "?" in the
// plan. The link's stored target is returned unresolved; pointing the link elsewhere therefore
// changes the plan.
std::string link_target(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string("?") : target.string();
}

// Finds tools by file name alone, without opening a record. A directory that is absent or cannot
// be listed gives an empty list, which run_uninstall reports as nothing to uninstall.
std::vector<std::string> detect_tools(const std::string& receipt_dir) {
    std::vector<std::string> tools;
    if (!base::is_directory(receipt_dir)) return tools;
    auto listed = base::list_directory(receipt_dir);
    if (!listed) return tools;
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    const std::string suffix = "-" + std::string(base::profiles_product) + ".json";
    // Passing the bare suffix through intent_record_path gives the ending of an intent record's
    // name. This holds as long as that function changes only the tail of a path.
    const std::string intent_suffix = intent_record_path(suffix);
    for (const auto& name : names) {
        // An install killed before its receipt left only its intent record.
        const std::string& end = name.ends_with(intent_suffix) ? intent_suffix : suffix;
        if (!name.ends_with(end)) continue;
        // A name made of "cursor" and either ending leaves "cursor" here, so a receipt and an
        // intent record lead to the same tool.
        std::string target = name.substr(0, name.size() - end.size());
        for (auto id : agent_tools::installable_ids()) {
            std::string tool(id);
            // The whole remainder must equal an id, which leaves out other files that happen to
            // share the ending. The search through tools keeps a tool with both records from being
            // listed twice.
            if (id == target && std::find(tools.begin(), tools.end(), tool) == tools.end())
                tools.push_back(tool);
        }
    }
    // The names were sorted with their endings, which need not give the order of the bare ids.
    std::sort(tools.begin(), tools.end());
    return tools;
}

// A tool's install records: its receipt and, from a run killed before it wrote its receipt,
// the intent record naming what that run may have written. A file either names is ours in any
// of the contents they record for it.
struct InstallRecords {
    std::string receipt_text, intent_text;  // "" when absent or unreadable
    std::string error;  // a receipt stands there that cannot be used: nothing may be removed
    std::optional<InstallReceipt> merged;  // none when neither parses
    // Maps a path to the digests recorded for it in either record. Every path in merged's
    // artifacts has an entry, which the later digests.at(path) lookups depend on.
    std::map<std::string, std::set<std::string>> digests;
};

// Merges the receipt first and the intent record second. Where both parse, the general fields come
// from the receipt, while the intent record adds directories, unseen paths and further digests.
InstallRecords read_install_records(const std::string& receipt_path) {
    InstallRecords out;
    auto add = [&](const std::string& path, std::string& text) {
        auto read = base::read_text_file(path, {.max_bytes = kMaxReceiptBytes});
        if (!read) return;
        // Stored before parsing, so a text that does not parse still takes part in the comparison
        // that settle_records makes.
        text = *read;
        auto parsed = parse_install_receipt(text);
        if (!parsed) return;
        if (!out.merged) {
            out.merged = *parsed;
            // The loop below puts the artifacts back one by one, which drops repeated paths and
            // fills digests at the same time.
            out.merged->artifacts.clear();
        } else {
            out.merged->created_dirs.insert(out.merged->created_dirs.end(),
                                            parsed->created_dirs.begin(),
                                            parsed->created_dirs.end());
        }
        for (const auto& a : parsed->artifacts) {
            // An artifact is listed at its path's first digest only. If the receipt gives digest A
            // and the intent record B, the set grows to two, the entry is not repeated, and a file
            // holding either content counts as ours. The ownership is that of the first entry.
            if (out.digests[a.path].insert(a.digest).second && out.digests[a.path].size() == 1)
                out.merged->artifacts.push_back(a);
        }
    };
    // Checked before anything is merged: beside a receipt that cannot be used, the intent record
    // is not acted on by itself.
    if (auto checked = read_receipt_file(receipt_path); !checked) {
        out.error = checked.message();
        return out;
    }
    add(receipt_path, out.receipt_text);
    add(intent_record_path(receipt_path), out.intent_text);
    return out;
}

}  // namespace

// Describes both what the records say and what stands on disk now, so a change to either gives
// another token. It only reads, and does so before any lock is taken.
std::vector<std::string> uninstall_plan_lines(const std::vector<std::string>& tools,
                                              const std::string& receipt_dir) {
    std::vector<std::string> plan;
    for (const auto& tool : tools) {
        auto target = target_of(tool);
        if (!target) continue;
        const std::string path = receipt_path_for(receipt_dir, *target);
        auto add_artifact_lines = [&](const Result<InstallReceipt>& receipt) {
            if (!receipt) return;
            for (const auto& a : receipt->artifacts) {
                // Removal skips entries that are not owned and stops at a path that escapes, so
                // neither is shown as something to be removed.
                if (a.ownership != kOwned || receipt_path_escapes(a.path)) continue;
                std::string state;
                // Links are tested first, so a link is described by its target and not by the
                // contents it leads to.
                if (base::is_symlink(a.path))
                    state = "link:" + link_target(a.path);
                else if (base::is_regular_file(a.path))
                    state = "file:" + receipt_artifact_digest(a.path);
                else
                    state = "absent";
                // For path /h/a, recorded digest d1 and present digest d2 the line is
                // "/h/a:d1:file:d2"; once the file is gone it becomes "/h/a:d1:absent".
                plan.push_back(a.path + ":" + a.digest + ":" + state);
            }
        };
        // The intent record of an interrupted install names files as a receipt does.
        const std::string intent = intent_record_path(path);
        if (base::is_regular_file(intent)) {
            auto read = base::read_text_file(intent, {.max_bytes = kMaxReceiptBytes});
            // A record that cannot be read still adds a line, made from fixed text, so the plan
            // changes when the record becomes readable.
            std::string content = read ? *read : tool + ":unreadable-intent";
            plan.push_back(tool + ":intent:" + platform::crypto::sha256_hex(content));
            add_artifact_lines(parse_install_receipt(content));
        }
        if (!base::is_regular_file(path)) {
            // The intent lines above may already be in the plan, because an interrupted install
            // can have an intent record and no receipt.
            plan.push_back(tool + ":missing-receipt");
            continue;
        }
        auto read = base::read_text_file(path, {.max_bytes = kMaxReceiptBytes});
        std::string content = read ? *read : tool + ":unreadable-receipt";
        plan.push_back(tool + ":receipt:" + platform::crypto::sha256_hex(content));
        add_artifact_lines(parse_install_receipt(content));
    }
    return plan;
}

// Takes its own copy to sort, so the order of the lines does not matter: "b","a" and "a","b" both
// hash the text "a\nb".
std::string uninstall_review_token(std::vector<std::string> plan_lines) {
    std::stable_sort(plan_lines.begin(), plan_lines.end());
    std::string text;
    for (size_t i = 0; i < plan_lines.size(); ++i) {
        if (i) text += '\n';
        text += plan_lines[i];
    }
    return platform::crypto::sha256_hex(text);
}

namespace {

// One tool's uninstall: the state its steps share, and the steps in the order they run.
struct ToolUninstall {
    // What an artifact check leaves to do.
    enum class Next { skip, stop, remove };

    // Borrowed from the caller of uninstall_one_tool, so this object must not outlive that call.
    const std::string& tool;
    bool dry_run;
    // May be null and is handed on as it is when the receipt is rewritten; io is the resolved disk
    // that renames and removals go through.
    platform::fs::Disk* disk;
    platform::fs::Disk& io;
    ToolUninstallResult r{};
    std::vector<std::string> lines{};
    std::string receipt_path{}, intent_path{}, real_home{};
    // Empty in a dry run. Otherwise it lives as long as this object, from before the records are
    // read until after they are settled.
    std::optional<base::FileLock> lock{};
    InstallRecords records{};
    // Owned, unchanged files left in place because they resolve outside the home. If there are
    // any, settle_records shortens the receipt instead of deleting it.
    std::vector<ArtifactEntry> kept{};

    // errno is turned into text right after the failed call, before another call can overwrite it.
    Status rename_path(const std::string& from, const std::string& to) {
        return io.rename_path(from, to) == 0 ? ok_status() : Status::failure(std::strerror(errno));
    }
    Status remove_file(const std::string& path) {
        return io.remove_path(path) == 0 ? ok_status() : Status::failure(std::strerror(errno));
    }
    // Joins the lines gathered so far, so a tool that stops early still reports what it had
    // already done.
    ToolUninstallResult finish(bool ok) {
        r.ok = ok;
        r.output = base::join_report_lines(lines);
        return r;
    }
    // Valid only once read_receipt has returned no value; until then merged may be empty and must
    // not be dereferenced.
    const InstallReceipt& receipt() const { return *records.merged; }

    // Locks and reads the receipt; a value is the result to return at once.
    std::optional<ToolUninstallResult> read_receipt(const std::string& target,
                                                    const std::string& receipt_dir,
                                                    const std::string& home) {
        // The receipt is read once: the text parsed is the text compared after removal.
        receipt_path = receipt_path_for(receipt_dir, target);
        if (!dry_run) {
            // Taken before the read, because an update locks the receipt too and could otherwise
            // replace the records between the read and the removal.
            lock.emplace(base::FileLock::of_file(receipt_path));
            if (!lock->held() && base::path_lexists(base::parent_path(receipt_path))) {
                lines.push_back("  ✗  Cannot lock the install receipt: " + lock->error());
                return finish(false);
            }
        }
        // Without a receipt directory there is no receipt, and nothing to guard.
        intent_path = intent_record_path(receipt_path);
        // A lock that is not held here means that the receipt directory is absent, so empty
        // records lead to the "No receipt" line. In a dry run there is no lock object and the
        // records are read without one.
        records = lock && !lock->held() ? InstallRecords{} : read_install_records(receipt_path);
        // What such a receipt owns would stay installed with nothing said: it is left for the
        // user to mend or remove.
        if (!records.error.empty()) {
            lines.push_back("  ✗  " + records.error);
            return finish(false);
        }
        // Counts as success, so uninstalling the same tool again does no harm and reports no
        // failure.
        if (!records.merged) {
            lines.push_back("  -  No receipt for " + tool + " — nothing to uninstall");
            return finish(true);
        }
        // Resolved once, so that files and directories are later tested against the real location
        // even if the home is reached through a link.
        real_home = base::real_path(home.empty() ? base::FsService{}.home_dir() : home);
        return std::nullopt;
    }

    void remove_leftover_temp_files() {
        // Temporary files an install or update killed mid-write left beside our files.
        std::vector<std::string> ours = {receipt_path, intent_path};
        for (const auto& a : receipt().artifacts) ours.push_back(a.path);
        for (const auto& gone : base::remove_abandoned_temp_files(ours))
            lines.push_back("  -  Removed leftover temporary file: " + gone);
    }

    // Decides whether an artifact may go; on `remove`, `digest` holds its current contents'.
    Next check_artifact(const ArtifactEntry& a, std::string& digest) {
        const std::string& path = a.path;
        // The first check that objects decides. Ownership comes first, so an entry that is not
        // ours is skipped even if its path would be refused.
        if (a.ownership != kOwned) {
            lines.push_back("  -  Skipping non-owned file (" + a.ownership + "): " + path);
            ++r.skipped;
            return Next::skip;
        }
        if (receipt_path_escapes(path)) {
            // Ends the whole tool with a failure. Files removed before this entry stay removed,
            // and the receipt stays because settle_records is not reached.
            lines.push_back("  ✗  Refused path escape: " + path);
            return Next::stop;
        }
        if (!dry_run)
            for (const auto& f : settle_abandoned_quarantines(path, records.digests.at(path), io))
                lines.push_back(f.line());
        // Comes after abandoned quarantines are settled, so this test and the absence test below
        // see the path as that step left it.
        if (base::is_symlink(path)) {
            lines.push_back("  -  Preserving symbolic link: " + path);
            ++r.skipped;
            return Next::skip;
        }
        if (!base::path_lexists(path)) {
            lines.push_back("  -  Already absent: " + path);
            ++r.skipped;
            return Next::skip;
        }
        // A receipt can be edited by anyone who can write it: it never reaches beyond the home.
        if (!resolves_inside(path, real_home)) {
            lines.push_back("  -  Preserving file outside the user home: " + path);
            ++r.skipped;
            // Still ours: the receipt keeps owning it rather than orphaning it.
            if (artifact_unchanged(a)) kept.push_back(a);
            return Next::skip;
        }
        return check_contents(path, digest);
    }

    // The last gate, reached for a path that exists, is no link and resolves inside the home. On
    // `remove`, digest tells remove_artifact which contents were approved.
    Next check_contents(const std::string& path, std::string& digest) {
        // A directory, FIFO or device was never written by an install, whatever the receipt says.
        if (!base::is_regular_file(path)) {
            lines.push_back("  -  Preserving what is not a regular file: " + path);
            ++r.skipped;
            return Next::skip;
        }
        // An unreadable file has no content to compare, so a receipt that recorded the same
        // "missing" cannot vouch for it.
        digest = receipt_artifact_digest(path);
        if (digest == "missing") {
            lines.push_back("  -  Preserving file that cannot be read: " + path);
            ++r.skipped;
            return Next::skip;
        }
        // The path is a regular file and no link here, so only the contents are left to compare.
        if (!records.digests.at(path).count(digest)) {
            lines.push_back("  -  Preserving file changed since Quillmesh installed it: " + path);
            ++r.skipped;
            return Next::skip;
        }
        // Counts the file but answers `skip`, so the caller never goes on to remove_artifact in a
        // dry run.
        if (dry_run) {
            lines.push_back("  [dry]   Would remove: " + path);
            ++r.files_removed;
            return Next::skip;
        }
        return Next::remove;
    }

    // Moves the file aside, checks what was moved, and removes it; false after a failure line.
    bool remove_artifact(const std::string& path, const std::string& digest) {
        // Time passes between the check and the deletion, and the file may change in it. Renaming
        // first fixes which file is meant, and that file is hashed again before it is deleted.
        const std::string quarantine = removal_quarantine_name(path);
        if (auto moved = rename_path(path, quarantine); !moved) {
            lines.push_back("  ✗  Could not safely quarantine " + path + ": " + moved.message());
            return false;
        }
        if (base::is_symlink(quarantine) || receipt_artifact_digest(quarantine) != digest) {
            // A rename replaces what stands at its destination, so moving the old file back would
            // destroy the new one. Both are kept and the tool carries on.
            if (base::path_lexists(path)) {
                lines.push_back("  ⚠  Preserved changed file at " + quarantine +
                                "; original path was recreated during removal");
                ++r.skipped;
                return true;
            }
            // A failure here leaves the file under its quarantine name, which the line tells the
            // user, and stops the tool with its receipt intact.
            if (auto back = rename_path(quarantine, path); !back) {
                lines.push_back("  ✗  Preserved changed file at recovery path " + quarantine +
                                "; restore failed: " + back.message());
                return false;
            }
            lines.push_back("  -  Preserving file changed during removal: " + path);
            ++r.skipped;
            return true;
        }
        if (auto removed = remove_file(quarantine); !removed) {
            lines.push_back("  ✗  Could not remove quarantined file; preserved at " + quarantine +
                            ": " + removed.message());
            return false;
        }
        lines.push_back("  ✓  Removed: " + path);
        ++r.files_removed;
        return true;
    }

    // Removes a record file; false after a failure line.
    bool drop_record(const std::string& path) {
        // A record that is not there counts as dropped, as when no interrupted run left an intent
        // record.
        if (!base::is_regular_file(path)) return true;
        if (auto removed = remove_file(path); !removed) {
            lines.push_back("  ✗  Failed to remove receipt " + path + ": " + removed.message());
            return false;
        }
        lines.push_back("  ✓  Removed receipt: " + path);
        return true;
    }

    // Rewrites, keeps or removes the install records after removal; false after a failure line.
    bool settle_records() {
        // An absent or unreadable record reads as "", just as read_install_records leaves it, so a
        // record missing both times compares equal.
        auto text_now = [](const std::string& path) {
            auto now = base::read_text_file(path, {.max_bytes = kMaxReceiptBytes});
            return now ? *now : std::string();
        };
        // A record rewritten since it was read may name files this run has not looked at. Both
        // records then stay, and the run still counts as successful.
        if (text_now(receipt_path) != records.receipt_text) {
            lines.push_back("  ⚠  Preserving receipt changed during removal: " + receipt_path);
        } else if (text_now(intent_path) != records.intent_text) {
            lines.push_back("  ⚠  Preserving receipt changed during removal: " + intent_path);
        } else if (!kept.empty()) {
            InstallReceipt rest = receipt();
            // The other fields carry over, created_dirs among them, because the directories are
            // not removed on this path.
            rest.artifacts = kept;
            if (auto saved = base::FsService{.home = "", .disk = disk}.write_user_file(
                    receipt_path, render_receipt_text(rest));
                !saved) {
                lines.push_back("  ✗  Failed to update receipt: " + saved.message());
                return false;
            }
            lines.push_back("  ✓  Kept receipt for " + std::to_string(kept.size()) +
                            " file(s) left in place: " + receipt_path);
            // The intent record goes only after the shortened receipt is saved, so the kept files
            // have an owner on disk throughout.
            if (!drop_record(intent_path)) return false;
        } else {
            // If the receipt cannot be dropped, the intent record and directories are left alone.
            // Directories come last, as they can be empty only once the files are gone.
            if (!drop_record(receipt_path) || !drop_record(intent_path)) return false;
            remove_created_dirs();
        }
        return true;
    }

    void remove_created_dirs() {
        // Deepest first; rmdir takes only an empty directory, so nothing that holds
        // anything else goes.
        std::vector<std::string> dirs = receipt().created_dirs;
        // A directory's path is longer than its parent's: "/h/.x/agents" (12 characters) goes
        // before "/h/.x" (5), which may then be empty. The tie-break places equal paths side by
        // side for unique.
        std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
            return a.size() != b.size() ? a.size() > b.size() : a > b;
        });
        dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
        for (const auto& dir : dirs) {
            // A directory that has since vanished, become a link or come to resolve outside the
            // home is passed over without a line.
            if (base::is_symlink(dir) || !base::is_directory(dir) ||
                !resolves_inside(dir, real_home))
                continue;
            // Goes straight to the system and not through io, so a Disk supplied by the caller
            // does not see these removals.
            if (::rmdir(dir.c_str()) == 0)
                lines.push_back("  ✓  Removed empty directory: " + dir);
            else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
                // Only tidying: the files are gone and the receipt with them; said, so a
                // failed step is never silent.
                lines.push_back("  ⚠  Could not remove the empty directory " + dir + ": " +
                                std::strerror(errno));
        }
    }
};

}  // namespace

// `target` selects the receipt and `tool` appears in the messages. After a failure the receipt
// remains, and a repeated run reports the files already removed as absent.
ToolUninstallResult uninstall_one_tool(const std::string& tool, const std::string& target,
                                       const std::string& receipt_dir, bool dry_run,
                                       const std::string& home, platform::fs::Disk* disk) {
    ToolUninstall u{.tool = tool,
                    .dry_run = dry_run,
                    .disk = disk,
                    .io = disk ? *disk : platform::fs::real_disk()};
    if (auto done = u.read_receipt(target, receipt_dir, home)) return *done;
    if (!dry_run) u.remove_leftover_temp_files();

    u.lines.push_back("  [info]  Uninstalling " + tool + " (" +
                      std::to_string(u.receipt().artifacts.size()) + " artifact(s) from receipt)");
    // check_artifact adds to `kept`, not to the list walked here, so the loop's references stay
    // valid.
    for (const auto& a : u.receipt().artifacts) {
        std::string digest;
        auto next = u.check_artifact(a, digest);
        if (next == ToolUninstall::Next::stop) return u.finish(false);
        if (next == ToolUninstall::Next::remove && !u.remove_artifact(a.path, digest))
            return u.finish(false);
    }
    if (!dry_run && !u.settle_records()) return u.finish(false);
    u.lines.push_back("  [info]  " + tool + ": processed " + std::to_string(u.r.files_removed) +
                      " owned file(s)");
    return u.finish(true);
}

// Nothing belonging to a tool is removed until its plan has passed the token check. After that
// each tool stands alone: a failure marks the report and the loop goes on.
UninstallReport run_uninstall(const UninstallOptions& options) {
    UninstallReport report;
    if (options.tools_given && options.tools.empty()) {
        report.ok = false;
        report.message = std::string(empty_tool_list_message);
        return report;
    }
    const std::string receipt_dir = receipt_dir_or_default(options.receipt_dir);
    if (receipt_dir.empty()) {
        report.ok = false;
        report.message = kNoHomeMessage;
        return report;
    }

    // Temporary files of receipts and intent records whose writer was killed.
    auto sweep_record_temps = [&] {
        if (options.dry_run) return;
        // Covers all installable tools and not just those asked for, as a writer killed early may
        // have left a temporary file and no record to detect the tool by.
        std::vector<std::string> records;
        for (auto id : agent_tools::installable_ids()) {
            records.push_back(receipt_path_for(receipt_dir, std::string(id)));
            records.push_back(intent_record_path(records.back()));
        }
        (void)base::remove_abandoned_temp_files(records);
    };
    std::vector<std::string> tools = options.tools;
    if (tools.empty()) tools = detect_tools(receipt_dir);
    if (tools.empty()) {
        sweep_record_temps();
        report.ok = false;
        report.message = "No install receipts found. Nothing to uninstall.";
        return report;
    }
    std::stable_sort(tools.begin(), tools.end());

    // Computed in every run that gets this far, so a dry run returns the token that a later real
    // run can be given.
    report.review_token = uninstall_review_token(uninstall_plan_lines(tools, receipt_dir));
    // An empty token in the options skips the comparison. On a mismatch the report carries the new
    // token, ready for another look at the plan.
    if (!options.review_token.empty() && options.review_token != report.review_token) {
        report.ok = false;
        report.message =
            "Removal plan changed since review. Nothing was removed. Review the plan again.";
        return report;
    }

    // Waits for the token check, so a run refused there has deleted nothing, not even temporary
    // files.
    sweep_record_temps();
    std::vector<std::string> lines = {"quillmesh uninstall"};
    report.dry_run = options.dry_run;
    if (options.dry_run) lines.push_back("  [info]  DRY RUN — no files will be deleted");
    for (const auto& tool : tools) {
        auto target = target_of(tool);
        if (!target) {
            report.ok = false;
            report.failures.push_back(tool);
            // The name comes from the caller as typed, so control bytes are escaped before it
            // reaches the output.
            lines.push_back("  ✗  Unknown tool: " + base::escape_control_bytes(tool));
            continue;
        }
        auto one = uninstall_one_tool(tool, *target, receipt_dir, options.dry_run, options.home,
                                      options.disk);
        lines.push_back(one.output);
        // Counts tools that failed as well; unknown names were left out above.
        ++report.tools_processed;
        report.files_removed += one.files_removed;
        report.skipped += one.skipped;
        if (!one.ok) {
            report.ok = false;
            report.failures.push_back(tool);
        }
    }
    report.message = base::join_strings(lines, "\n");
    return report;
}

// All data values are text. The token is empty if the run ended before a plan was made, and
// failures are joined with commas.
CommandResult uninstall_result(const UninstallReport& report) {
    CommandResult result;
    result.command = "uninstall";
    result.ok = report.ok;
    result.message = report.message;
    result.data.set("tools_processed", std::to_string(report.tools_processed));
    result.data.set("files_removed", std::to_string(report.files_removed));
    result.data.set("skipped", std::to_string(report.skipped));
    result.data.set("failures", base::join_strings(report.failures, ","));
    result.data.set("dry_run", report.dry_run ? "true" : "false");
    result.data.set("review_token", report.review_token);
    return result;
}

}  // namespace quillmesh::core::install
