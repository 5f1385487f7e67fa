/*
 * Runs the HTTP server for tests, talks to it and holds its answers against the API document. The
 * server is either a forked child that executes the real binary or a thread in this process. Raw
 * sockets serve tests that need exact bytes, stalled readers or open streams, while http_call goes
 * through libcurl and hands each answer except those to HEAD to check_answer. That check narrows
 * the document by path, method, status and media type, then walks a JSON body with check_value.
 * The parsed document is one shared tree, from which the lookups borrow pointers.
 */
#include "server_runner.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/base/store.h"
#include "platform/http/curl_library.h"
#include "server/serve.h"

namespace quillmesh::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. `host`
// has to be a dotted IPv4 address, because inet_pton resolves no names: "localhost" gives -1.
int connect_loopback(int port, const std::string& host, int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Before the connection: the window offered to the server follows from it.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// write to a closed peer into an error return; without it SIGPIPE could end the whole test
// process.
bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what arrives within `wait`; false once the peer has closed or failed.
bool read_some(int fd, std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    // A timeout and an interrupted wait both count as still open, so the caller comes round again
    // and checks its own deadline.
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[65536];
    // poll also wakes for a hang-up or an error, which recv then reports as 0 or -1. Bytes that
    // came before an orderly close are delivered first.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
}

// While the server is still starting, the connection is refused, raw_exchange gives an empty
// string and the prefix test fails. Asking for the connection to be closed lets the exchange end
// with the answer instead of lasting the full two seconds.
bool answers_index(const std::string& host, int port) {
    std::string raw = raw_exchange(
        port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 2s, host);
    return raw.rfind("HTTP/1.1 200", 0) == 0;
}

// A libcurl callback must return the number of bytes it was offered; any other count makes libcurl
// abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

}  // namespace

// Binding to port 0 makes the system choose, and getsockname reads the choice back. Nothing
// reserves the port once the descriptor is closed, so a caller has to be ready for its own bind to
// fail.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// `pid` is set only once the server has answered a request, so a negative value means that no
// attempt has succeeded yet. A port given in the options is tried again unchanged, while otherwise
// each attempt picks a new one.
ServerProcess::ServerProcess(Options options) {
    for (auto& [k, v] : options.env_overrides) env[k] = v;
    cwd = options.cwd.empty() ? t("work") : options.cwd;
    if (!options.host.empty()) host = options.host;
    make_dirs(cwd);
    // A port picked by the system can be taken again before the server binds it: retry.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) {
        port = options.port != 0 ? options.port : free_port();
        std::vector<std::string> args = {QUILLMESH_BIN, "serve", "--port", std::to_string(port)};
        if (options.no_browser) args.push_back("--no-browser");
        if (!options.host.empty()) args.insert(args.end(), {"--host", options.host});
        args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
        // execve gets this list as the child's whole environment, so a variable of the test
        // process reaches the server only if `env` holds it.
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        pid_t child = ::fork();
        if (child == 0) {
            // A test that dies before its destructor runs leaves no server behind.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The pointer arrays borrow the strings in `args` and `envs`, which therefore must not
            // change before execve. Both arrays end in the null pointer it requires.
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : envs) envp.push_back(e.data());
            envp.push_back(nullptr);
            // Appending keeps the output of earlier attempts, so the exception thrown after the
            // last one carries what all of them wrote to stderr.
            int out = ::open(t("serve.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int err = ::open(t("serve.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // _exit leaves the child without running exit handlers or flushing stdio buffers
            // copied from the test process, which would otherwise take effect twice.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (options.descriptor_limit) {
                // Resource limits survive execve, so the server starts under this one. The first
                // number is the soft limit and the second the hard limit.
                const rlimit limit{options.descriptor_limit->first,
                                   options.descriptor_limit->second};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
            }
            ::execve(args[0].c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        // Each attempt has its own 15 seconds, and a child that exits ends its attempt early.
        const auto deadline = Clock::now() + 15s;
        bool ready = false;
        while (Clock::now() < deadline) {
            if (answers_index(host, port)) {
                ready = true;
                break;
            }
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) break;  // the port was taken
            std::this_thread::sleep_for(20ms);
        }
        if (ready) {
            pid = child;
        } else {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    if (pid < 0) throw std::runtime_error("quillmesh serve did not start: " + err());
}

// SIGKILL gives the server no chance to shut down in order, and waitpid then reaps it. This body
// runs before the members are destroyed, so the process has ended by the time they go.
ServerProcess::~ServerProcess() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Gives what the server has written so far, or an empty string before the child has created the
// file.
std::string ServerProcess::out() const {
    return path_exists(t("serve.out")) ? read_file(t("serve.out")) : "";
}

std::string ServerProcess::err() const {
    return path_exists(t("serve.err")) ? read_file(t("serve.err")) : "";
}

InProcessServer::InProcessServer(std::function<void(server::App&)> adjust,
                                 server::ServerLimits limits) {
    server::ServeOptions options;
    options.open_browser = false;
    app = server::make_app("127.0.0.1", 0, options);
    // The adjustment comes before the HTTP server is made from the app, so whatever
    // make_http_server reads from the app is already adjusted.
    if (adjust) adjust(*app);
    http = server::make_http_server(*app, table, limits);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_port();
        // A result that converts to true means failure here, so the break is the way out on
        // success. Setting the port back to 0 lets the check after the loop tell five failures
        // from a working port.
        if (!http->listen(app->host, port)) break;
        port = 0;
    }
    if (port == 0) throw std::runtime_error("no free port for the in-process server");
    // The port is stored before the thread starts. Starting a thread orders earlier writes before
    // its work, so run() sees the value without a lock.
    app->port = port;
    runner = std::thread([this] { http->run(); });
}

// stop() has to come before join(), which waits until run() returns. The join is needed because
// the thread uses this object, and because destroying a std::thread that is still joinable
// terminates the process.
InProcessServer::~InProcessServer() {
    http->stop();
    if (runner.joinable()) runner.join();
}

// Returns the raw bytes received until the peer closes or the deadline passes, so a connection the
// server keeps open costs the full deadline. The clock starts after the request is sent. A failed
// connection or send gives an empty string.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds deadline,
                         const std::string& host) {
    int fd = connect_loopback(port, host);
    if (fd < 0) return "";
    std::string got;
    if (send_all(fd, bytes)) {
        const auto end = Clock::now() + deadline;
        while (Clock::now() < end && read_some(fd, got, 50ms)) {
        }
    }
    ::close(fd);
    return got;
}

