// Driving the HTTP API in tests: a `quillmesh serve` process on a free port, an in-process
// server over loopback, and a small client (raw sockets for byte-exact exchanges and event
// streams, libcurl for ordinary requests).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/app.h"
#include "server/route_table.h"
#include "server/runtime/http_server.h"
#include "test_support.h"

namespace quillmesh::testing {

// `quillmesh serve --no-browser --port P` (or with the browser) in a hermetic environment, ready
// when GET / answers. Killed and reaped on destruction.
struct ServerProcess {
    struct Options {
        std::vector<std::string> extra_args;               // after the port
        std::map<std::string, std::string> env_overrides;  // over hermetic_env
        std::string cwd;                                   // "" : the temporary tree's "work"
        bool no_browser = true;
        std::string host;  // "" : the server's own default, 127.0.0.1
        int port = 0;      // 0 : a free one
        // The descriptor limit the server starts with, {soft, hard}; none: the test's own.
        std::optional<std::pair<unsigned long, unsigned long>> descriptor_limit;
    };
    TempDir t;
    std::map<std::string, std::string> env = hermetic_env(t.path());
    std::string cwd;
    std::string host = "127.0.0.1";
    int port = 0;
    pid_t pid = -1;

    ServerProcess() : ServerProcess(Options{}) {}
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string base() const { return "http://" + host + ":" + std::to_string(port); }
    // The server's standard output and error so far.
    std::string out() const;
    std::string err() const;
};

// The App and its server in this process, on a free loopback port.
struct InProcessServer {
    std::unique_ptr<server::App> app;
    server::RouteTable table = server::generate_routes();
    std::unique_ptr<server::HttpServer> http;
    std::thread runner;
    int port = 0;

    // The app as `serve` builds it (bus with "backend.ready", jobs directory under the
    // current directory); `adjust` may change it before the server starts.
    explicit InProcessServer(std::function<void(server::App&)> adjust = {},
                             server::ServerLimits limits = {});
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;
};

// A port that was free a moment ago.
int free_port();

struct HttpReply {
    int status = 0;
    std::string head;                            // status line and header lines, as received
    std::map<std::string, std::string> headers;  // lower-case names, first of each
    std::string body;
};

// The body of a refused API request: {"ok":false,"error":"<error>"} (error already escaped).
inline std::string api_error(const std::string& error) {
    return "{\"ok\":false,\"error\":\"" + error + "\"}";
}

// "<status> <body>" of a reply, and of an expected refusal, for comparing in one line.
inline std::string answer(const HttpReply& r) {
    return std::to_string(r.status) + " " + r.body;
}
inline std::string refusal(int status, const std::string& error) {
    return std::to_string(status) + " " + api_error(error);
}
// The first value of `key` in a JSON text, as written (a string without its quotes, or a
// number), or "<absent>".
std::string json_field(const std::string& json, const std::string& key);

// A connected TCP socket to host:port (an IPv4 address), or -1; `receive_buffer`, when given,
// is its receive buffer's size.
int connect_loopback(int port, const std::string& host = "127.0.0.1", int receive_buffer = 0);
// A reader that never reads: a small receive window, `GET <target>` sent, nothing taken. Its
// socket, or -1.
int stalled_reader(int port, const std::string& target);
// How many of the sockets hold bytes their reader has not taken: answers under way to them.
std::size_t with_bytes_waiting(const std::vector<int>& fds);
// Sockets of stalled readers, closed when it goes however the test ends: a server still
// writing to one would hold its thread, and the test's end, for the stream's whole time-out.
struct StalledReaders {
    std::vector<int> fds;
    StalledReaders() = default;
    StalledReaders(const StalledReaders&) = delete;
    StalledReaders& operator=(const StalledReaders&) = delete;
    ~StalledReaders() { close(); }
    void close();
};
// A field of a process's /proc status in KiB ("VmRSS" now, "VmHWM" at its peak), or -1.
long process_status_kib(pid_t pid, const std::string& field);

// Sends the bytes, then reads until the server closes or the deadline passes.
std::string raw_exchange(int port, const std::string& bytes,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10),
                         const std::string& host = "127.0.0.1");
