/*
 * Reads, renders and replaces the YAML file that gives each role id a default person and a list of
 * preferred people. Reading goes from the folder handle through a size-limited read and the YAML
 * tree to check_role, which vets one entry at a time. Writing goes the other way: ids are checked,
 * the whole text is rendered, and the file is replaced through a temporary one.
 * update_person_bindings joins both under the folder's lock, so a change to existing bindings
 * belongs there and not in a separate read and write.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/people/people.h"
#include "core/people/temp_write.h"
#include "yaml/reader.h"

namespace quillmesh::core::people {

namespace {

using yaml::Any;
using R = Result<PersonRoleBindings>;

constexpr std::uint64_t max_bindings_bytes = 65536;

// Keeps the order of the list. Each item must already be known to be text, which check_role has
// tested by the time it calls this.
std::vector<std::string> text_items(const Any& list) {
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.push_back(item.as_string());
    return out;
}

// The checks of one role entry, in their order; fills `binding` on success.
Status check_role(const std::string& role, const Any& entry, PersonRoleBinding& binding) {
    auto fail = [](std::string m) { return Status::failure(std::move(m)); };
    if (!person_slug(role)) return fail("people bindings contains an invalid role id");
    if (entry.kind() != Any::Kind::Map)
        return fail("people bindings role preferences must be objects");
    const auto& members = entry.as_map();
    // Only two names are known, so a third member is refused before any value is looked at. Both
    // members are optional: an empty map passes and leaves the binding empty.
    if (members.size() > 2) return fail("people bindings contains unsupported role fields");
    if (const Any* person = members.find("person_id")) {
        if (person->kind() != Any::Kind::String)
            return fail("people bindings person_id must be text");
        if (!person_slug(person->as_string()))
            return fail("people bindings contains an invalid person id");
        // May be set although a later check fails, so the caller must drop the binding on failure.
        // An empty person_id in the file fails person_slug, which leaves "" to mean that no
        // default was given.
        binding.person_id = person->as_string();
    }
    if (const Any* preferred = members.find("preferred_people")) {
        if (preferred->kind() != Any::Kind::Array)
            return fail("people bindings preferred_people must be a list");
        const auto& items = preferred->as_array();
        if (items.size() > 32)
            return fail("people bindings has too many preferred People for " + role);
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].kind() != Any::Kind::String)
                return fail("people bindings preferred_people must contain ids");
            const std::string& id = items[i].as_string();
            bool repeated = false;
            // Looks only at earlier items, whose kind has already been tested. For [p1, p2, p1]
            // the third item matches at j = 0 and is refused. With at most 32 items the scan costs
            // no more than 496 comparisons.
            for (size_t j = 0; j < i && !repeated; ++j) repeated = items[j].as_string() == id;
            if (!person_slug(id) || repeated)
                return fail("people bindings has an invalid or duplicate preferred Person for " +
                            role);
        }
        binding.preferred_people = text_items(*preferred);
    }
    // The size test lets one or two unknown names through, for instance person_id beside note;
    // they are caught here.
    for (const auto& [name, value] : members.entries)
        if (name != "person_id" && name != "preferred_people")
            return fail("people bindings contains unsupported role fields");
    return ok_status();
}

// Whether the YAML reader gives the id back as the same text, both as a plain value and
// inside a flow list; numbers, booleans and null words do not.
bool reads_back_plain(const std::string& id) {
    // The id goes in unescaped, so it must have the slug syntax. An id such as 12 comes back as a
    // number, fails the kind test and is then written in quotes.
    auto doc = yaml::parse_text("a: " + id + "\nb: [" + id + "]\n");
    if (!doc || doc->kind() != Any::Kind::Map) return false;
    const Any* a = doc->as_map().find("a");
    const Any* b = doc->as_map().find("b");
    return a && a->kind() == Any::Kind::String && a->as_string() == id && b &&
           b->kind() == Any::Kind::Array && b->as_array().size() == 1 &&
           b->as_array()[0].kind() == Any::Kind::String && b->as_array()[0].as_string() == id;
}

// A key gets its own test because it stands in another position than a value. Only its text is
// compared, as the map holds keys as strings.
bool key_reads_back_plain(const std::string& id) {
    auto doc = yaml::parse_text(id + ": x\n");
    return doc && doc->kind() == Any::Kind::Map && doc->as_map().size() == 1 &&
           doc->as_map().entries[0].first == id;
}

// Ids have the person id syntax, so double quotes need no escape inside.
std::string scalar(const std::string& id) {
    return reads_back_plain(id) ? id : "\"" + id + "\"";
}

constexpr const char* kBindingsName = "bindings.yaml";

// The people folder, below the workspace's handle.
Result<base::Dir> bindings_folder(const std::string& workspace, bool create,
                                  platform::fs::Disk* disk = nullptr) {
    return open_store_dir(workspace, {{"people", "people directory is a symlink"}}, create, disk);
}

}  // namespace

Result<PersonRoleBindings> read_person_bindings(const std::string& workspace) {
    auto dir = bindings_folder(workspace, false);
    if (!dir) {
        // No folder yet means no bindings, which is not an error; other failures to open it are
        // passed on.
        if (dir.error().code == ENOENT) return PersonRoleBindings{};
        return dir.error();
    }
    auto st = dir->stat(kBindingsName);
    if (st && S_ISLNK(st->st_mode)) return R::failure("people bindings file is a symlink");
    if (!st || S_ISDIR(st->st_mode)) return PersonRoleBindings{};
    auto read = dir->read_file(kBindingsName, max_bindings_bytes, base::AtName::refuse_link);
    if (read.failure == base::ReadFailure::too_large)
        return R::failure("people bindings file has invalid size");
    if (!read) return R::failure("people bindings file cannot be read");
    // An empty file is refused, not taken as an empty set: a saved empty set still has its spec
    // line and "roles: {}".
    if (read.text->empty()) return R::failure("people bindings file has invalid size");

    auto parsed = yaml::parse_text(*read.text);
    if (!parsed) return R::failure("people bindings file is invalid YAML: " + parsed.message());
    const Any& top = *parsed;
    if (top.kind() != Any::Kind::Map) return R::failure("people bindings file must be an object");
    const auto& members = top.as_map();
    // Exactly two members, and both spec and roles must be found below, so no unknown name can
    // remain unnoticed.
    if (members.size() != 2) return R::failure("people bindings file contains unsupported fields");
    const Any* spec = members.find("spec");
    if (!spec) return R::failure("people bindings spec is required");
    if (spec->kind() != Any::Kind::String) return R::failure("people bindings spec must be text");
    if (spec->as_string() != people_bindings_spec)
        return R::failure("unsupported people bindings spec");
    const Any* roles = members.find("roles");
    if (!roles) return R::failure("people bindings roles are required");
    if (roles->kind() != Any::Kind::Map)
        return R::failure("people bindings roles must be an object");
    if (roles->as_map().size() > 64) return R::failure("people bindings has too many role entries");

    PersonRoleBindings bindings;
    for (const auto& [role, entry] : roles->as_map().entries) {
        PersonRoleBinding binding;
        // One bad entry fails the whole read; no partial list is returned.
        if (auto s = check_role(role, entry, binding); !s) return s.error();
        bindings.emplace_back(role, std::move(binding));
    }
    return bindings;
}

// Checks no ids itself; write_person_bindings does so before calling it. Text for other uses needs
// ids that already have the slug syntax.
std::string person_bindings_text(const PersonRoleBindings& roles) {
    std::string out = std::string("spec: ") + people_bindings_spec + "\n";
    // A bare "roles:" reads back as null, which the reader refuses.
    if (roles.empty()) return out + "roles: {}\n";
    out += "roles:\n";
    // Pointers are sorted instead of the entries, which leaves the caller's order alone and copies
    // no binding.
    std::vector<const std::pair<std::string, PersonRoleBinding>*> sorted;
    for (const auto& entry : roles) sorted.push_back(&entry);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted) {
        const auto& [role, binding] = *entry;
        out += "  " + (key_reads_back_plain(role) ? role : "\"" + role + "\"") + ":\n";
        if (!binding.person_id.empty()) out += "    person_id: " + scalar(binding.person_id) + "\n";
        // A role with neither a person nor a list still gets "preferred_people: []". Without that
        // line its key would stand alone and read back as null, which check_role refuses as not
        // being a map. With a person and no list, the line is left out.
        if (!binding.preferred_people.empty() || binding.person_id.empty()) {
            out += "    preferred_people: [";
            for (size_t i = 0; i < binding.preferred_people.size(); ++i)
                out += (i ? ", " : "") + scalar(binding.preferred_people[i]);
            out += "]\n";
        }
    }
    return out;
}

Status write_person_bindings(const std::string& workspace, const PersonRoleBindings& roles,
                             platform::fs::Disk& disk) {
    // The reader's id rules, so no id can break the YAML or add lines of its own.
    for (const auto& [role, binding] : roles) {
        // All ids are checked before the folder is opened with create, so a refused set makes no
        // folder.
        if (!person_slug(role))
            return Status::failure("people bindings contains an invalid role id");
        // An empty person_id is allowed here because it stands for no default and is not written
        // out.
        if (!binding.person_id.empty() && !person_slug(binding.person_id))
            return Status::failure("people bindings contains an invalid person id");
        for (const auto& id : binding.preferred_people)
            if (!person_slug(id))
                return Status::failure("people bindings contains an invalid person id");
    }
    auto dir = bindings_folder(workspace, true, &disk);
    if (!dir) {
        // Code 0 means the failure carries no system error number, so its own message is given
        // unchanged.
        if (dir.error().code == 0) return dir.error();
        return Status::failure("people directory cannot be created: " + dir.message());
    }
    if (auto st = dir->stat(kBindingsName); st && S_ISLNK(st->st_mode))
        return Status::failure("people bindings storage is a symlink");
    return replace_through_temp(
        *dir, kBindingsName, person_bindings_text(roles),
        {"people bindings write is busy", "people bindings cannot be written",
         "people bindings cannot be saved"});
}

Result<PersonRoleBindings> update_person_bindings(
    const std::string& workspace, const std::function<Status(PersonRoleBindings&)>& change,
    platform::fs::Disk& disk) {
    auto dir = bindings_folder(workspace, false);
    // On this path `change` runs twice: here on empty bindings as a trial, then again under the
    // lock. It must therefore work only from the bindings it is given and bear being repeated.
    if (!dir && dir.error().code == ENOENT) {
        // The folder is made only for a change that holds, so a refused one leaves nothing.
        auto bindings = read_person_bindings(workspace);
        if (!bindings) return bindings;
        if (auto changed = change(*bindings); !changed) return changed.error();
        dir = bindings_folder(workspace, true, &disk);
        // An error with code 0 falls through to the test below, which returns it with its own
        // message.
        if (!dir && dir.error().code != 0)
            return Result<PersonRoleBindings>::failure("people bindings cannot be written: " +
                                                       dir.message());
    }
    if (!dir) return dir.error();
    // The lock needs an open folder, so it can only be taken once the folder exists. It is held
    // until the function returns, covering read, change and write.
    base::FileLock lock = base::FileLock::on(*dir);
    if (!lock.held()) return lock.status().error();
    // Reads afresh, since another writer may have saved between the trial and the lock; the
    // trial's result is discarded.
    auto bindings = read_person_bindings(workspace);
    if (!bindings) return bindings;
    if (auto changed = change(*bindings); !changed) return changed.error();
    if (auto written = write_person_bindings(workspace, *bindings, disk); !written)
        return written.error();
    // The order is the one `change` left, while the file has the roles sorted.
    return bindings;
}

}  // namespace quillmesh::core::people
