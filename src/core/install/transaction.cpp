#include "core/install/transaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/base/constants.h"
#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/version.h"
#include "core/install/files.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/disk.h"

namespace quillmesh::core::install {
namespace {

// `version` gives the running version, which stands for the built-in data and an absent root.
std::string compute_source_digest(const std::string& data_root,
                                  const std::function<std::string()>& version) {
    std::string profiles = base::path_join(data_root, "profiles");
    // The built-in data and an absent root have no directory on disk; never look in the
    // current directory for one.
    if (!data_root.empty() && data_root != "embedded" && base::is_directory(profiles)) {
        std::string real = base::real_path(profiles);
        if (!real.empty()) return platform::crypto::sha256_hex(real).substr(0, 12);
    }
    return version();
}

// The missing directories above `path`, outermost first.
std::vector<std::string> missing_parents(const std::string& path) {
    std::vector<std::string> missing;
    std::string dir = base::parent_path(path);
    while (!dir.empty() && dir != "." && dir != "/" && !base::path_lexists(dir)) {
        missing.insert(missing.begin(), dir);
        std::string up = base::parent_path(dir);
        if (up == dir) break;
        dir = up;
    }
    return missing;
}

// `path` (a staged path) relative to the handle it must lie below.
Result<std::string> below_rel_of(const base::Dir& below, const std::string& path) {
    if (path == below.path() || !base::lies_below(below.path(), path))
        return Result<std::string>::failure(path + ": not below " + below.path());
    return path.substr(base::path_join_lead(below.path()).size());
}

// Removes the directories of `made` (outermost first) that are empty, innermost first; one
// that still holds anything is not ours to take, and one never made (a file stood above it)
// is not there. Returns those that stay for another reason.
std::vector<std::string> remove_empty_dirs(const std::vector<std::string>& made) {
    std::vector<std::string> left;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (::rmdir(it->c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT &&
            errno != ENOTDIR)
            left.push_back("could not remove directory " + *it + ": " + std::strerror(errno));
    return left;
}

}  // namespace

std::string intent_record_path(const std::string& receipt_path) {
    return receipt_path + ".intent";
}

std::vector<std::string> prepare_interruptible_commit(
    InstallTransaction& tx, const std::string& receipt_path,
    std::optional<InstallReceipt>& previous, const std::vector<std::string>& destinations) {
    tx.intent_path = intent_record_path(receipt_path);
    // What a run killed between its first write and its receipt may have written is still
    // ours, so its intent record joins the previous receipt.
    if (auto folded = load_receipt_file(tx.intent_path)) {
        // The receipt is written even when this run itself writes nothing.
        tx.must_write_receipt = true;
        if (!previous) {
            previous = std::move(folded);
        } else {
            auto& p = *previous;
            p.artifacts.insert(p.artifacts.end(), folded->artifacts.begin(),
                               folded->artifacts.end());
            p.created_dirs.insert(p.created_dirs.end(), folded->created_dirs.begin(),
                                  folded->created_dirs.end());
        }
    }
    if (previous) tx.intent_base = previous->artifacts;
    std::vector<std::string> ours = {receipt_path, tx.intent_path};
    ours.insert(ours.end(), destinations.begin(), destinations.end());
    if (previous)
        for (const auto& a : previous->artifacts) ours.push_back(a.path);
    std::vector<std::string> lines;
    for (const auto& gone : base::remove_abandoned_temp_files(ours))
        lines.push_back("  -  Removed leftover temporary file: " + gone);
    // A removal killed midway left our files set aside beside where they stood; written over
    // by this run, nothing would ever own them again.
    std::map<std::string, std::set<std::string>> recorded;
    if (previous)
        for (const auto& a : previous->artifacts)
            if (a.ownership == "created") recorded[a.path].insert(a.digest);
    platform::fs::Disk& io = tx.disk ? *tx.disk : platform::fs::real_disk();
    for (const auto& [path, digests] : recorded)
        for (const auto& f : settle_abandoned_quarantines(path, digests, io))
            lines.push_back(f.line());
    return lines;
}

InstallTransaction new_install_transaction(const std::string& target,
                                           const InstallTransactionOptions& options) {
    InstallTransaction tx;
    tx.receipt.schema_version = 1;
    tx.receipt.product =
        options.product.empty() ? std::string(base::profiles_product) : options.product;
    tx.receipt.target = target;
    tx.receipt.scope = options.scope.empty() ? "user-home" : options.scope;
    // Looked up once at most: it reads VERSION files from the working directory upwards.
    std::optional<std::string> running;
    auto version = [&] {
        if (!running) running = base::resolve_quillmesh_version();
        return *running;
    };
    tx.receipt.version = options.version.empty() ? version() : options.version;
    tx.receipt.source_digest = options.source_digest.empty()
                                   ? compute_source_digest(options.data_root, version)
                                   : options.source_digest;
    tx.receipt.config_patches_json = "[]";
    tx.receipt_dir = receipt_dir_or_default(options.receipt_dir);
    tx.dry_run = options.dry_run;
    tx.force = options.force;
    return tx;
}

Status InstallTransaction::stage_view(std::string_view path, std::string_view content,
                                      const std::string& ownership) {
    if (finished) return Status::failure("install transaction already finished");
    if (receipt_path_escapes(path))
        return Status::failure("artifact path refused (path escape): " + std::string(path));
    staged.push_back({staged_paths.put({path}), content, ownership, nullptr});
    return ok_status();
}

Status InstallTransaction::stage(std::string_view path, std::string content,
                                 const std::string& ownership) {
    auto owned = std::make_shared<const std::string>(std::move(content));
    Status s = stage_view(path, *owned, ownership);
    if (s) staged.back().owned = std::move(owned);
    return s;
}

Status InstallTransaction::stage_write(std::string_view path, std::string content) {
    return stage(path, std::move(content), "created");
}

namespace {

// One commit of a transaction: the state its steps share, and the steps in the order they
// run. A step that returns a value has failed, rolled back, and returns that value.
struct CommitSteps {
    using Failed = std::optional<Result<std::string>>;