// Asks for `target` and never reads the answer. The small receive buffer fills early, so a long
// answer soon backs up on the server's side. The caller owns the returned descriptor, and -1 means
// that no request went out in full.
int stalled_reader(int port, const std::string& target) {
    const int fd = connect_loopback(port, "127.0.0.1", 4096);
    if (fd < 0) return -1;
    if (!send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// FIONREAD tells how many received bytes are still unread without consuming them, so counting
// leaves the connections as they were. A descriptor on which the call fails is not counted.
std::size_t with_bytes_waiting(const std::vector<int>& fds) {
    return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) {
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    }));
}

void StalledReaders::close() {
    for (int fd : fds) ::close(fd);
    // Without this, a second call would close the same numbers again, which by then may belong to
    // other files of the process.
    fds.clear();
}

// The colon in the prefix keeps a field from matching a longer name that begins the same way. stol
// skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when
// no line has the field.
long process_status_kib(pid_t pid, const std::string& field) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Accepts an answer that is still incomplete: without the blank line the whole text is taken as
// the head and the body stays empty. holds_whole_answer relies on the header names coming out in
// lower case.
HttpReply parse_reply(const std::string& raw) {
    HttpReply r;
    auto end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    // In "HTTP/1.1 200 OK" the protocol takes offsets 0 to 7 and a space offset 8, so the three
    // status digits start at 9.
    if (r.head.rfind("HTTP/", 0) == 0 && r.head.size() > 12)
        r.status = std::stoi(r.head.substr(9, 3));
    std::size_t pos = r.head.find("\r\n");
    while (pos != std::string::npos) {
        std::size_t next = r.head.find("\r\n", pos + 2);
        // `pos` stands on the line break before this header, so the text starts two characters
        // later. With breaks at 15 and 30 the line is the 13 characters from 17 on. The last
        // header has no break after it and runs to the end of the head.
        std::string line =
            r.head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP, so one spelling lets the lookups find
            // "Content-Type" and "content-type" alike. tolower needs the cast because a negative
            // char is outside its range.
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(name, value);
        }
        pos = next;
    }
    return r;
}

