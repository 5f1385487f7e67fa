// The event bus: the ring of recent events that the event streams poll, and the server-sent
// event messages written from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/ctx.h"
#include "server/runtime/guarded_thread.h"

namespace quillmesh::server {

struct ApiEvent {
    int32_t seq = 0;
    std::string boot;
    std::string kind;  // written under "type"
    std::string at;
    std::string subject;
    std::string status;
    int32_t exit_code = 0;
    std::string ref;
    std::string message;
};

// The nine members of the event, comma-separated, without the braces.
std::string encode_api_event_fields(const ApiEvent& event);
// The whole compact JSON object.
std::string encode_api_event(const ApiEvent& event);

inline constexpr int32_t kMaxEvents = 512;
inline constexpr int32_t kMaxSubscribers = 16;

struct EventBus {
    std::string boot;
    std::mutex lock;
    std::deque<ApiEvent> events;
    int32_t next_seq = 1;
    int32_t max_events = kMaxEvents;
    int32_t subscribers = 0;

    explicit EventBus(std::string boot_id) : boot(std::move(boot_id)) {}
    ~EventBus() { close_streams(); }
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Stamps seq, boot and the time, then appends; the oldest events beyond the cap go.
    void publish(ApiEvent event);
    // Gives a subscriber slot back (never below 0).
    void release_slot();
    // Starts a stream's thread, owned by the bus; throws std::system_error when the system
    // gives no thread.
    void start_stream(std::function<void()> body);
    // Waits up to `round`, or less once the streams are told to end; false once they are.
    bool stream_pause(std::chrono::milliseconds round);
    // For a server that stops: every stream is told to end and waited for.
    void close_streams();
    // The first step of close_streams: the streams are told to end, before their next write.
    void end_streams();
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // Waits up to `limit` until no stream runs; true when none does.
    bool wait_streams(std::chrono::milliseconds limit) { return streams.wait_idle(limit); }
    std::size_t streams_left() { return streams.running(); }

  private:
    bool closing = false;                // under `lock`
    std::atomic<bool> stopping_{false};  // set with `closing`, read without the lock
    std::condition_variable wake;
    GuardedThreads streams;  // last: they end before anything they use
};

// The decimal Unix time in milliseconds of this moment: the id of a server process.
std::string make_boot_id();

// How often a stream polls and how long it stays silent before a ping. Tests shorten them.
struct StreamTiming {
    std::chrono::milliseconds poll{250};
    std::chrono::milliseconds ping{15000};
};

// One server-sent-events message; empty fields (and a retry of 0) write no line.
std::string sse_message(std::string_view id, std::string_view event, std::string_view data,
                        int retry = 0);
// Writes the event as one message, with "<boot>-<seq>" as its id when `with_id`.
bool send_api_event(Connection* connection, const ApiEvent& event, bool with_id);

// 1 to 9 ASCII digits; else "invalid event cursor".
struct SeqParse {
    bool ok = false;
    int32_t value = 0;
};
SeqParse parse_event_seq(std::string_view text);

// Where a stream resumes.
struct ResumePoint {
    int32_t seq = 0;
    bool resync = false;
};
// From the Last-Event-ID header (when not blank) or `since`; none when malformed.
std::optional<ResumePoint> read_resume_cursor(const std::string& header, const std::string& since,
                                              const std::string& boot);

// The `types` query value split at commas, trimmed, empties dropped.
std::vector<std::string> parse_type_filter(std::string_view types);
// An entry matches a kind exactly, or as a prefix when it ends with ".".
bool type_filter_matches(const std::vector<std::string>& filter, std::string_view kind);

// The body of one stream thread: runs until a write fails or the bus closes its streams, then
// releases its slot and closes the connection.
void stream_events(EventBus& bus, std::shared_ptr<Connection> connection, int32_t resume_seq,
                   bool resync, std::vector<std::string> filter, StreamTiming timing);

}  // namespace quillmesh::server
