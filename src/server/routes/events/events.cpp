/*
 * Turns a request into a long-lived event stream. Everything that can be refused with a status is
 * checked before the connection is taken over. Once a subscriber slot is counted, each failure
 * path here gives it back before returning.
 */
#include "server/routes/events/events.h"

#include <system_error>

#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

void events(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    if (!app.bus) return respond_error(ctx, 503, "event bus unavailable");
    auto resume = read_resume_cursor(ctx.header_or_empty("Last-Event-ID"),
                                     ctx.query_value("since").value_or(""), app.bus->boot);
    if (!resume) return respond_error(ctx, 400, "invalid since or Last-Event-ID");
    auto filter = parse_type_filter(ctx.query_value("types").value_or(""));
    bool full = false;
    {
        // Check and count share one lock: otherwise two requests could both see one slot left and
        // both take it.
        std::lock_guard<std::mutex> hold(app.bus->lock);
        full = app.bus->subscribers >= kMaxSubscribers;
        if (!full) ++app.bus->subscribers;
    }
    if (full) return respond_error(ctx, 503, "too many event subscribers");
    ctx.take_over_connection();
    if (!ctx.connection) {
        app.bus->release_slot();
        return ctx.send_response_to_client("text/plain", "");
    }
    static constexpr std::string_view head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: keep-alive\r\n"
        "Cache-Control: no-cache\r\n\r\n";
    if (!ctx.connection->write_all(head)) {
        app.bus->release_slot();
        ctx.connection->close();
        return;
    }
    try {
        EventBus& bus = *app.bus;
        // The stream gets its own connection handle, position and filter, since it may outlast
        // this handler; the bus is held by reference and must outlive the stream.
        bus.start_stream([&bus, connection = ctx.connection, seq = resume->seq,
                          resync = resume->resync, filter = std::move(filter),
                          timing = app.stream_timing]() mutable {
            stream_events(bus, connection, seq, resync, std::move(filter), timing);
        });
    } catch (const std::system_error&) {
        // No thread for the stream: give the slot back and end the connection.
        app.bus->release_slot();
        // The 200 head is already sent, so no error status can follow.
        ctx.connection->close();
    }
}

}  // namespace quillmesh::server