// When libcurl is not usable or the transfer fails, the reply comes back as it was constructed,
// with nothing parsed into it.
HttpReply http_call(const std::string& method, const std::string& url,
                    const std::vector<std::string>& headers, const std::string& body) {
    const auto& curl = platform::http::curl_library();
    HttpReply r;
    if (!curl.ok()) return r;
    CURL* h = curl.easy_init();
    curl_slist* list = nullptr;
    for (const auto& line : headers) list = curl.slist_append(list, line.c_str());
    std::string head, text;
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the method word. Without CURLOPT_NOBODY libcurl would
    // wait for a body that an answer to HEAD does not carry.
    if (method == "HEAD") curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    // POST and PUT set the fields even for an empty body, so that an explicit length of 0 is sent.
    // libcurl keeps the pointer and makes no copy, so `body` has to outlive easy_perform, and the
    // explicit size lets a body contain zero bytes.
    if (!body.empty() || method == "POST" || method == "PUT") {
        curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &head);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &text);
    curl.easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (curl.easy_perform(h) == CURLE_OK) {
        // `head` holds only header lines, since the two callbacks collect into separate strings.
        // parse_reply therefore supplies the headers, and the status and body are filled in
        // afterwards.
        r = parse_reply(head);
        long status = 0;
        curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        r.status = static_cast<int>(status);
        r.body = text;
    }
    curl.slist_free_all(list);
    curl.easy_cleanup(h);
    // Every answer a test receives is one the API document declares.
    if (r.status != 0 && method != "HEAD") {
        // ADD_FAILURE does not end the test, so each mismatch is reported and the caller still
        // gets the reply.
        for (const auto& failure : check_answer(method, url, r))
            ADD_FAILURE() << method << " " << url << " -> " << r.status << ": " << failure << "\n"
                          << r.body.substr(0, 300);
    }
    return r;
}

// Nothing is reported here: without a connection fd_ stays negative, which makes later sends and
// reads return false.
OpenExchange::OpenExchange(int port, const std::string& request_bytes, const std::string& host) {
    fd_ = connect_loopback(port, host);
    if (fd_ >= 0) send_all(fd_, request_bytes);
}

bool OpenExchange::send(const std::string& bytes) {
    return fd_ >= 0 && send_all(fd_, bytes);
}

OpenExchange::~OpenExchange() {
    close();
}

// Marking the descriptor as gone makes repeated calls harmless, which matters because read_until
// may close the exchange before the destructor does. The text received so far stays available.
void OpenExchange::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// `done` is asked before the clock is looked at, so text that is already there counts even when no
// time is left. It sees everything received since the connection began, not just what this call
// reads, so a wait for a later event must look past the earlier ones.
bool OpenExchange::read_until(const std::function<bool(const std::string&)>& done,
                              std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!done(text_)) {
        if (fd_ < 0 || Clock::now() >= end) return false;
        // Waiting in slices of 20 ms brings the loop back to the deadline even when the peer stays
        // silent.
        if (!read_some(fd_, text_, 20ms)) {
            close();
            return done(text_);
        }
    }
    return true;
}

bool OpenExchange::read_head(std::chrono::milliseconds deadline) {
    return read_until(
        [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }, deadline);
}

bool OpenExchange::read_answer(std::chrono::milliseconds deadline) {
    return read_until(holds_whole_answer, deadline);
}

// The body starts four bytes after the position of the blank line: 100 bytes with that position at
// 60 hold 36 bytes of body. An answer without a content length never counts as whole, so
// read_answer then returns false when the peer closes or the deadline passes.
bool holds_whole_answer(const std::string& raw) {
    const auto head = raw.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const auto reply = parse_reply(raw);
    const auto length = reply.headers.find("content-length");
    return length != reply.headers.end() && raw.size() - head - 4 >= std::stoul(length->second);
}

namespace {

// The headers are given without line ends, which are added here. The empty line at the end is what
// completes the request.
std::string stream_request(const std::string& target, const std::vector<std::string>& headers) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    return request + "\r\n";
}

}  // namespace

EventStream::EventStream(int port, const std::string& target,
                         const std::vector<std::string>& headers)
    : OpenExchange(port, stream_request(target, headers)) {}

