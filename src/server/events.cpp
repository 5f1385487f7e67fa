/*
 * Keeps recent events in a bounded ring and feeds them to server-sent event streams. Publishing
 * numbers an event and appends it under the bus lock; each stream thread polls the ring with its
 * own cursor, copies what is newer under that lock and writes it to its client after letting go.
 * The id sent with an event comes back as the resume cursor of a reconnecting client. When the
 * ring cannot continue from a cursor, the stream first sends a resync event. Ending the streams
 * sets a flag that cuts their pauses short and stops them between writes.
 */
#include "server/events.h"

#include <chrono>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/clock/clock.h"
#include "platform/json/json_writer.h"

namespace quillmesh::server {

namespace json = platform::json;

// Leaving the braces to the caller lets the same members be placed in a larger object.
std::string encode_api_event_fields(const ApiEvent& e) {
    std::string out;
    auto text = [&](std::string_view key, std::string_view value) {
        out += json::quote(key);
        out += ':';
        out += json::quote(value);
    };
    auto number = [&](std::string_view key, int32_t value) {
        out += json::quote(key);
        out += ':';
        out += std::to_string(value);
    };
    number("seq", e.seq);
    out += ',';
    text("boot", e.boot);
    out += ',';
    text("type", e.kind);
    out += ',';
    text("at", e.at);
    out += ',';
    text("subject", e.subject);
    out += ',';
    text("status", e.status);
    out += ',';
    number("exit_code", e.exit_code);
    out += ',';
    text("ref", e.ref);
    out += ',';
    text("message", e.message);
    return out;
}

std::string encode_api_event(const ApiEvent& event) {
    return "{" + encode_api_event_fields(event) + "}";
}

// Number and position are fixed under one lock, so the ring holds consecutive numbers in rising
// order, which the gap test in stream_events relies on. With a cap of 512, event 513 pushes out
// event 1. No stream is woken; each finds the event at its next poll.
void EventBus::publish(ApiEvent event) {
    std::lock_guard<std::mutex> hold(lock);
    event.seq = next_seq;
    event.boot = boot;
    event.at = platform::clock::now_stamp();
    ++next_seq;
    events.push_back(std::move(event));
    while (static_cast<int32_t>(events.size()) > max_events) events.pop_front();
}

void EventBus::release_slot() {
    std::lock_guard<std::mutex> hold(lock);
    if (subscribers > 0) --subscribers;
}

void EventBus::start_stream(std::function<void()> body) {
    streams.start("event stream", std::move(body));
}

// The predicate is tested before sleeping, so a pause begun after end_streams returns false at
// once, and a spurious wakeup does not end the pause early.
bool EventBus::stream_pause(std::chrono::milliseconds round) {
    std::unique_lock<std::mutex> hold(lock);
    return !wake.wait_for(hold, round, [this] { return closing; });
}

void EventBus::end_streams() {
    {
        // Setting the flag under the lock keeps a stream from testing it, missing the notification
        // and then sleeping a full round.
        std::lock_guard<std::mutex> hold(lock);
        closing = true;
        stopping_ = true;
    }
    wake.notify_all();
}

void EventBus::close_streams() {
    end_streams();
    streams.join_all();
}

std::string make_boot_id() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::clock::now().time_since_epoch());
    return std::to_string(ms.count());
}

// The data goes on a single line, so it must hold no line break; encoded events meet this because
// JSON escapes them. The closing blank line is what makes the client dispatch the message.
std::string sse_message(std::string_view id, std::string_view event, std::string_view data,
                        int retry) {
    std::string out;
    if (!id.empty()) out.append("id: ").append(id).append("\n");
    if (!event.empty()) out.append("event: ").append(event).append("\n");
    if (!data.empty()) out.append("data: ").append(data).append("\n");
    if (retry != 0) out.append("retry: ").append(std::to_string(retry)).append("\n");
    out.append("\n");
    return out;
}

bool send_api_event(Connection* connection, const ApiEvent& event, bool with_id) {
    if (!connection) return false;
    std::string id = with_id ? event.boot + "-" + std::to_string(event.seq) : "";
    return connection->write_all(sse_message(id, event.kind, encode_api_event(event)));
}

SeqParse parse_event_seq(std::string_view text) {
    // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 9) return {};
    int32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {};
        value = value * 10 + (c - '0');
    }
    return {true, value};
}