    // A staged write that goes ahead, with what it replaces.
    struct Pending {
        const StagedWrite* write;
        CommittedWrite done;
        std::string tmp;
    };

    InstallTransaction& tx;
    const base::FsService fs;
    // What this commit is about to make, with what earlier installs made and that is still
    // there: the intent record names them before the first one is made.
    std::vector<std::string> made_dirs{};
    // The receipt digest of each staged write, for the intent record and the receipt alike.
    std::vector<std::string> digests{};
    // Where the intent record and the directories made for it are entered.
    std::vector<std::string> intent_dirs{};
    std::vector<Pending> pending{};
    std::vector<std::string> dirs{};  // each target directory once

    platform::fs::Disk& io() const { return tx.disk ? *tx.disk : platform::fs::real_disk(); }

    Result<std::string> below_rel(const std::string& path) const {
        return below_rel_of(*tx.below, path);
    }

    // Removes the intent record; the reason it stays, "" when it went or was not there.
    std::string remove_intent() {
        if (tx.intent_path.empty() || !base::path_lexists(tx.intent_path)) return "";
        return io().remove_path(tx.intent_path) == 0 ? "" : std::strerror(errno);
    }
    // Once the receipt is saved, or nothing needed one, the intent record only repeats what is
    // settled: one left behind is folded into the receipt by the next install, update or
    // uninstall of the tool, and names only files written with the contents it records. So a
    // failure to remove it is named rather than undoing a finished install.
    void drop_intent() {
        if (auto why = remove_intent(); !why.empty())
            tx.notes.push_back("  ⚠  Could not remove the intent record " + tx.intent_path + ": " +
                               why + " (the next install, update or uninstall of " +
                               tx.receipt.target + " settles it)");
    }
    // A failed commit is rolled back whole, the intent record with it; it stays when it carries
    // files of an earlier killed run, or when the rollback left files of this one in place, so
    // the next run still owns them. Returns what the rollback could not undo, for the message.
    std::string undo() {
        // Folders made below the handle are taken back through it, by the rollback.
        std::vector<std::string> made;
        for (const auto& d : tx.created_dirs)
            if (!tx.below || !base::lies_below(tx.below->path(), d)) made.push_back(d);
        std::vector<std::string> left = drop_temps();
        for (auto& l : tx.rollback_committed()) left.push_back(std::move(l));
        if (left.empty() && !tx.must_write_receipt) {
            if (auto why = remove_intent(); !why.empty())
                left.push_back("could not remove the intent record " + tx.intent_path + ": " + why);
            // The directories made for the record, now that it is gone.
            for (auto& l : remove_empty_dirs(made)) left.push_back(std::move(l));
        }
        if (left.empty()) return "";
        std::string text = " (rollback incomplete: ";
        for (size_t i = 0; i < left.size(); ++i) text += (i ? "; " : "") + left[i];
        return text + ")";
    }
    Result<std::string> file_failure(const std::string& inner, const std::string& path = "") {
        tx.failed_path = path;
        const std::string left = undo();
        tx.finished = true;
        return Result<std::string>::failure("install commit failed: " + inner + left);
    }
    Result<std::string> receipt_failure(const std::string& inner) {
        const std::string left = undo();
        tx.finished = true;
        return Result<std::string>::failure("receipt save failed: " + inner + left);
    }
    // Removes the temporary files not yet renamed; returns those that stay. A temporary file of
    // ours that stays is swept by the next run that writes beside it.
    std::vector<std::string> drop_temps() {
        std::vector<std::string> left;
        for (auto& p : pending) {
            if (p.tmp.empty()) continue;
            if (tx.below) {
                if (Status gone = tx.below->remove(p.tmp); !gone) left.push_back(gone.message());
            } else if (io().remove_path(p.tmp) != 0) {
                left.push_back("could not remove " + p.tmp + ": " + std::strerror(errno));
            }
            p.tmp.clear();
        }
        return left;
    }