// The system completes handshakes for the backlog by itself, so clients can connect and send
// although nothing here answers them. The listener is non-blocking so that accepted() can empty
// the backlog without waiting.
SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    close();
}

// The held connections are closed along with the listener, so clients still waiting on them see
// the end.
void SilentListener::close() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Accepts until accept4 fails, as it does at once on a non-blocking listener whose backlog is
// empty. Keeping the descriptors holds the connections open and makes the count cumulative until
// close() clears it.
int SilentListener::accepted() {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(fd);
    return static_cast<int>(held_.size());
}

// Splits the text after the head at blank lines, starting afresh on each call. A message keeps its
// last newline, and an unfinished one is left out: "data: 1\n\ndata: 2" gives just "data: 1\n".
std::vector<std::string> EventStream::messages() const {
    std::vector<std::string> out;
    auto start = text_.find("\r\n\r\n");
    if (start == std::string::npos) return out;
    start += 4;
    while (true) {
        auto end = text_.find("\n\n", start);
        if (end == std::string::npos) break;
        out.push_back(text_.substr(start, end - start + 1));
        start = end + 2;
    }
    return out;
}

namespace {

// Looks up the last segment of a "$ref" among the component schemas, so
// "#/components/schemas/Task" finds "Task". A schema without a reference comes back unchanged, and
// an unknown name gives null, which check_value reports.
const cJSON* resolve_ref(const cJSON* doc, const cJSON* schema) {
    const cJSON* ref = cJSON_GetObjectItemCaseSensitive(schema, "$ref");
    if (!cJSON_IsString(ref)) return schema;
    std::string name = ref->valuestring;
    name = name.substr(name.rfind('/') + 1);
    const cJSON* schemas = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(doc, "components"), "schemas");
    return cJSON_GetObjectItemCaseSensitive(schemas, name.c_str());
}

