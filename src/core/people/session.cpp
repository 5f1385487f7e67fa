/*
 * Starts a person's session after checking the person, the project and the provider, and keeps it
 * as one JSON record below .quillmesh/sessions. create_person_session holds the mutex over its
 * checks and its write, and opens or makes the folder only when the checks have passed, so a
 * refused request leaves no folder behind. rewrite_person_session replaces a record in a folder
 * that must already exist. Both write through an open folder handle and replace_through_temp,
 * while person_sessions_dir and session_file only work out paths. The encoder and the decoder must
 * name the same keys, since the decoder drops a key it does not know.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/random.h"
#include "core/base/workspace_root.h"
#include "core/people/people.h"
#include "core/people/temp_write.h"
#include "core/project/project.h"
#include "core/runners/runners.h"
#include "platform/clock/clock.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::people {

namespace json = platform::json;

namespace {

// A record file is ASCII only: one compact line, non-ASCII text as \u escapes.
std::string record_text(const PersonSession& session) {
    // Records are written with these options wherever they go to disk, by creation and by rewrite
    // alike. Callers of encode_person_session choose their own.
    json::WriteOptions options;
    options.escape_non_ascii = true;
    return encode_person_session(session, options);
}

// The id becomes one path component below projects/, so "a/b" and ".." are refused while "..a"
// passes. The limit of 128 counts bytes, not characters.
bool valid_project_id(std::string_view id) {
    // The set of forbidden characters is given its length, 3, because a view built from the
    // literal alone would stop at the NUL and let that byte through.
    return !id.empty() && id.size() <= 128 && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Accepted: an agent runner whose program is on PATH. "skeleton" runs no model and "auto" is
// no provider. Decided without running anything, as this runs under the session mutex.
bool interactive_provider(const std::string& provider) {
    if (provider == "auto" || provider == "skeleton") return false;
    const auto names = runners::runner_names();
    // The name is looked up first, so runner_available is asked only about a runner that exists.
    return std::find(names.begin(), names.end(), provider) != names.end() &&
           runners::runner_available(provider);
}

}  // namespace

void encode_value(json::Writer& w, const PersonSession& s) {
    w.begin_object();
    w.member("id", s.id);
    w.member("person_id", s.person_id);
    w.member("person", s.person);
    w.member("role", s.role);
    w.member("project_id", s.project_id);
    w.member("cwd", s.cwd);
    w.member("provider", s.provider);
    w.member("model", s.model);
    w.member("status", s.status);
    w.member("started_at", s.started_at);
    w.member("ended_at", s.ended_at);
    // The one number in the record; decode_person_session reads it back as a 32-bit integer.
    w.member("exit_code", static_cast<int64_t>(s.exit_code));
    w.end_object();
}

std::string encode_person_session(const PersonSession& session, const json::WriteOptions& options) {
    json::Writer w(options);
    encode_value(w, session);
    return w.take();
}

// Decoding starts from a default PersonSession, so a key absent from the text leaves that member
// at its default. Text that is not JSON, or a known key with a value of the wrong type, fails the
// whole decode.
Result<PersonSession> decode_person_session(std::string_view text) {
    // Maps a key to the string member it fills. The pointer leads into the session passed in, and
    // nullptr means that the key names no string member.
    std::string* (*field)(PersonSession&, std::string_view) =
        [](PersonSession& s, std::string_view key) -> std::string* {
        if (key == "id") return &s.id;
        if (key == "person_id") return &s.person_id;
        if (key == "person") return &s.person;
        if (key == "role") return &s.role;
        if (key == "project_id") return &s.project_id;
        if (key == "cwd") return &s.cwd;
        if (key == "provider") return &s.provider;
        if (key == "model") return &s.model;
        if (key == "status") return &s.status;
        if (key == "started_at") return &s.started_at;
        if (key == "ended_at") return &s.ended_at;
        return nullptr;
    };
    auto decoded =
        json::decode(text, "", PersonSession{},
                     [&](const json::RecordDoc& d, size_t p, size_t end, PersonSession& s,
                         json::JsonDecodeError& err) {
                         // The root must be an object: a record of "[]" is refused here, before a
                         // member is looked at.
                         if (d.kind_at(p) != json::Kind::Object) {
                             err = d.expected(p, end, "object");
                             return false;
                         }
                         // Keys are matched as written: an escaped spelling names no field.
                         return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
                             // Handled ahead of the lookup, which knows only string members and
                             // would let exit_code pass as an unknown key.
                             if (key == "exit_code")
                                 return json::read_int32(d, v, vend, s.exit_code, err);
                             if (std::string* target = field(s, key))
                                 return json::read_text(d, v, vend, *target, err);
                             // An unknown key counts as success, so a record with additional
                             // members still decodes.
                             return true;
                         });
                     });
    if (!decoded.ok()) return Result<PersonSession>::failure(decoded.error.text());
    return std::move(*decoded.value);
}

namespace {

// .quillmesh/sessions below the workspace's handle.
Result<base::Dir> sessions_folder(const std::string& workspace, bool create,
                                  platform::fs::Disk* disk) {
    return open_store_dir(workspace,
                          {{".quillmesh", "session storage root is a symlink"},
                           {"sessions", "sessions directory is a symlink"}},
                          create, disk);
}

}  // namespace

// Works on paths alone: it makes nothing, and the returned folder need not exist. The result holds
// for the moment of the look, which is why the writers enter the folder through sessions_folder
// instead.
Result<std::string> person_sessions_dir(const std::string& workspace) {
    using R = Result<std::string>;
    auto root = base::find_workspace_root(workspace);
    if (!root) return R::failure("workspace not found");
    const std::string real = base::real_path(*root);
    if (real.empty()) return R::failure("workspace not found");
    const std::string storage = base::path_join(real, ".quillmesh");
    if (base::is_symlink(storage)) return R::failure("session storage root is a symlink");
    const std::string dir = base::path_join(storage, "sessions");
    if (base::is_symlink(dir)) return R::failure("sessions directory is a symlink");
    return dir;
}

Result<std::string> PersonSessionStore::session_file(const std::string& workspace,
                                                     const std::string& id) {
    // Checked before the id is joined to a path, so no refused id ever becomes part of a file
    // name.
    if (!person_slug(id)) return Result<std::string>::failure("invalid session id");
    auto dir = person_sessions_dir(workspace);
    if (!dir) return dir;
    return base::path_join(*dir, id + ".json");
}

Result<PersonSession> PersonSessionStore::create_person_session(
    const PersonSessionCreateRequest& request) {
    using R = Result<PersonSession>;
    // Held until return, so creations that share this mutex run one at a time, from the first
    // check to the finished record.
    std::lock_guard<std::mutex> lock(mutex);

    if (!valid_project_id(request.project_id)) return R::failure("invalid project id");
    auto person = read_person(request.workspace, request.person_id);
    if (!person) return person.error();
    // The result of find is used without a null check because read_person returns only validated
    // documents, and those hold this member. The name and role below rely on the same.
    if (person->find("archived")->boolean)
        return R::failure("archived People cannot start sessions");
    auto root = base::find_workspace_root(request.workspace);
    if (!root) return R::failure("workspace not found");

    const std::string projects = base::path_join(base::real_path(*root), "projects");
    const std::string link = base::path_join(projects, request.project_id);
    // A project is a link in projects/. A plain folder of that name is answered as not found.
    if (!base::is_symlink(link)) return R::failure("project not found: " + request.project_id);
    const auto target = base::read_link(link);
    if (!target) return R::failure("project link cannot be read");
    if (!project::symlink_target_exists(link, *target))
        return R::failure("project target is missing");
    // A relative target counts from projects/, where the link stands: in /w, "../repos/app"
    // becomes /w/projects/../repos/app and resolves to /w/repos/app. The resolved path goes into
    // the record, so pointing the link elsewhere later does not change this session's folder.
    const std::string cwd =
        base::real_path((*target)[0] == '/' ? *target : base::path_join(projects, *target));
    if (cwd.empty() || !base::is_directory(cwd))
        return R::failure("project target is not a directory");

    if (!interactive_provider(request.provider))
        return R::failure("interactive provider is unavailable: " + request.provider);
    // An empty model skips the check and is recorded as empty.
    if (!request.model.empty()) {
        bool offered = false;
        // Runner and model must match in the same entry: a model offered only by another runner
        // does not count.
        for (const auto& m : runners::list_models())
            offered = offered || (m.runner == request.provider && m.model == request.model);
        if (!offered) return R::failure("model is not available for provider: " + request.provider);
    }

    PersonSession session;
    session.started_at = platform::clock::now_stamp();
    const auto draw = 1000 + base::random_u64() % 8999;  // 1000..9998
    const auto seconds = platform::clock::unix_seconds(platform::clock::now());
    // Second, process id and draw together, as in session_1700000000_4242_1234. Should two ids
    // still meet, the stat below refuses the second.
    session.id = "session_" + std::to_string(seconds) + "_" + std::to_string(::getpid()) + "_" +
                 std::to_string(draw);
    session.person_id = request.person_id;
    session.person = person->find("name")->text;
    session.role = person->find("role")->text;
    session.project_id = request.project_id;
    session.cwd = cwd;
    session.provider = request.provider;
    session.model = request.model;
    // ended_at and exit_code stay at their defaults in this first record.
    session.status = "launching";

    auto dir = sessions_folder(request.workspace, true, disk);
    if (!dir) {
        // Code 0 marks a refusal that open_store_dir has already worded, such as a link in the
        // way. An error from the system carries its code and gets the context added.
        if (dir.error().code == 0) return dir.error();
        return R::failure("sessions directory cannot be created: " + dir.message());
    }
    if (!person_slug(session.id)) return R::failure("invalid session id");
    const std::string name = session.id + ".json";
    // The look does not follow links, so even a dangling link counts as an existing record. It has
    // to come before the write, whose move replaces what stands at the name.
    if (dir->stat(name)) return R::failure("session record already exists or is unsafe");

    auto written =
        replace_through_temp(*dir, name, record_text(session),
                             {"session write is busy", "session record cannot be written",
                              "session record cannot be saved"});
    if (!written) return written.error();
    return session;
}

// The file is chosen by `id`, not by session.id, so the caller must keep the two equal. A missing
// sessions folder is an error, as nothing is made here.
Status rewrite_person_session(const std::string& workspace, const std::string& id,
                              const PersonSession& session, platform::fs::Disk& disk) {
    if (!person_slug(id)) return Status::failure("invalid session id");
    auto dir = sessions_folder(workspace, false, &disk);
    if (!dir) return dir.error();
    const std::string name = id + ".json";
    // The move would replace the link itself rather than the file behind it, so a link is refused
    // first. A record that does not exist passes and is written new.
    if (auto st = dir->stat(name); st && S_ISLNK(st->st_mode))
        return Status::failure("session record is a symlink");
    return replace_through_temp(*dir, name, record_text(session),
                                {"session write is busy", "session record cannot be updated",
                                 "session record cannot be saved"});
}

}  // namespace quillmesh::core::people