    void collect_made_dirs() {
        std::set<std::string> seen, looked;
        for (const auto& d : tx.carried_dirs)
            if (base::is_directory(d) && !base::is_symlink(d) && seen.insert(d).second)
                made_dirs.push_back(d);
        for (const auto& w : tx.staged)
            if (looked.insert(base::parent_path(w.path)).second)
                for (const auto& d : missing_parents(std::string(w.path)))
                    if (seen.insert(d).second) made_dirs.push_back(d);
    }

    void digest_staged() {
        digests.reserve(tx.staged.size());
        for (const auto& w : tx.staged)
            digests.push_back(platform::crypto::sha256_hex(w.content).substr(0, 16));
    }

    // Names what the commit is about to write, with the contents it writes: nothing else, so a
    // record left behind never claims a file of the user's that the commit passed over.
    Failed write_intent_record() {
        if (tx.intent_path.empty() || pending.empty()) return std::nullopt;
        InstallReceipt intent = tx.receipt;
        intent.artifacts = tx.intent_base;
        intent.created_dirs = made_dirs;
        for (const auto& p : pending)
            intent.artifacts.push_back({p.done.path,
                                        digests[static_cast<size_t>(p.write - tx.staged.data())],
                                        p.write->ownership});
        auto intent_parents = missing_parents(tx.intent_path);
        intent_dirs.push_back(base::parent_path(tx.intent_path));
        for (const auto& d : intent_parents) intent_dirs.push_back(base::parent_path(d));
        tx.created_dirs.insert(tx.created_dirs.end(), intent_parents.begin(), intent_parents.end());
        if (auto made = fs.ensure_user_dir(base::parent_path(tx.intent_path)); !made)
            return receipt_failure(made.message());
        if (auto wrote = fs.write_user_file(tx.intent_path, render_receipt_text(intent)); !wrote)
            return receipt_failure(wrote.message());
        return std::nullopt;
    }

    // The same for a write below tx.below, looked at through the handle.
    Status plan_below(const StagedWrite& w, CommittedWrite done) {
        auto rel = below_rel(done.path);
        if (!rel) return Status(rel.error());
        auto st = tx.below->stat(*rel);
        if (!st && st.error().code != ENOENT) return Status(st.error());
        // A link at the destination belongs to the user; replacing it would cut it loose.
        if (st && S_ISLNK(st->st_mode)) return ok_status();
        if (st && !S_ISDIR(st->st_mode)) {
            auto existing =
                tx.below->read_file(*rel, user_file_read.max_bytes, base::AtName::refuse_link);
            if (!existing)
                return Status::failure("read existing failed: " + done.path + ": " +
                                       base::read_failure_text(existing));
            if (*existing.text == w.content) return ok_status();
            if (!tx.force && w.ownership != "merged") return ok_status();
            done.previous_content = std::move(*existing.text);
            done.restore_previous = true;
        } else {
            done.created = true;
        }
        pending.push_back({&w, std::move(done), ""});
        return ok_status();
    }