// Adds a line to `failures` for each mismatch and goes on, so one pass can report several. `at`
// grows with the recursion into a path such as answer.items[2].id. Only the keywords looked up
// below have an effect; others in a schema are ignored.
void check_value(const cJSON* doc, const cJSON* schema, const cJSON* value, const std::string& at,
                 std::vector<std::string>& failures) {
    schema = resolve_ref(doc, schema);
    if (!schema) {
        failures.push_back(at + ": unknown schema");
        return;
    }
    if (const cJSON* choices = cJSON_GetObjectItemCaseSensitive(schema, "oneOf")) {
        // Fits when one of the choices fits; otherwise says why the first did not.
        std::vector<std::string> first;
        const cJSON* choice = nullptr;
        bool seen = false;
        cJSON_ArrayForEach(choice, choices) {
            // Each choice collects into its own list, so a choice that does not fit leaves nothing
            // in `failures` when a later one does.
            std::vector<std::string> own;
            check_value(doc, choice, value, at, own);
            if (own.empty()) return;
            if (!seen) first = std::move(own);
            seen = true;
        }
        failures.insert(failures.end(), first.begin(), first.end());
        return;
    }
    // "type" names one JSON type or a list of them; the value fits when it is one of them.
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(schema, "type");
    std::vector<std::string> types;
    if (cJSON_IsString(type)) types.push_back(type->valuestring);
    const cJSON* each = nullptr;
    if (cJSON_IsArray(type))
        cJSON_ArrayForEach(each, type) if (cJSON_IsString(each)) types.push_back(each->valuestring);
    // JSON has one number type, so an integer is a number that survives the trip through long
    // long: 3.0 comes back equal and passes, while 3.5 comes back as 3 and does not.
    auto is = [value](const std::string& t) {
        return (t == "string" && cJSON_IsString(value)) ||
               (t == "boolean" && cJSON_IsBool(value)) ||
               (t == "integer" && cJSON_IsNumber(value) &&
                value->valuedouble ==
                    static_cast<double>(static_cast<long long>(value->valuedouble))) ||
               (t == "number" && cJSON_IsNumber(value)) || (t == "array" && cJSON_IsArray(value)) ||
               (t == "object" && cJSON_IsObject(value)) || (t == "null" && cJSON_IsNull(value));
    };
    std::string t;
    // The last matching name wins, so 3 against "integer" and "number" gives "number". The steps
    // below only ask whether it is "array" or "object".
    for (const auto& candidate : types)
        if (is(candidate)) t = candidate;
    if (!types.empty() && t.empty()) {
        std::string names;
        for (const auto& candidate : types) names += (names.empty() ? "" : " or ") + candidate;
        failures.push_back(at + ": not " + names);
        return;
    }
    // Only strings are held against the list, so a null that the type list allows is not reported
    // as missing from it.
    if (const cJSON* en = cJSON_GetObjectItemCaseSensitive(schema, "enum");
        en && cJSON_IsString(value)) {
        bool listed = false;
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, en) listed =
            listed ||
            (cJSON_IsString(item) && std::string(item->valuestring) == value->valuestring);
        if (!listed) failures.push_back(at + ": " + value->valuestring + " not in its enum");
    }
    if (t == "array") {
        const cJSON* items = cJSON_GetObjectItemCaseSensitive(schema, "items");
        const cJSON* item = nullptr;
        int i = 0;
        if (items)
            cJSON_ArrayForEach(item, value)
                check_value(doc, items, item, at + "[" + std::to_string(i++) + "]", failures);
    }
    if (t == "object") {
        // cJSON lookups give null for an absent key or a null object, and cJSON_ArrayForEach over
        // null runs no rounds. Absent keywords therefore need no test of their own in this block.
        const cJSON* required = cJSON_GetObjectItemCaseSensitive(schema, "required");
        const cJSON* name = nullptr;
        cJSON_ArrayForEach(name, required) {
            // The test is for the member's presence, not its value: a member set to null is there,
            // and its type is judged by its own schema below.
            if (cJSON_IsString(name) && !cJSON_GetObjectItemCaseSensitive(value, name->valuestring))
                failures.push_back(at + "." + name->valuestring + ": missing");
        }
        const cJSON* props = cJSON_GetObjectItemCaseSensitive(schema, "properties");
        const cJSON* prop = nullptr;
        cJSON_ArrayForEach(prop, props) {
            // An absent member is passed over here, because only the required list decides whether
            // that is a failure.
            const cJSON* member = cJSON_GetObjectItemCaseSensitive(value, prop->string);
            if (member) check_value(doc, prop, member, at + "." + prop->string, failures);
        }
        // Members the schema does not name: none where it is closed, each of the given schema
        // where it names one.
        const cJSON* others = cJSON_GetObjectItemCaseSensitive(schema, "additionalProperties");
        const cJSON* member = nullptr;
        cJSON_ArrayForEach(member, value) {
            // Declared members were already checked against their own schemas above. For the rest,
            // an absent or true "additionalProperties" takes neither branch, so they pass.
            if (cJSON_GetObjectItemCaseSensitive(props, member->string)) continue;
            if (cJSON_IsFalse(others))
                failures.push_back(at + "." + member->string + ": not declared");
            else if (cJSON_IsObject(others))
                check_value(doc, others, member, at + "." + member->string, failures);
        }
    }
}

}  // namespace

namespace {

// The embedded document, read once.
const cJSON* api_document() {
    // A function-local static is initialized once even when several threads arrive together. The
    // tree is never freed, so pointers into it stay valid for the whole process; callers borrow
    // them and must not delete them.
    static cJSON* doc = [] {
        auto text = core::base::openapi_json();
        return cJSON_ParseWithLength(text.data(), text.size());
    }();
    return doc;
}

std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The `<=` lets an empty last part through: "/a/" gives "", "a" and "", while "/a" gives ""
    // and "a". A trailing slash thus changes the number of parts, and path_item tells the two
    // apart.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The document's path item for a request: the match with the most literal segments among those
// that take the method (as the router picks its route), else among all.
const cJSON* path_item(const cJSON* doc, const std::string& path, const std::string& method) {
    const cJSON* paths = cJSON_GetObjectItemCaseSensitive(doc, "paths");
    const std::vector<std::string> want = split_path(path);
    const cJSON* best = nullptr;
    int best_rank = -1;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, paths) {
        const std::vector<std::string> have = split_path(item->string);
        if (have.size() != want.size()) continue;
        int literal = 0;
        bool fits = true;
        for (size_t i = 0; fits && i < have.size(); ++i) {
            const bool param =
                have[i].size() > 1 && have[i].front() == '{' && have[i].back() == '}';
            // A parameter such as {id} takes any segment that is not empty, while a literal one
            // has to match exactly, including its percent-encoding.
            fits = param ? !want[i].empty() : have[i] == want[i];
            literal += param ? 0 : 1;
        }
        // The 1000 puts a path that takes the method ahead of one that is merely more literal. For
        // GET /api/people/archive, "/api/people/{id}" with a get ranks 1003, counting the empty
        // part before the first slash, and "/api/people/archive" with only a post ranks 4.
        const int rank =
            literal + (cJSON_GetObjectItemCaseSensitive(item, method.c_str()) ? 1000 : 0);
        // The strict comparison keeps the earlier path of the document when two have equal rank.
        if (fits && rank > best_rank) {
            best = item;
            best_rank = rank;
        }
    }
    return best;
}

}  // namespace

