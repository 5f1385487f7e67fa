// The people of an AI workspace: person documents with their strict validator, the people
// store under people/, the role bindings file and the resolution of a recipe's roles to
// people, and the person-session records under .quillmesh/sessions/.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/disk.h"
#include "platform/json/json_value.h"
#include "platform/result.h"

namespace quillmesh::core::people {

// A person is held as the generic object the validator gives, members in the order of the
// text; there is no typed record of a person.
using PersonDoc = platform::json::Value;

// --- Person identifiers and the person document ---

// 1-64 bytes of [a-z0-9_-], starting with a letter or a digit.
bool person_slug(std::string_view text);
// 1-128 bytes of [A-Za-z0-9._:/-], starting with a letter or a digit.
bool person_ref(std::string_view text);

// `syntax` is "id", "ref" or "" (no syntax test). Gives "" for an absent optional member.
Result<std::string> person_string(const PersonDoc& object, std::string_view name, bool required,
                                  size_t max_bytes, std::string_view syntax);
Status person_allowed(const PersonDoc& object, const std::vector<std::string_view>& names);
Status person_number(const PersonDoc& object, std::string_view name, double max, bool whole);

// Stops at the first failure, with its exact message.
Result<PersonDoc> validate_person_json(std::string_view text);

// A person as the text the store validates: one compact line, non-ASCII as \u escapes, whole
// numbers without fraction or exponent.
std::string person_text(const PersonDoc& doc);
// The file text of a person: person_text, then "\n".
std::string encode_person(const PersonDoc& doc);

// --- People store ---
// Every operation takes the workspace as the caller received it ("" discovers it).

Result<std::string> person_dir(const std::string& workspace);
Result<std::string> person_path(const std::string& workspace, const std::string& id);
// In byte order of the file names; the first bad file fails the whole listing.
Result<std::vector<PersonDoc>> list_people(const std::string& workspace);
Result<PersonDoc> read_person(const std::string& workspace, const std::string& id);
// save_person's refusal of a document that is not valid UTF-8.
inline constexpr std::string_view person_not_utf8 = "person document is not valid UTF-8";
// `create` true refuses an existing person, false refuses a missing one.
Result<PersonDoc> save_person(const std::string& workspace, std::string_view text, bool create,
                              platform::fs::Disk& disk = platform::fs::real_disk());
// save_person holding the lock of the person's file, which archive_person shares: a second
// write of one person waits for the first, so none is lost and a second create of one id is
// told that the person exists.
Result<PersonDoc> save_person_locked(const std::string& workspace, std::string_view text,
                                     bool create,
                                     platform::fs::Disk& disk = platform::fs::real_disk());
// Reads person `id`, sets its "archived" to true in place and saves it, under that lock.
Result<PersonDoc> archive_person(const std::string& workspace, const std::string& id,
                                 platform::fs::Disk& disk = platform::fs::real_disk());

// --- Role bindings ---

struct PersonRoleBinding {
    std::string person_id;  // "" when the role has no default person
    std::vector<std::string> preferred_people;

    bool operator==(const PersonRoleBinding&) const = default;
};

// Role id to binding, in the order of the file.
using PersonRoleBindings = std::vector<std::pair<std::string, PersonRoleBinding>>;

inline constexpr const char* people_bindings_spec = "quillmesh/people-bindings@1";

// The roles of people/bindings.yaml; empty when there is no file.
Result<PersonRoleBindings> read_person_bindings(const std::string& workspace);
// The whole file text for these bindings, roles in byte order of their ids.
std::string person_bindings_text(const PersonRoleBindings& roles);
// Replaces people/bindings.yaml with person_bindings_text(roles).
Status write_person_bindings(const std::string& workspace, const PersonRoleBindings& roles,
                             platform::fs::Disk& disk = platform::fs::real_disk());
// Reads the bindings, lets `change` edit them and writes them back whole, holding the bindings
// file's lock throughout, so two updates of different roles both stay. A failure of `change`
// writes nothing. Gives the bindings as written.
Result<PersonRoleBindings> update_person_bindings(
    const std::string& workspace, const std::function<Status(PersonRoleBindings&)>& change,
    platform::fs::Disk& disk = platform::fs::real_disk());

// --- Person sessions ---

struct PersonSession {
    std::string id;
    std::string person_id;
    std::string person;
    std::string role;
    std::string project_id;
    std::string cwd;
    std::string provider;
    std::string model;
    std::string status;
    std::string started_at;
    std::string ended_at;
    int32_t exit_code = -1;

    bool operator==(const PersonSession&) const = default;
};

// Appends the record as one object under the writer's options.
void encode_value(platform::json::Writer& w, const PersonSession& session);
// The record alone, without a final newline.
std::string encode_person_session(const PersonSession& session,
                                  const platform::json::WriteOptions& options);
// Lenient: unknown members are skipped, the last occurrence of a member wins, null empties a
// text, nested values are kept as their JSON text and exit_code may be a string.
Result<PersonSession> decode_person_session(std::string_view text);

struct PersonSessionCreateRequest {
    std::string workspace;
    std::string person_id;
    std::string project_id;
    std::string provider;
    std::string model;
};

Result<std::string> person_sessions_dir(const std::string& workspace);

// Holds the caller's mutex (the server's, or a test's own), which serialises every creation,
// listing and status change of session records.
struct PersonSessionStore {
    std::mutex& mutex;
    platform::fs::Disk* disk = nullptr;  // null: the real disk

    static Result<std::string> session_file(const std::string& workspace, const std::string& id);
    // Writes a new record in status "launching"; starts no program.
    Result<PersonSession> create_person_session(const PersonSessionCreateRequest& request);
};

// Replaces the existing record `id` of the workspace's sessions with `session`, non-ASCII
// escaped, through the fixed temporary name: "session write is busy", "session record cannot
// be updated", "session record cannot be saved". The caller holds the session mutex.
Status rewrite_person_session(const std::string& workspace, const std::string& id,
                              const PersonSession& session,
                              platform::fs::Disk& disk = platform::fs::real_disk());

}  // namespace quillmesh::core::people