    // Which staged writes go ahead, with what they replace.
    Failed plan_writes() {
        for (const auto& w : tx.staged) {
            CommittedWrite done{std::string(w.path), w.ownership, false, "", false};
            const std::string& path = done.path;
            if (tx.below) {
                auto planned = plan_below(w, std::move(done));
                if (!planned) return file_failure(planned.message(), path);
                continue;
            }
            // A link at the destination belongs to the user; replacing it would cut it loose.
            if (base::is_symlink(path)) continue;
            if (base::path_exists(path) && !base::is_directory(path)) {
                auto existing = base::read_text_file(path, user_file_read);
                if (!existing)
                    return file_failure("read existing failed: " + path + ": " + existing.message(),
                                        path);
                if (*existing == w.content) continue;
                if (!tx.force && w.ownership != "merged") continue;
                done.previous_content = std::move(*existing);
                done.restore_previous = true;
            } else {
                done.created = true;
            }
            pending.push_back({&w, std::move(done), ""});
        }
        return std::nullopt;
    }

    // Every new text goes into a temporary file beside its target first, and all of them are
    // flushed before the first target is replaced: a crash at any point leaves each target
    // whole, old or new. The flush waits for our files only, never for what other processes
    // have written to the same disk.
    // The temporary of `p` below tx.below (its folder made first when `first_in_dir`); p.tmp
    // then holds its path relative to the handle.
    Status write_temp_below(Pending& p, bool first_in_dir) {
        auto rel = below_rel(p.done.path);
        if (!rel) return Status(rel.error());
        const size_t slash = rel->rfind('/');
        const std::string folder = slash == std::string::npos ? "" : rel->substr(0, slash);
        if (first_in_dir) {
            std::vector<std::string> made;
            auto at = tx.below->make(folder, &made);
            tx.created_dirs.insert(tx.created_dirs.end(), made.begin(), made.end());
            if (!at) return Status(at.error());
            dirs.push_back(at->path());
        }
        auto tmp = tx.below->write_temp(*rel, p.write->content);
        if (!tmp) return Status(tmp.error());
        p.tmp = std::move(*tmp);
        return ok_status();
    }

    Failed write_temps() {
        std::set<std::string> ready;
        for (auto& p : pending) {
            const std::string& path = p.done.path;
            const std::string dir = base::parent_path(path);
            if (tx.below) {
                if (Status written = write_temp_below(p, ready.insert(dir).second); !written)
                    return file_failure(written.message(), path);
                continue;
            }
            if (ready.insert(dir).second) {
                auto parents = missing_parents(path);
                tx.created_dirs.insert(tx.created_dirs.end(), parents.begin(), parents.end());
                if (auto made = fs.ensure_user_dir(dir); !made)
                    return file_failure(made.message(), path);
                dirs.push_back(dir);
            }
            auto tmp = fs.write_user_temp(path, p.write->content, false);
            if (!tmp) return file_failure(tmp.message(), path);
            p.tmp = std::move(*tmp);
        }
        if (!pending.empty()) {
            std::vector<std::string> temps;
            // A temporary below the handle was flushed as it was written.
            if (!tx.below)
                for (const auto& p : pending) temps.push_back(p.tmp);
            if (auto flushed = fs.flush_files(temps); !flushed)
                return file_failure(flushed.message());
            // The intent record must be on disk before any file it names.
            if (auto flushed = fs.flush_directories(intent_dirs); !flushed)
                return file_failure(flushed.message());
        }
        return std::nullopt;
    }

    Failed replace_targets() {
        for (auto& p : pending) {
            auto rel = tx.below ? below_rel(p.done.path) : Result<std::string>(std::string());
            auto moved = !rel       ? Status(rel.error())
                         : tx.below ? tx.below->replace(p.tmp, *rel)
                                    : fs.replace_user_file(p.tmp, p.done.path);
            p.tmp.clear();  // renamed, or removed by the failed rename
            if (!moved) return file_failure(moved.message(), p.done.path);
            tx.committed.push_back(p.done);
            tx.receipt.artifacts.push_back(
                {p.done.path, digests[static_cast<size_t>(p.write - tx.staged.data())],
                 p.write->ownership});
        }
        // The renames themselves, before a receipt names what they put in place.
        if (!pending.empty()) {
            std::vector<std::string> changed = dirs;
            for (const auto& d : tx.created_dirs) changed.push_back(base::parent_path(d));
            if (auto flushed = fs.flush_directories(changed); !flushed)
                return file_failure(flushed.message());
        }
        return std::nullopt;
    }

