#include <algorithm>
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

constexpr std::uint64_t max_person_bytes = 65536;

// The id member of a validated document.
std::string document_id(const PersonDoc& doc) {
    return doc.find("id")->text;
}

// Takes into `lock` the lock that the read-change-save passes of one person share: the lock
// of the people directory, which a create makes first. An id or a workspace that the store
// refuses takes no lock: the pass answers that refusal itself. An error when the lock cannot
// be taken; nothing is written then.
Status lock_person(const std::string& workspace, const std::string& id, bool create,
                   std::optional<base::FileLock>& lock) {
    auto path = person_path(workspace, id);
    if (!path) return ok_status();
    const std::string dir = base::parent_path(*path);
    if (create ? !base::FsService{}.ensure_user_dir(dir) : !base::is_directory(dir))
        return ok_status();
    lock.emplace(base::FileLock::of_file(*path));
    return lock->held() ? ok_status() : lock->status();
}

}  // namespace

Result<std::string> person_dir(const std::string& workspace) {
    auto root = base::find_workspace_root(workspace);
    if (!root) return Result<std::string>::failure("workspace not found");
    std::string real = base::real_path(*root);
    if (real.empty()) return Result<std::string>::failure("workspace not found");
    std::string dir = base::path_join(real, "people");
    if (base::is_symlink(dir)) return Result<std::string>::failure("people directory is a symlink");
    return dir;
}

namespace {

// The file of a person in a people directory already found.
Result<std::string> person_path_in(const std::string& dir, const std::string& id) {
    std::string path = base::path_join(dir, id + ".json");
    if (base::is_symlink(path)) return Result<std::string>::failure("person file is a symlink");
    return path;
}

}  // namespace

Result<std::string> person_path(const std::string& workspace, const std::string& id) {
    if (!person_slug(id)) return Result<std::string>::failure("invalid person id");
    auto dir = person_dir(workspace);
    if (!dir) return dir;
    return person_path_in(*dir, id);
}

Result<std::vector<PersonDoc>> list_people(const std::string& workspace) {
    using R = Result<std::vector<PersonDoc>>;
    auto dir = person_dir(workspace);
    if (!dir) return dir.error();
    std::vector<PersonDoc> people;
    if (!base::is_directory(*dir)) return people;
    auto names = base::list_directory(*dir);
    if (!names) return R::failure("people directory cannot be read");
    std::stable_sort(names->begin(), names->end());
    const std::string suffix = ".json";
    for (const auto& name : *names) {
        if (name.size() < suffix.size() || name.compare(name.size() - 5, 5, suffix) != 0) continue;
        const std::string id = name.substr(0, name.size() - suffix.size());
        if (!person_slug(id)) return R::failure("invalid person id");
        // The workspace was found once, above, for every person.
        auto path = person_path_in(*dir, id);
        if (!path) return path.error();
        auto read = base::read_regular_file(*path, max_person_bytes);
        if (read.failure == base::ReadFailure::too_large)
            return R::failure("person " + id + " is invalid: person document has invalid size");
        if (!read) return R::failure("person " + id + " cannot be read");
        auto doc = validate_person_json(*read.text);
        if (!doc) return R::failure("person " + id + " is invalid: " + doc.message());
        if (document_id(*doc) != id) return R::failure("person filename does not match id");
        people.push_back(std::move(doc.value()));
    }
    return people;
}

Result<PersonDoc> read_person(const std::string& workspace, const std::string& id) {
    using R = Result<PersonDoc>;
    auto path = person_path(workspace, id);
    if (!path) return path.error();
    if (!base::is_file(*path)) return R::failure("person not found");
    auto read = base::read_regular_file(*path, max_person_bytes);
    if (read.failure == base::ReadFailure::too_large)
        return R::failure("person document has invalid size");
    if (!read) return R::failure("person cannot be read");
    auto doc = validate_person_json(*read.text);
    if (!doc) return doc;
    if (document_id(*doc) != id) return R::failure("person filename does not match id");
    return doc;
}

Result<PersonDoc> save_person(const std::string& workspace, std::string_view text, bool create,
                              platform::fs::Disk& disk) {
    using R = Result<PersonDoc>;
    auto doc = validate_person_json(text);
    if (!doc) return doc;
    // The writer would turn such text into U+FFFD: refused rather than changed.
    if (!platform::text::is_valid_utf8(text)) return R::failure(std::string(person_not_utf8));
    platform::json::ParseOptions strict;
    strict.lone_surrogate_error = true;
    if (!platform::json::parse(text, strict))
        return R::failure("person document contains an unpaired surrogate");
    auto path = person_path(workspace, document_id(*doc));
    if (!path) return path.error();
    if (create && base::path_lexists(*path)) return R::failure("person already exists");
    if (!create && !base::is_file(*path)) return R::failure("person not found");
    const std::string dir = base::parent_path(*path);
    if (Status made = base::FsService{}.ensure_user_dir(dir); !made)
        return R::failure("people directory cannot be created: " + made.message());
    if (base::is_symlink(dir) || base::is_symlink(*path))
        return R::failure("person storage is a symlink");
    auto written = replace_through_temp(
        disk, *path, encode_person(*doc),
        {"person write is busy", "person cannot be written", "person cannot be saved",
         create ? "person already exists" : nullptr});
    if (!written) return written.error();
    return doc;
}

Result<PersonDoc> save_person_locked(const std::string& workspace, std::string_view text,
                                     bool create, platform::fs::Disk& disk) {
    auto doc = validate_person_json(text);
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
    auto doc = read_person(workspace, id);
    if (!doc) return doc;
    // A valid document holds "archived" exactly once.
    for (auto& member : doc->members) {
        if (member.key != "archived") continue;
        member.value = PersonDoc{};
        member.value.kind = platform::json::Kind::Bool;
        member.value.boolean = true;
    }
    return save_person(workspace, person_text(*doc), false, disk);
}

}  // namespace quillmesh::core::people
