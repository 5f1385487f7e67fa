// The list and status routes hold the App's session mutex from after the workspace is found
// until the list is sorted or the record renamed, and release it before answering; the create
// route hands it to the store, which holds it for its whole run.
#include "server/routes/sessions/sessions.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/people/people.h"
#include "platform/clock/clock.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"
#include "server/routes/people/people.h"
#include "server/routes/sessions/session_bodies.h"
#include "server/routes/sub_route.h"

namespace quillmesh::server {

namespace people = core::people;
namespace base = core::base;
using people::PersonSession;

namespace {

constexpr size_t max_session_entries = 512;
constexpr std::uint64_t max_record_bytes = 16384;

const std::string_view end_states[] = {"stopped", "completed", "failed", "timed_out",
                                       "interrupted"};

bool is_end_state(std::string_view status) {
    return std::find(std::begin(end_states), std::end(end_states), status) != std::end(end_states);
}

// The seven statuses a stored record may hold.
bool is_known_status(std::string_view status) {
    return status == "launching" || status == "running" || is_end_state(status);
}

// From "launching" to any other status, from "running" to an end state, nothing else.
bool may_move(std::string_view from, std::string_view to) {
    return from == "launching" || (from == "running" && to != "running");
}

// What the listing could read, and "<path>: <why>" for each record it could not.
struct SessionListing {
    std::vector<PersonSession> sessions;
    std::vector<std::string> unreadable;
};

// The record of `id` decoded: never through a link, a regular file of at most
// max_record_bytes read without blocking on a pipe; anything else unreadable is `unreadable`,
// or with `why` given, "<path>: <reason>" there.
Result<PersonSession> read_record(const std::string& workspace, const std::string& id,
                                  const std::string& unreadable, std::string* why = nullptr) {
    using R = Result<PersonSession>;
    auto file = people::PersonSessionStore::session_file(workspace, id);
    if (!file) return file.error();
    if (base::is_symlink(*file)) return R::failure("session record is a symlink");
    auto read = base::read_regular_file(*file, max_record_bytes);
    if (!read && why && !base::read_found_nothing(read)) {
        *why = *file + ": " + base::read_failure_text(read);
        return R::failure(unreadable);
    }
    if (read.failure == base::ReadFailure::too_large)
        return R::failure("session record is too large");
    if (!read) return R::failure(unreadable);
    auto session = people::decode_person_session(*read.text);
    if (!session) return R::failure("session record is invalid");
    return session;
}

// Every record of the workspace, newest first. A record that stands there but cannot be read
// is named in `unreadable`; any other bad entry fails the whole list.
Result<SessionListing> collect_sessions(const std::string& workspace) {
    using R = Result<SessionListing>;
    auto dir = people::person_sessions_dir(workspace);
    if (!dir) return dir.error();
    SessionListing listing;
    // No folder yet is no session; something else standing there is no listing at all.
    if (!base::path_lexists(*dir)) return listing;
    if (!base::is_directory(*dir))
        return R::failure("sessions directory cannot be read: " + *dir + ": not a directory");
    auto names = base::list_directory(*dir);
    if (!names) return R::failure("sessions directory cannot be read: " + *dir);
    if (names->size() > max_session_entries) return R::failure("too many session records");
    const std::string_view suffix = ".json";
    auto& list = listing.sessions;
    for (const auto& name : *names) {
        if (name.size() < suffix.size() ||
            std::string_view(name).substr(name.size() - suffix.size()) != suffix)
            continue;
        const std::string id = name.substr(0, name.size() - suffix.size());
        std::string why;
        auto session = read_record(workspace, id, "session record cannot be read", &why);
        if (!session && !why.empty()) {
            listing.unreadable.push_back(std::move(why));
            continue;
        }
        if (!session) return session.error();
        if (session->id != id || !is_known_status(session->status))
            return R::failure("session record is invalid");
        list.push_back(std::move(*session));
    }
    // std::string orders by unsigned bytes; equal stamps keep the listing's order.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
    return listing;
}

Result<PersonSession> change_status(const std::string& workspace, const std::string& id,
                                    const PersonSessionStatusRequest& req) {
    using R = Result<PersonSession>;
    if (req.status == "launching" || !is_known_status(req.status))
        return R::failure("invalid session status");
    // The transition table alone judges the stored status. A record that stands there but
    // cannot be read is no missing one.
    std::string why;
    auto session = read_record(workspace, id, "session not found: " + id, &why);
    if (!session)
        return why.empty() ? session : R::failure("session record cannot be read: " + why);
    if (!may_move(session->status, req.status))
        return R::failure("invalid session transition: " + session->status + " -> " + req.status);
    session->status = req.status;
    if (is_end_state(req.status)) {
        session->ended_at = platform::clock::now_stamp();
        session->exit_code = req.exit_code;
    }
    if (auto written = people::rewrite_person_session(workspace, id, *session); !written)
        return written.error();
    return session;
}

}  // namespace

void person_session_error(Ctx& ctx, std::string_view message) {
    // A record or folder that stands there but cannot be read is the server's fault.
    if (message.find("cannot be read") != std::string_view::npos)
        return respond_error(ctx, 500, message);
    int status = people_error_status(message);
    if (status == 400 && message.find("invalid session transition") != std::string_view::npos)
        status = 409;
    respond_error(ctx, status, message);
}

void person_sessions_list(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    auto workspace = serve_memory_workspace(ctx, "");
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    auto list = [&] {
        std::lock_guard<std::mutex> hold(app.session_lock);
        return collect_sessions(*workspace);
    }();
    if (!list) return person_session_error(ctx, list.message());
    // The records that could be read are answered with the reasons for the rest, and the
    // answer is not ok.
    const bool whole = list->unreadable.empty();
    ctx.send_json(to_json(
        PersonSessionsResponse{whole, std::move(list->sessions), std::move(list->unreadable)}));
}

void person_session_create(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    people::PersonSessionCreateRequest req;
    auto refused = decode_sub_body(ctx.body, [&](std::string_view text) {
        return read_person_session_create_request(text, req);
    });
    if (refused) return respond_sub_error(ctx, *refused);
    auto workspace = serve_memory_workspace(ctx, req.workspace);
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    req.workspace = *workspace;
    auto session = people::PersonSessionStore{app.session_lock}.create_person_session(req);
    if (!session) return person_session_error(ctx, session.message());
    ctx.send_json(to_json(PersonSessionResponse{true, std::move(*session)}));
}

void person_session_status(App& app, Ctx& ctx, const std::string& id) {
    if (guard_refused(app, ctx)) return;
    PersonSessionStatusRequest req;
    auto refused = decode_sub_body(ctx.body, [&](std::string_view text) {
        return read_person_session_status_request(text, req);
    });
    if (refused) return respond_sub_error(ctx, *refused);
    auto workspace = serve_memory_workspace(ctx, req.workspace);
    if (!workspace) return respond_sub_error(ctx, workspace.error());
    auto session = [&] {
        std::lock_guard<std::mutex> hold(app.session_lock);
        return change_status(*workspace, id, req);
    }();
    if (!session) return person_session_error(ctx, session.message());
    ctx.send_json(to_json(PersonSessionResponse{true, std::move(*session)}));
}

}  // namespace quillmesh::server