    // Adds the earlier receipt's unchanged files; false when no receipt is to be written.
    bool receipt_needed() {
        if (tx.receipt.artifacts.empty() && !tx.must_write_receipt) return false;
        std::set<std::string> written;
        for (const auto& a : tx.receipt.artifacts) written.insert(a.path);
        for (const auto& prior : tx.carried_artifacts) {
            if (written.count(prior.path) || !artifact_unchanged(prior)) continue;
            written.insert(prior.path);
            tx.receipt.artifacts.push_back(prior);
        }
        return !tx.receipt.artifacts.empty();
    }

    Result<std::string> write_receipt() {
        InstallReceipt& receipt = tx.receipt;
        if (!receipt.secrets.empty()) return receipt_failure("receipt must not contain secrets");
        for (const auto& a : receipt.artifacts)
            if (receipt_path_escapes(a.path))
                return receipt_failure("artifact path refused (path escape): " + a.path);
        if (receipt.installed_at.empty()) receipt.installed_at = platform::clock::now_stamp();
        for (const auto& d : made_dirs)
            if (base::is_directory(d)) receipt.created_dirs.push_back(d);
        auto receipt_parents = missing_parents(base::path_join(tx.receipt_dir, "receipt"));
        tx.created_dirs.insert(tx.created_dirs.end(), receipt_parents.begin(),
                               receipt_parents.end());
        if (auto made = base::FsService{}.ensure_user_dir(tx.receipt_dir); !made)
            return receipt_failure(made.message());
        std::string path =
            base::path_join(tx.receipt_dir, receipt_file_name(receipt.target, receipt.product));
        if (auto wrote = fs.write_user_file(path, render_receipt_text(receipt)); !wrote)
            return receipt_failure(wrote.message());
        drop_intent();
        tx.finished = true;
        tx.receipt_path = path;
        return path;
    }
};

}  // namespace

Result<std::string> InstallTransaction::commit() {
    if (finished) return Result<std::string>::failure("install transaction already finished");
    if (dry_run) {
        finished = true;
        return std::string();
    }
    CommitSteps c{.tx = *this, .fs = {.home = "", .disk = disk}};
    c.collect_made_dirs();
    c.digest_staged();
    if (auto failed = c.plan_writes()) return std::move(*failed);
    if (auto failed = c.write_intent_record()) return std::move(*failed);
    if (auto failed = c.write_temps()) return std::move(*failed);
    if (auto failed = c.replace_targets()) return std::move(*failed);
    if (!c.receipt_needed()) {
        c.drop_intent();
        finished = true;
        return std::string();
    }
    return c.write_receipt();
}

std::vector<std::string> InstallTransaction::rollback_committed() {
    platform::fs::Disk& io = disk ? *disk : platform::fs::real_disk();
    const base::FsService fs{.home = "", .disk = disk};
    std::vector<std::string> left;
    for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
        if (below) {
            auto rel = below_rel_of(*below, it->path);
            Status undone = !rel          ? Status(rel.error())
                            : it->created ? below->remove(*rel)
                            : it->restore_previous
                                ? below->write_atomic(*rel, it->previous_content,
                                                      {.link = base::LinkAtName::replace})
                                : ok_status();
            if (!undone) left.push_back("could not undo " + it->path + ": " + undone.message());
        } else if (it->created) {
            if (base::path_exists(it->path) && !base::is_directory(it->path) &&
                io.remove_path(it->path) != 0)
                left.push_back("could not remove " + it->path + ": " + std::strerror(errno));
        } else if (it->restore_previous) {
            if (auto back = fs.write_user_file(it->path, it->previous_content); !back)
                left.push_back("could not restore the previous content of " + it->path + ": " +
                               back.message());
        }
    }
    if (below) {
        // The folders made below the handle go through it, each only while empty; the rest
        // (the intent record's) are the user's own state.
        std::vector<std::string> own;
        for (const auto& d : created_dirs)
            if (!base::lies_below(below->path(), d)) own.push_back(d);
        below->remove_made_dirs(created_dirs);
        created_dirs = std::move(own);
    }
    for (auto& l : remove_empty_dirs(created_dirs)) left.push_back(std::move(l));
    committed.clear();
    created_dirs.clear();
    receipt.artifacts.clear();
    return left;
}

}  // namespace quillmesh::core::install