// An empty result means that the answer fits or that the document need not cover it. The steps
// depend on each other, so the first level that is not found ends the check with a single failure;
// only the body check can add several.
std::vector<std::string> check_answer(const std::string& method, const std::string& url,
                                      const HttpReply& reply) {
    std::vector<std::string> failures;
    // The path of the URL, without its query and still percent-encoded as the server reads it.
    const size_t scheme = url.find("://");
    const size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) return failures;
    const std::string path = url.substr(start, url.find_first_of("?#", start) - start);
    const cJSON* doc = api_document();
    // What the router answers for a path or method it has no route for is no operation.
    const bool router_not_found = reply.status == 404 && reply.body == "404 Not Found";
    // The document keys its operations by lower-case method names, so "GET" has to be looked up as
    // "get".
    std::string lower = method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const cJSON* item = path_item(doc, path, lower);
    if (!item) {
        if (path.rfind("/api/", 0) == 0 && !router_not_found)
            failures.push_back("the document has no path for " + path);
        return failures;  // not an API path: the status page
    }
    const cJSON* op = cJSON_GetObjectItemCaseSensitive(item, lower.c_str());
    if (!op) {
        if (!router_not_found)
            failures.push_back("the document has no " + method + " for " + item->string);
        return failures;
    }
    const cJSON* responses = cJSON_GetObjectItemCaseSensitive(op, "responses");
    const cJSON* answer =
        cJSON_GetObjectItemCaseSensitive(responses, std::to_string(reply.status).c_str());
    if (!answer) {
        failures.push_back("the document lists no " + std::to_string(reply.status) + " for " +
                           method + " " + item->string);
        return failures;
    }
    // The body's media type, without its parameters.
    std::string media;
    // "application/json; charset=utf-8" becomes "application/json", and a value without a
    // semicolon is kept whole. Without the header the media type stays empty.
    if (auto it = reply.headers.find("content-type"); it != reply.headers.end())
        media = it->second.substr(0, it->second.find(';'));
    const cJSON* content = cJSON_GetObjectItemCaseSensitive(answer, "content");
    if (!content) {
        if (!reply.body.empty())
            failures.push_back("the document declares no body for " + std::to_string(reply.status) +
                               " of " + method + " " + item->string);
        return failures;
    }
    const cJSON* typed = cJSON_GetObjectItemCaseSensitive(content, media.c_str());
    if (!typed) {
        failures.push_back("the document declares no " + media + " body for " +
                           std::to_string(reply.status) + " of " + method + " " + item->string);
        return failures;
    }
    const cJSON* schema = cJSON_GetObjectItemCaseSensitive(typed, "schema");
    // A body of another media type, or one without a schema, passes once its type is declared,
    // because check_value can only judge parsed JSON.
    if (!schema || media != "application/json") return failures;
    cJSON* value = cJSON_ParseWithLength(reply.body.data(), reply.body.size());
    if (!value)
        failures.push_back("not JSON");
    else
        check_value(doc, schema, value, "answer", failures);
    // The failures hold their own copies of the text, so the parsed value can go. cJSON_Delete
    // accepts the null left by a failed parse.
    cJSON_Delete(value);
    return failures;
}

// Names the operation by the document's path and not the requested one: GET on /api/people/7 gives
// "get /api/people/{id}" if that is the path it matches. document_operations uses the same form,
// so the two can be compared. The result is empty when the document has no such operation.
std::string document_operation(const std::string& method, const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (start == std::string::npos) return "";
    const std::string path = url.substr(start, url.find_first_of("?#", start) - start);
    std::string lower = method;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const cJSON* item = path_item(api_document(), path, lower);
    if (!item || !cJSON_GetObjectItemCaseSensitive(item, lower.c_str())) return "";
    return lower + " " + item->string;
}

