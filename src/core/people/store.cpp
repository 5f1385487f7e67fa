/*
 * Keeps each person as one JSON file, people/<id>.json, and lists, reads, saves and archives them.
 * Documents are checked by validate_person_json on the way in and on the way out, and files are
 * reached through a handle on the people folder, where links are refused. save_person does the
 * writing and takes no lock. save_person_locked and archive_person take the folder's lock through
 * lock_person first and hold it until save_person has returned, so a pass that reads, changes and
 * saves must go through such a function to keep a concurrent change.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/workspace_root.h"
#include "core/people/people.h"
#include "core/people/temp_write.h"
#include "platform/json/json_value.h"
#include "platform/text/decode.h"

namespace quillmesh::core::people {

namespace {

// Bound on a single read: a larger file is reported as having an invalid size and is never parsed.
constexpr std::uint64_t max_person_bytes = 65536;
constexpr StoreFolder kPeopleFolder{"people", "people directory is a symlink"};

// The people folder below the workspace's handle (code ENOENT when it is missing and not
// `create`d).
Result<base::Dir> people_folder(const std::string& workspace, bool create,
                                platform::fs::Disk* disk = nullptr) {
    return open_store_dir(workspace, {kPeopleFolder}, create, disk);
}

// The id member of a validated document.
std::string document_id(const PersonDoc& doc) {
    // Only for a document that validate_person_json accepted: the result of find is not checked
    // for null.
    return doc.find("id")->text;
}

// Takes into `lock` the lock that the read-change-save passes of one person share: the lock
// of the people folder, which a create makes first. An id or a workspace that the store
// refuses takes no lock: the pass answers that refusal itself. An error when the lock cannot
// be taken; nothing is written then.
Status lock_person(const std::string& workspace, const std::string& id, bool create,
                   std::optional<base::FileLock>& lock) {
    if (!person_slug(id)) return ok_status();
    auto dir = people_folder(workspace, create);
    // `lock` stays empty here, and the caller's next step meets the same folder error and words
    // it.
    if (!dir) return ok_status();
    // The lock covers the whole folder, so passes on two different people wait for each other too.
    lock.emplace(base::FileLock::on(*dir));
    return lock->held() ? ok_status() : lock->status();
}

// A person's file in the people folder: a link there is refused, never followed.
Status refuse_person_link(const base::Dir& dir, const std::string& name) {
    // The look does not follow links, so it sees the link itself. A missing file passes, and the
    // caller decides what that means.
    if (auto st = dir.stat(name); st && S_ISLNK(st->st_mode))
        return Status::failure("person file is a symlink");
    return ok_status();
}

// The person read from `name` in the people folder, checked against its file name.
Result<PersonDoc> read_person_in(const base::Dir& dir, const std::string& id,
                                 const std::string& cannot_read, const std::string& invalid) {
    using R = Result<PersonDoc>;
    // `cannot_read` is a whole message while `invalid` is a prefix: the listing yields "person ann
    // is invalid: person document has invalid size", and read_person, with an empty prefix, only
    // the second half.
    const std::string name = id + ".json";
    if (Status link = refuse_person_link(dir, name); !link) return link.error();
    // The read refuses links once more, for one put there after the look above.
    auto read = dir.read_file(name, max_person_bytes, base::AtName::refuse_link);
    if (read.failure == base::ReadFailure::too_large)
        return R::failure(invalid + "person document has invalid size");
    if (!read) return R::failure(cannot_read);
    auto doc = validate_person_json(*read.text);
    if (!doc) return R::failure(invalid + doc.message());
    // Catches a file copied under another name: bob.json holding the id "ann" is refused, so a
    // file name always leads to the person it names.
    if (document_id(*doc) != id) return R::failure("person filename does not match id");
    return doc;
}

}  // namespace

// Gives the path without making the folder or asking whether it exists. The functions that read or
// write use people_folder instead.
Result<std::string> person_dir(const std::string& workspace) {
    auto root = base::find_workspace_root(workspace);
    if (!root) return Result<std::string>::failure("workspace not found");
    std::string real = base::real_path(*root);
    if (real.empty()) return Result<std::string>::failure("workspace not found");
    std::string dir = base::path_join(real, "people");
    if (base::is_symlink(dir)) return Result<std::string>::failure("people directory is a symlink");
    return dir;
}

Result<std::string> person_path(const std::string& workspace, const std::string& id) {
    if (!person_slug(id)) return Result<std::string>::failure("invalid person id");
    auto dir = person_dir(workspace);
    if (!dir) return dir;
    std::string path = base::path_join(*dir, id + ".json");
    if (base::is_symlink(path)) return Result<std::string>::failure("person file is a symlink");
    return path;
}

// All or nothing: the first file that is unreadable, invalid or misnamed ends the listing with its
// error. The order is the one in which the folder lists its names.
Result<std::vector<PersonDoc>> list_people(const std::string& workspace) {
    using R = Result<std::vector<PersonDoc>>;
    std::vector<PersonDoc> people;
    auto dir = people_folder(workspace, false);
    if (!dir) {
        // A workspace without a people folder simply has no people yet: an empty list, not an
        // error.
        if (dir.error().code == ENOENT) return people;
        return dir.error();
    }
    auto names = dir->list();
    if (!names) return R::failure("people directory cannot be read");
    const std::string suffix = ".json";
    for (const auto& name : *names) {
        // Skips names without the suffix, among them the temporaries of a write under way, such as
        // ann.json.4242.tmp. The size test comes first because the subtraction would wrap on a
        // shorter name.
        if (name.size() < suffix.size() || name.compare(name.size() - 5, 5, suffix) != 0) continue;
        const std::string id = name.substr(0, name.size() - suffix.size());
        if (!person_slug(id)) return R::failure("invalid person id");
        auto doc = read_person_in(*dir, id, "person " + id + " cannot be read",
                                  "person " + id + " is invalid: ");
        if (!doc) return doc.error();
        people.push_back(std::move(doc.value()));
    }
    return people;
}

Result<PersonDoc> read_person(const std::string& workspace, const std::string& id) {
    using R = Result<PersonDoc>;
    if (!person_slug(id)) return R::failure("invalid person id");
    auto dir = people_folder(workspace, false);
    if (!dir) {
        // A missing folder gets the same answer as a missing file. Other errors, such as a refused
        // link, keep their own words.
        if (dir.error().code == ENOENT) return R::failure("person not found");
        return dir.error();
    }
    const std::string name = id + ".json";
    if (Status link = refuse_person_link(*dir, name); !link) return link.error();
    // A folder named ann.json counts as not found. Without this look a missing person would be
    // reported as one that cannot be read.
    if (auto st = dir->stat(name); !st || S_ISDIR(st->st_mode))
        return R::failure("person not found");
    return read_person_in(*dir, id, "person cannot be read", "");
}

Result<PersonDoc> save_person(const std::string& workspace, std::string_view text, bool create,
                              platform::fs::Disk& disk) {
    using R = Result<PersonDoc>;
    // Every check of the text comes before the first touch of the folder, so a refused document
    // changes nothing on disk. The id is taken from the document afterwards, which needs this to
    // have succeeded.
    auto doc = validate_person_json(text);
    if (!doc) return doc;
    // The writer would turn such text into U+FFFD: refused rather than changed.
    if (!platform::text::is_valid_utf8(text)) return R::failure(std::string(person_not_utf8));
    platform::json::ParseOptions strict;
    strict.lone_surrogate_error = true;
    if (!platform::json::parse(text, strict))
        return R::failure("person document contains an unpaired surrogate");
    const std::string id = document_id(*doc);
    if (!person_slug(id)) return R::failure("invalid person id");
    if (!create) {
        // An update makes no folder.
        auto there = people_folder(workspace, false);
        // This look has to come first because the open below makes a missing folder. Its other
        // errors are left for that open to report.
        if (!there && there.error().code == ENOENT) return R::failure("person not found");
    }
    auto dir = people_folder(workspace, true, &disk);
    if (!dir) {
        // Refusals that already have their words pass through unchanged. Only failures of the
        // system get the context in front.
        if (dir.error().code == 0 || base::is_link_outside(dir.error())) return dir.error();
        return R::failure("people directory cannot be created: " + dir.message());
    }
    const std::string name = id + ".json";
    if (Status link = refuse_person_link(*dir, name); !link) return link.error();
    auto st = dir->stat(name);
    // A create refuses whatever stands at the name, a folder included, while an update needs
    // something there that is not a folder.
    if (create && st) return R::failure("person already exists");
    if (!create && (!st || S_ISDIR(st->st_mode))) return R::failure("person not found");
    // A new person is moved into place only while its name is free: one created meanwhile
    // stays.
    auto written = replace_through_temp(
        *dir, name, encode_person(*doc),
        {"person write is busy", "person cannot be written", "person cannot be saved",
         create ? "person already exists" : nullptr});
    if (!written) return written.error();
    return doc;
}

Result<PersonDoc> save_person_locked(const std::string& workspace, std::string_view text,
                                     bool create, platform::fs::Disk& disk) {
    // Validated here only to learn whose lock to take. An invalid document takes none, and
    // save_person then returns the error.
    auto doc = validate_person_json(text);
    // Declared outside the branch so that it lives until save_person has returned.
    std::optional<base::FileLock> lock;
    if (doc)
        if (Status locked = lock_person(workspace, document_id(*doc), create, lock); !locked)
            return locked.error();
    return save_person(workspace, text, create, disk);
}

Result<PersonDoc> archive_person(const std::string& workspace, const std::string& id,
                                 platform::fs::Disk& disk) {
    std::optional<base::FileLock> lock;
    if (Status locked = lock_person(workspace, id, false, lock); !locked) return locked.error();
    // Read only once the lock is held, so a change saved by another locked pass is not overwritten
    // with older content.
    auto doc = read_person(workspace, id);
    if (!doc) return doc;
    // A valid document holds "archived" exactly once.
    for (auto& member : doc->members) {
        if (member.key != "archived") continue;
        // The value is reset before it is set, so nothing of the former one remains. A person
        // already archived goes the same way and is saved again.
        member.value = PersonDoc{};
        member.value.kind = platform::json::Kind::Bool;
        member.value.boolean = true;
    }
    // Calls save_person directly because this function already holds the lock. Saving as an update
    // means that a person removed meanwhile is not brought back.
    return save_person(workspace, person_text(*doc), false, disk);
}

}  // namespace quillmesh::core::people