HttpReply parse_reply(const std::string& raw);
// Whether the bytes hold a header block and the body its Content-Length announces.
bool holds_whole_answer(const std::string& raw);

// One request through libcurl; the status is 0 when the request could not be made. An answer
// of an API route that the embedded OpenAPI document does not declare (its status, or a JSON
// body that does not fit the status's schema) fails the test.
HttpReply http_call(const std::string& method, const std::string& url,
                    const std::vector<std::string>& headers = {}, const std::string& body = "");
inline HttpReply http_get_reply(const std::string& url,
                                const std::vector<std::string>& headers = {}) {
    return http_call("GET", url, headers);
}

// A request sent on a connection of its own, read while its answer comes: the raw bytes
// read so far, header block included.
class OpenExchange {
  public:
    OpenExchange(int port, const std::string& request_bytes, const std::string& host = "127.0.0.1");
    ~OpenExchange();
    OpenExchange(const OpenExchange&) = delete;
    OpenExchange& operator=(const OpenExchange&) = delete;

    // Reads until `done` holds for what was read, or the deadline passes; returns `done`.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds deadline);
    // Reads until a whole header block is there, or the deadline passes.
    bool read_head(std::chrono::milliseconds deadline);
    // Reads until a whole answer (header block and Content-Length bytes) is there.
    bool read_answer(std::chrono::milliseconds deadline);
    // Sends more of the request; false when the connection takes no more.
    bool send(const std::string& bytes);
    const std::string& text() const { return text_; }
    // False once the server closed the connection (seen by a read) or close() was called.
    bool open() const { return fd_ >= 0; }
    void close();

  protected:
    int fd_ = -1;
    std::string text_;
};

// An open event stream.
class EventStream : public OpenExchange {
  public:
    EventStream(int port, const std::string& target, const std::vector<std::string>& headers = {});
    // The messages after the header block, split at the empty line.
    std::vector<std::string> messages() const;
};

// A loopback listener that takes connections and never answers them: a host that hangs.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }
    // Takes the connections that are waiting; how many were taken so far.
    int accepted();
    // Ends every taken connection and stops listening: the host goes away.
    void close();

  private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> held_;
};

// The operation of the embedded OpenAPI document that a request reaches, as "<method> <path>"
// with the method in lower case and the document's path ("get /api/v1/jobs/{id}"), or "".
std::string document_operation(const std::string& method, const std::string& url);
// Every operation of the document, in the same form.
std::vector<std::string> document_operations();

// An operation of the embedded OpenAPI document whose request body is a named schema.
struct DocumentRequestBody {
    std::string operation;  // as document_operation gives it: "post /api/v1/jobs"
    std::string schema;     // "JobCreateRequest"
    bool required = false;  // the operation wants a body
};
std::vector<DocumentRequestBody> document_request_bodies();

// What a schema of the document says of an object's members: those it requires, those it
// declares with the schema each names (empty for an unnamed one), and whether it takes others.
struct DocumentSchemaShape {
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::string>> members;  // name, named schema or ""
    bool closed = false;
};
DocumentSchemaShape document_schema_shape(const std::string& schema_name);

// A JSON text checked against a schema of the embedded OpenAPI document: the members that it
// requires are present, every declared member has its type, and a closed schema's object has no
// other members. The failures, or none.
std::vector<std::string> check_against_schema(const std::string& json_text,
                                              const std::string& schema_name);
// The answer to `method` at `url` (the URL's path is matched against the document's paths)
// checked against the document: the path and method are an operation of the document, its status
// is declared with the body's media type, and a JSON body fits the status's schema. The router's
// own "404 Not Found" for a path or method it has no route for is no operation and passes. The
// failures, or none.
std::vector<std::string> check_answer(const std::string& method, const std::string& url,
                                      const HttpReply& reply);

}  // namespace quillmesh::testing