std::vector<std::string> document_operations() {
    std::vector<std::string> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(api_document(), "paths")) {
        const cJSON* op = nullptr;
        cJSON_ArrayForEach(op, item) out.push_back(std::string(op->string) + " " + item->string);
    }
    return out;
}

namespace {

// The name a "$ref" points at, or "".
std::string ref_name(const cJSON* schema) {
    const cJSON* ref = cJSON_GetObjectItemCaseSensitive(schema, "$ref");
    if (!cJSON_IsString(ref)) return "";
    const std::string text = ref->valuestring;
    return text.substr(text.rfind('/') + 1);
}

}  // namespace

std::vector<DocumentRequestBody> document_request_bodies() {
    std::vector<DocumentRequestBody> out;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(api_document(), "paths")) {
        const cJSON* op = nullptr;
        cJSON_ArrayForEach(op, item) {
            // A null passes through the whole chain of lookups, so an operation without a JSON
            // request body ends with an empty name and is skipped. A schema written in place has
            // no name either and is left out too.
            const cJSON* body = cJSON_GetObjectItemCaseSensitive(op, "requestBody");
            const cJSON* schema = cJSON_GetObjectItemCaseSensitive(
                cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(body, "content"),
                                                 "application/json"),
                "schema");
            const std::string name = ref_name(schema);
            if (name.empty()) continue;
            out.push_back({std::string(op->string) + " " + item->string, name,
                           cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(body, "required")) != 0});
        }
    }
    return out;
}

// Each member is paired with the name its "$ref" points at, or an empty string when it has none.
// An unknown schema name gives no members and a shape that is not closed, because cJSON_IsFalse is
// false for null.
DocumentSchemaShape document_schema_shape(const std::string& schema_name) {
    DocumentSchemaShape shape;
    const cJSON* schema = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(
            cJSON_GetObjectItemCaseSensitive(api_document(), "components"), "schemas"),
        schema_name.c_str());
    const cJSON* each = nullptr;
    cJSON_ArrayForEach(each, cJSON_GetObjectItemCaseSensitive(schema, "required")) {
        if (cJSON_IsString(each)) shape.required.push_back(each->valuestring);
    }
    cJSON_ArrayForEach(each, cJSON_GetObjectItemCaseSensitive(schema, "properties")) {
        shape.members.emplace_back(each->string, ref_name(each));
    }
    shape.closed = cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(schema, "additionalProperties"));
    return shape;
}

// Judges a text directly, without a request, by the same rules as an answer's body. The schema's
// name begins each path, as in "Task.id: missing". Text that is not JSON is reported before an
// unknown schema name is.
std::vector<std::string> check_against_schema(const std::string& json_text,
                                              const std::string& schema_name) {
    std::vector<std::string> failures;
    const cJSON* doc = api_document();
    cJSON* value = cJSON_ParseWithLength(json_text.data(), json_text.size());
    const cJSON* schemas = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(doc, "components"), "schemas");
    const cJSON* schema = cJSON_GetObjectItemCaseSensitive(schemas, schema_name.c_str());
    if (!value)
        failures.push_back("not JSON");
    else if (!schema)
        failures.push_back("no schema " + schema_name);
    else
        check_value(doc, schema, value, schema_name, failures);
    cJSON_Delete(value);
    return failures;
}

}  // namespace quillmesh::testing

namespace quillmesh::testing {

// Searches the text without parsing it, so the first match at any depth wins, and `key` is used as
// part of the pattern. Strings come back without quotes but with their escapes as written. Other
// values, such as true or null, give "<absent>".
std::string json_field(const std::string& json, const std::string& key) {
    std::smatch m;
    const std::regex re("\"" + key + "\": ?(\"((?:[^\"\\\\]|\\\\.)*)\"|-?[0-9]+)");
    if (!std::regex_search(json, m, re)) return "<absent>";
    // The second group takes part only for a string, so asking whether it matched tells an empty
    // string, returned as such, from a number, which is in the first group.
    return m[2].matched ? m[2].str() : m[1].str();
}

}  // namespace quillmesh::testing