// For "1700-42" the boot part is "1700" and the sequence 42; resync is set when this server's boot
// id differs, since its numbering is then another one. A bare "42" is taken as belonging to this
// boot. With both inputs blank the stream starts at 0 and replays what the ring holds.
std::optional<ResumePoint> read_resume_cursor(const std::string& header, const std::string& since,
                                              const std::string& boot) {
    std::string cursor = core::base::trim(header);
    if (cursor.empty()) cursor = core::base::trim(since);
    if (cursor.empty()) return ResumePoint{};
    auto dash = cursor.find('-');
    if (dash == std::string::npos) {
        auto seq = parse_event_seq(cursor);
        if (!seq.ok) return std::nullopt;
        return ResumePoint{seq.value, false};
    }
    std::string boot_part = cursor.substr(0, dash);
    auto seq = parse_event_seq(std::string_view(cursor).substr(dash + 1));
    if (!seq.ok || boot_part.empty()) return std::nullopt;
    for (char c : boot_part)
        if (c < '0' || c > '9') return std::nullopt;
    return ResumePoint{seq.value, boot_part != boot};
}

std::vector<std::string> parse_type_filter(std::string_view types) {
    return core::base::split_list(types);
}

bool type_filter_matches(const std::vector<std::string>& filter, std::string_view kind) {
    for (const auto& entry : filter) {
        if (entry == kind) return true;
        // "job." matches "job.done" but not "job". An empty filter matches nothing here, so
        // stream_events tests for that case itself.
        if (!entry.empty() && entry.back() == '.' && kind.substr(0, entry.size()) == entry)
            return true;
    }
    return false;
}

void stream_events(EventBus& bus_ref, std::shared_ptr<Connection> connection, int32_t resume_seq,
                   bool resync, std::vector<std::string> filter, StreamTiming timing) {
    // The slot comes back however the stream ends, a throw included.
    struct Ending {
        EventBus& bus;
        Connection& connection;
        ~Ending() {
            bus.release_slot();
            connection.close();
        }
    } ending{bus_ref, *connection};
    EventBus* bus = &bus_ref;
    int32_t cursor = resync ? 0 : resume_seq;
    auto idle = std::chrono::milliseconds(0);
    bool first = true;
    while (true) {
        std::vector<ApiEvent> pending;
        bool need_resync = false;
        int32_t newest = 0;
        {
            // Held only while copying, so a slow client's write does not block publishers.
            std::lock_guard<std::mutex> hold(bus->lock);
            newest = bus->next_seq - 1;
            auto copy_all = [&] { pending.assign(bus->events.begin(), bus->events.end()); };
            // A cursor ahead of the newest number cannot come from this bus's numbering, so the
            // whole ring is sent again.
            if (cursor > newest) {
                need_resync = true;
                copy_all();
            } else if (bus->events.empty()) {
            } else if (cursor < bus->events.front().seq - 1) {
                // If the oldest event kept is 100, a cursor of 99 has missed nothing, while 98 has
                // lost event 99.
                need_resync = true;
                copy_all();
            } else {
                for (const auto& e : bus->events)
                    if (e.seq > cursor) pending.push_back(e);
            }
        }
        if (first && resync) need_resync = true;
        first = false;

        bool failed = false;
        // Sent whatever the filter says, and without an id, so the client's last event id stays as
        // it was.
        if (need_resync) {
            ApiEvent r;
            r.seq = newest;
            r.boot = bus->boot;
            r.kind = "backend.resync";
            r.at = platform::clock::now_stamp();
            r.subject = "serve";
            r.status = "ok";
            r.message = "events after the resume cursor are not available; refetch state";
            if (!send_api_event(connection.get(), r, false)) failed = true;
            // Without this, a cursor ahead of an empty ring would bring a resync every round.
            if (pending.empty()) cursor = newest;
        }
        for (const auto& e : pending) {
            // A server that stops ends the stream between two events.
            if (failed || bus->stopping()) break;
            // Moves on for filtered events too; otherwise they would be copied again each round
            // and, once dropped from the ring, look like a gap.
            cursor = e.seq;
            if (!filter.empty() && !type_filter_matches(filter, e.kind)) continue;
            if (!send_api_event(connection.get(), e, true)) {
                failed = true;
                break;
            }
            idle = std::chrono::milliseconds(0);
        }
        if (failed || bus->stopping()) break;

        if (!bus->stream_pause(timing.poll)) break;
        // Counts rounds without a sent event: at 250 ms a poll, the 60th reaches 15000 ms and
        // pings. The ping is an SSE comment, which clients ignore, and its failed write reveals a
        // lost connection.
        idle += timing.poll;
        if (idle >= timing.ping) {
            if (!connection->write_all(": ping\n\n")) break;
            idle = std::chrono::milliseconds(0);
        }
    }
}

}  // namespace quillmesh::server
