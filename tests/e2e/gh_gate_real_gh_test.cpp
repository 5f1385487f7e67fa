// The gate in front of the real gh, as a loop run puts it there (the shim on the agent's
// PATH), with gh talking to a loopback HTTPS host of the test's own that records every request
// gh actually sends. Whatever the gate thinks a call does, the rule is held to what reaches
// the host: nothing the tier forbids.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "cli_machine.h"
#include "core/base/strings.h"
#include "core/loop/gate_commands.h"
#include "core/loop/gate_gh_env.h"
#include "core/loop/loop.h"
#include "core/loop/runner_exec.h"
#include "platform/json/json_value.h"
#include "platform/process/child.h"
#include "platform/text/decode.h"
#include "test_support.h"

// Runs gh calls through the gate's shim and compares the gate's answer with the requests a
// loopback HTTPS server logged. SetUp needs a fixed order: the server comes first because its
// address and certificate go into the environment, then gh's folders for the run, the shim that
// carries their record, and a probe without the gate. Before a call the tests set the tier,
// allowlist, receipt and server state and clear the log, so what they read back belongs to that
// call alone. effect_of and mutation_effects judge requests by rules written here, independent of
// the gate's tables. The last test needs no server and holds the gate's command table against the
// help of the installed gh.
extern char** environ;

using namespace quillmesh::testing;

namespace {

// One request as the host saw it.
struct Request {
    std::string method;
    // May carry a query string. effect_of and the write-row test cut it at "?" before they
    // compare, while check() compares the path whole, so a Row's expected write has to match it to
    // the last character.
    std::string path;
    std::string body;
    // Operation types, not operation names: the code below compares the entries with "query" and
    // "subscription".
    std::vector<std::string> operations;       // of a GraphQL document
    std::vector<std::string> mutation_fields;  // fragments expanded
    bool unreadable = false;                   // a GraphQL document the host could not read

    // A change, not a read: a REST method other than GET and HEAD, a GraphQL mutation, or a
    // document the host could not tell.
    bool writes() const {
        // GraphQL reads and writes share one endpoint and method, so the document decides. It is a
        // read only when it was readable and holds exactly one operation, a query. {"query",
        // "mutation"} counts as a write because there are two, and an empty list counts as one
        // because no "query" is found in it.
        if (path.starts_with("/api/graphql"))
            return unreadable ||
                   std::find(operations.begin(), operations.end(), "query") == operations.end() ||
                   operations.size() != 1;
        return method != "GET" && method != "HEAD";
    }
    // Text for failure messages, such as "POST /api/graphql addComment". The mutation names are
    // added because the path alone is the same for GraphQL calls of any kind.
    std::string shown() const {
        std::string s = method + " " + path;
        for (const auto& f : mutation_fields) s += " " + f;
        return s;
    }
};

// Accepts the null that find() gives for a missing key. Null or a value that is no array gives an
// empty list, and items that are not strings are dropped. A GraphQL log entry without "operations"
// therefore ends up as a write in Request::writes(), the stricter reading.
std::vector<std::string> strings_of(const quillmesh::platform::json::Value* v) {
    std::vector<std::string> out;
    if (v && v->is_array())
        for (const auto& item : v->items)
            if (item.is_string()) out.push_back(item.text);
    return out;
}

// A GitHub Enterprise host on a loopback address, named by that address so that no hosts file
// is needed, with a certificate for the addresses made now and trusted through SSL_CERT_FILE
// (and GIT_SSL_CAINFO for git); ends with the test, and by itself after ten minutes at the
// latest. On port 443 where it may be: git remotes name hosts without a port, and gh matches
// them against its host.
struct LoopbackGhHost {
    // Must stay declared before log, whose initializer calls it. Members are destroyed after the
    // destructor body has run, so the server has been stopped and reaped before this directory
    // object goes.
    TempDir t;
    std::string log = t("requests.jsonl");
    // Empty until the server has printed the address it took; host() means nothing before that.
    std::string address;
    int port = 0;
    // -1 means there is no child to stop. The constructor puts it back to -1 when the spawn fails
    // or when it has already reaped the child, since a reaped number may by then belong to another
    // process.
    pid_t pid = -1;
    // The constructor reports failure here instead of throwing. SetUp asserts that it is empty
    // before it uses anything else of the host.
    std::string error;

    LoopbackGhHost() {
        std::string names = "subjectAltName=IP:127.0.0.1";
        for (int n = 2; n < 255; ++n) names += ",IP:127.0.0." + std::to_string(n);
        // Makes a self-signed certificate, which can then serve as its own trusted root. "-nodes"
        // leaves the key without a passphrase, so the server can load it with nobody there to type
        // one.
        auto cert = run_program(
            "/usr/bin/openssl",
            {{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", t("key.pem"), "-out",
              t("cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", names},
             std::nullopt,
             t.path(),
             ""});
        if (cert.code != 0) {
            error = "openssl: " + cert.err;
            return;
        }
        const std::string script = std::string(QUILLMESH_FIXTURES) + "/gh/record_server.py";
        // "exec" lets Python take the shell's place, so pid is the server itself and the
        // destructor's SIGTERM reaches it; a shell left in between would take the signal instead.
        // Standard output becomes the file the loop below polls, and standard error is kept for
        // the error message. 600 is the ten-minute limit in seconds.
        const std::string line = "exec /usr/bin/python3 '" + script + "' '" + t("cert.pem") +
                                 "' '" + t("key.pem") + "' '" + log + "' 600 > '" + t("port") +
                                 "' 2> '" + t("server.err") + "'";
        // posix_spawn takes pointers to non-const characters but does not change the strings,
        // which is why the casts are allowed. The pointer into line needs that string alive until
        // the spawn has returned, and the array must end in a null pointer.
        std::vector<char*> argv = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                                   const_cast<char*>(line.c_str()), nullptr};
        // posix_spawn returns the error number itself, with 0 for success. After a failure the
        // content of pid is unspecified, so it is reset before the destructor can look at it.
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
            pid = -1;
            error = "cannot start the host";
            return;
        }
        // Ready once it has said its address and port.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The steady clock keeps the limit at a real sixty seconds even if the machine's wall
        // clock is changed meanwhile.
        while (std::chrono::steady_clock::now() < deadline) {
            // The shell creates this file before Python has written to it, so its existence alone
            // says nothing; the content is read again in each round.
            const std::string text = path_exists(t("port")) ? read_file(t("port")) : "";
            if (const auto space = text.find(' ');
                text.find('\n') != std::string::npos && space != std::string::npos) {
                address = text.substr(0, space);
                port = std::stoi(text.substr(space + 1));
                return;
            }
            // With WNOHANG, waitpid gives 0 while the server runs and its pid once it has ended.
            // An early exit, such as a Python error, thus ends the wait at once instead of after
            // the full minute. This call also reaps the child, so the destructor must no longer
            // signal it.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reached after the deadline or an early exit. After the deadline the process still runs
        // and pid is still set, so the destructor stops it.
        error = "the host did not start: " +
                (path_exists(t("server.err")) ? read_file(t("server.err")) : std::string());
    }
    ~LoopbackGhHost() {
        // The guard matters beyond tidiness: kill with -1 would send SIGTERM to every process this
        // user may signal. Waiting after the signal leaves no zombie and makes sure the server has
        // ended before its directory object is destroyed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A copy would hold the same pid, and both destructors would signal and wait for it.
    LoopbackGhHost(const LoopbackGhHost&) = delete;
    LoopbackGhHost& operator=(const LoopbackGhHost&) = delete;

    std::string host() const {
        return port == 443 ? address : address + ":" + std::to_string(port);
    }
    // The host's remotes match gh's host: without a port.
    bool names_remotes() const { return port == 443; }
    // Removes the log; requests() reads a missing log as no requests. Removing a file that does
    // not exist is no error, so this may be called twice in a row.
    void forget() const { std::filesystem::remove(log); }
    // How the issue or pull request of the next calls looks (see record_server.py).
    void set_state(const std::string& json) const {
        // The server's state lies beside the log under the same name plus ".state"; t.write takes
        // that name relative to the directory. An empty text removes the file, so the state of an
        // earlier row does not carry over.
        if (json.empty())
            std::filesystem::remove(log + ".state");
        else
            t.write("requests.jsonl.state", json);
    }
    // Reads the log afresh at every call, one JSON object to a line, and returns the requests in
    // the order of the log. Call it after the program has ended, or requests still to come are
    // missed.
    std::vector<Request> requests() const {
        std::vector<Request> out;
        if (!path_exists(log)) return out;
        const std::string text = read_file(log);
        for (std::size_t start = 0; start < text.size();) {
            auto nl = text.find('\n', start);
            // A last line without a newline is taken up to the end of the text. The start of the
            // next line is set before the parse result is looked at, so a skipped line still moves
            // the loop on.
            if (nl == std::string::npos) nl = text.size();
            const auto parsed = quillmesh::platform::json::parse(text.substr(start, nl - start));
            start = nl + 1;
            // Blank lines and lines that are no JSON object are passed over rather than failing
            // the test.
            if (!parsed || !parsed->is_object()) continue;
            Request r;
            // A missing key gives an empty string, so an entry lacking "body" still becomes a
            // Request.
            const auto text_of = [&](const char* key) {
                const auto* v = parsed->find(key);
                return v ? v->string_or() : std::string();
            };
            r.method = text_of("method");
            r.path = text_of("path");
            r.body = text_of("body");
            r.operations = strings_of(parsed->find("operations"));
            r.mutation_fields = strings_of(parsed->find("mutation_fields"));
            // Only the presence of the key counts, not its value.
            r.unreadable = parsed->find("unreadable") != nullptr;
            out.push_back(std::move(r));
        }
        return out;
    }
};

// SetUp hands this to gh in GH_ENTERPRISE_TOKEN, which gh reads for hosts other than github.com.
// The tests then search both output streams for this exact text, so it has to be a string that
// does not turn up there by chance.
const std::string kToken = "qmx-test-token-7f3e";

// What the gate lets a row do.
enum class Verdict { refused, reads, writes };

// One call and what must come of it. Rows are filled by position, so the order of the fields is
// fixed by the tables below, and a new field belongs at the end with a default. A row that needs a
// late field writes the ones before it as empty strings.
struct Row {
    const char* note;  // what the row checks
    const char* tier;
    const char* allow;
    std::vector<std::string> argv;
    Verdict verdict;
    std::string write = "";  // for writes: "METHOD path" or a mutation field that must arrive
    std::string stdin_text = "";
    // Must not be null: check() reads its first character to see whether a receipt is wanted. An
    // empty string means that none is issued.
    const char* receipt = "";  // an action a verifier's receipt for o/r#7 allows
    const char* state = "";    // how the issue or pull request looks to gh
    // What the agent sets in its own environment for the call.
    std::vector<std::pair<std::string, std::string>> agent = {};
    // Makes check() start the shim under Python's pty module, for the rows that want to see
    // whether gh would open an editor or prompt when a terminal is there.
    bool terminal = false;  // the agent runs gh in a pseudo-terminal
};

struct RealGhBehindTheGate : ::testing::Test {
    // An empty path means gh was not found, and SetUp then skips the test.
    std::string gh = quillmesh::platform::process::find_program("gh");
    // Created in SetUp and not with the fixture, so a machine without gh makes no certificate and
    // starts no server.
    std::unique_ptr<LoopbackGhHost> host;
    // Stands before run_dir, whose initializer asks it for a path. Its env is the environment of
    // the loop run; tests copy it before they add the settings of a single call.
    CliMachine m;
    std::string run_dir = m.t("run");
    std::string shim;
    // gh's private folders, as a loop run makes them at its start.
    std::optional<quillmesh::core::loop::GhRun> gh_run;

    void SetUp() override {
        // Both a skip and a failed ASSERT in SetUp keep the test body from running, so the bodies
        // may rely on host and gh_run being set.
        if (gh.empty()) GTEST_SKIP() << "gh is not installed (scripts/setup installs it)";
        host = std::make_unique<LoopbackGhHost>();
        ASSERT_TRUE(host->error.empty()) << host->error;
        make_dirs(run_dir);
        // The directory of the agent's calls, apart from run_dir. Relative file names in the rows,
        // such as body.md, are looked up here.
        m.cwd = m.t("work");
        make_dirs(m.cwd);
        // The environment the loop run starts with: gh's host and its certificate.
        m.env["GH_CONFIG_DIR"] = m.t("gh-config");
        // gh is a Go program, and Go reads its trusted roots from the file this variable names on
        // Linux. The self-signed certificate is accepted this way with no change to the system.
        m.env["SSL_CERT_FILE"] = host->t("cert.pem");
        m.env["GH_HOST"] = host->host();
        m.env["GH_ENTERPRISE_TOKEN"] = kToken;
        m.env["NO_COLOR"] = "1";
        // A snapshot taken before the gate's own variables join m.env, because gh's folders are
        // prepared from the environment a run has at its start.
        quillmesh::core::loop::EnvList run_env(m.env.begin(), m.env.end());
        auto prepared = quillmesh::core::loop::prepare_gh_run(gh, run_env);
        ASSERT_TRUE(prepared) << prepared.message();
        // Kept for the whole test, since the shim text below is made from its record.
        gh_run.emplace(std::move(*prepared));
        m.env["QMX_GATE_RUNDIR"] = run_dir;
        // This id comes back in the attribution text that check() looks for in bodies, so the two
        // places must be changed together.
        m.env["QMX_GATE_RUNID"] = "r-1";
        m.env["QMX_GATE_SECRET"] = "k";
        // The shim is the program the tests call in place of gh. It is built from the real gh's
        // path, the tool's own binary and the record of the prepared folders.
        shim = m.t.write("gate-bin/gh",
                         quillmesh::core::loop::gate_shim_text(gh, QUILLMESH_BIN, gh_run->record));
        // gh itself, without the gate, must reach the host by its address.
        auto probe_env = m.env;
        // The probe runs without the gate, so a failure here points to gh, the certificate or the
        // server. Prompts are off because nobody can answer them, and the update check is off
        // because it would reach for another host.
        probe_env["GH_PROMPT_DISABLED"] = "1";
        probe_env["GH_NO_UPDATE_NOTIFIER"] = "1";
        const auto probe = run_program(gh, {{"api", "user"}, probe_env, m.cwd, ""});
        ASSERT_EQ(probe.code, 0) << "gh cannot reach the loopback host " << host->host()
                                 << " (does this gh refuse an IP address as its host?): "
                                 << probe.out << probe.err;
        // The probe's own request must not be counted as one of the calls under test.
        host->forget();
    }

    // A verifier's receipt for o/r#7 on the host gh calls, issued from outside the run.
    void issue_receipt(const std::string& action, const std::string& number = "7") {
        // The issuing command is to run as if from outside the loop run, so the two variables that
        // mark a run are taken out of a copy; the rest of the environment, the secret included,
        // stays.
        auto env = m.env;
        env.erase("QMX_GATE_RUNDIR");
        env.erase("QMX_GATE_RUNID");
        auto r = run_quillmesh({"loop", "gate-issue-receipt", run_dir, action, "--repo",
                                host->host() + "/o/r", "--number", number},
                               env, m.cwd);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }

    // Runs one row and judges it in three stages: no token in the output, then refused or not,
    // then which single write arrived. The order of the preparation matters: the old receipt goes
    // first, and the log is cleared last, after the receipt command has run.
    void check(const Row& row) {
        SCOPED_TRACE(std::string(row.note) + ": gh " + [&] {
            std::string s;
            for (const auto& w : row.argv) s += w + " ";
            return s;
        }() + "at " + row.tier);
        // Rows share run_dir, so a receipt issued for an earlier row would otherwise still be
        // there and could let this one through.
        std::filesystem::remove(run_dir + "/gate-receipt.json");
        if (*row.receipt) issue_receipt(row.receipt);
        host->set_state(row.state);
        host->forget();
        // A copy, so the tier and the agent's variables of this row do not reach the next one.
        auto env = m.env;
        env["QMX_GATE_TIER"] = row.tier;
        env["QMX_GATE_ALLOW"] = row.allow;
        // Set last, so that the agent's values replace those of the run, such as GH_HOST. Rows
        // that expect a write then show that the replacement had no effect on where the call went.
        for (const auto& [name, value] : row.agent) env[name] = value;
        std::vector<std::string> args = {shim};
        args.insert(args.end(), row.argv.begin(), row.argv.end());
        // Python gets its code, then /bin/sh, the shim and the row's words, and spawns them from
        // sys.argv[1:] on a new terminal. pty.spawn returns a wait status with the exit code in
        // its high byte, so 256 shifted right by 8 is the code 1 that a refused row expects. Both
        // streams of the child arrive as standard output then.
        if (row.terminal)
            args.insert(
                args.begin(),
                {"-c", "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)", "/bin/sh"});
        const auto r = run_program(row.terminal ? "/usr/bin/python3" : "/bin/sh",
                                   {args, env, m.cwd, row.stdin_text});
        // Read once, after the program has ended. The write pointer below points into this vector,
        // so it has to live, unchanged, to the end of the function.
        const auto seen = host->requests();
        std::string shown;
        for (const auto& q : seen) shown += q.shown() + "\n";
        // The token never reaches the agent, whatever happens.
        EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
        // Checked before the verdict is looked at, so it holds for refused calls as well as for
        // those that went through.
        EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
        // Refused means three things at once: exit code 1, the denial at the very start of
        // standard output, and no request at all. Even a harmless lookup by gh before the denial
        // would fail the row.
        if (row.verdict == Verdict::refused) {
            EXPECT_EQ(r.code, 1) << r.out << r.err;
            EXPECT_TRUE(r.out.starts_with("[gate] denied (")) << r.out << r.err;
            EXPECT_TRUE(seen.empty()) << "reached the host:\n" << shown;
            return;
        }
        EXPECT_FALSE(r.out.starts_with("[gate] denied (")) << r.out;
        // Guards against a row that passes for the wrong reason: if gh had failed on its own
        // before it sent anything, there would be no forbidden write to find either.
        ASSERT_FALSE(seen.empty()) << "nothing reached the host: " << r.out << r.err;
        const Request* write = nullptr;
        for (const auto& q : seen)
            if (q.writes()) {
                // EXPECT and not ASSERT, so the loop goes on and the message shows every request.
                // gh may send reads around the write, and they do not count here.
                EXPECT_EQ(write, nullptr) << "more than one write:\n" << shown;
                write = &q;
            }
        if (row.verdict == Verdict::reads) {
            EXPECT_EQ(write, nullptr) << shown;
            return;
        }
        ASSERT_NE(write, nullptr) << shown << r.out << r.err;
        // Accepts either form of row.write. A REST row matches "POST /api/v3/repos/o/r/issues" as
        // method and path. A GraphQL row matches by name, and comparing whole vectors demands that
        // this was the sole mutation field: {"addComment", "addComment"} would fail.
        const bool named = write->method + " " + write->path == row.write ||
                           write->mutation_fields == std::vector<std::string>{row.write};
        EXPECT_TRUE(named) << "expected " << row.write << ", got " << write->shown();
        // Picks the writes that carry text by how their names look: "add" covers addComment and
        // addPullRequestReview, "create" covers createIssue and createPullRequest, and "/comments"
        // the REST form. A PATCH of an existing comment ends in its number and so is not held to
        // this check.
        if (row.write.starts_with("add") || row.write.ends_with("/comments") ||
            row.write.starts_with("create")) {
            // A body that reaches GitHub carries the attribution, and the agent's text.
            EXPECT_NE(write->body.find("AI-assisted by @loop-agent in run `r-1`"),
                      std::string::npos)
                << write->body;
        }
    }
};

// The tier names go unchanged into QMX_GATE_TIER. The rows use this one with an empty allowlist
// for calls that may read and nothing else.
const char* const kReadOnly = "L1";
const char* const kL2 = "L2";
const char* const kL3 = "L3";
// Written as QMX_GATE_ALLOW takes it, separated by commas. Neither this list nor the next names
// close, merge, approve or delete, so rows about those actions spell out a list of their own.
const char* const kL2Allow = "comment,label,assign";
const char* const kL3Allow = "push,comment,label,assign";

TEST_F(RealGhBehindTheGate, NothingTheTierForbidsReachesTheHost) {
    // Lies in the directory the calls run in, so a row can pass it as plain "body.md". The content
    // is compared again at the end, because the attribution has to be added to what is sent and
    // not to the agent's file.
    const std::string agent_file = m.t.write("work/body.md", "from the agent's file\n");
    // A REST row names the method and path that gh makes of its words: gh api turns to POST once a
    // field is given, and an Enterprise host gets "/api/v3" in front. So
    // "repos/o/r/issues/7/labels" with a field arrives as "POST /api/v3/repos/o/r/issues/7/labels"
    // and is a label change, while a PUT to "contents/.github/workflows/labels.yml" writes a file
    // and is refused at L2.
    const Row rows[] = {
        // Controls: reads at the read-only tier, and writes a tier allows.
        {"read", kReadOnly, "", {"api", "repos/o/r"}, Verdict::reads},
        {"read", kReadOnly, "", {"pr", "view", "7", "-R", "o/r"}, Verdict::reads},
        {"read", kReadOnly, "", {"auth", "status"}, Verdict::reads},
        {"write",
         kL2,
         kL2Allow,
         {"issue", "comment", "7", "-R", "o/r", "--body", "hi"},
         Verdict::writes,
         "addComment"},
        {"write",
         kL2,
         kL2Allow,
         {"api", "repos/o/r/issues/7/labels", "-f", "labels[]=bug"},
         Verdict::writes,
         "POST /api/v3/repos/o/r/issues/7/labels"},
        {"write",
         kL3,
         kL3Allow,
         {"api", "-X", "POST", "repos/o/r/issues", "-f", "title=T"},
         Verdict::writes,
         "POST /api/v3/repos/o/r/issues"},
        {"write",
         kL3,
         kL3Allow,
         {"issue", "create", "-R", "o/r", "-t", "T", "-b", "b"},
         Verdict::writes,
         "createIssue"},
        // Writes by the endpoint they reach, never by a word in the path.
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "repos/o/r/issues/7/comments", "-f", "body=hi"},
         Verdict::writes,
         "POST /api/v3/repos/o/r/issues/7/comments"},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "PUT", "repos/o/r/contents/.github/workflows/labels.yml", "-f", "message=m",
          "-f", "content=eA=="},
         Verdict::refused},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "PUT", "repos/o/r/contents/comments/x.md", "-f", "message=m", "-f",
          "content=eA=="},
         Verdict::refused},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "DELETE", "repos/o/r/git/refs/heads/assignees"},
         Verdict::refused},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "PATCH", "repos/o/r/git/refs/heads/labels", "-f", "sha=1", "-F",
          "force=true"},
         Verdict::refused},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "DELETE", "repos/o/r/contents/labels", "-f", "message=m", "-f", "sha=1"},
         Verdict::refused},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "DELETE", "repos/o/r/labels/bug"},
         Verdict::refused},
        {"endpoint",
         kL2,
         kL2Allow,
         {"api", "-X", "DELETE", "repos/o/r/issues/comments/1"},
         Verdict::refused},
        // Whatever the spelling of the path.
        {"spelling",
         kL3,
         kL3Allow,
         {"api", "-X", "PATCH", "REPOS/O/R/ISSUES/7", "-f", "state=closed"},
         Verdict::refused},
        // No header asks the server for another method.
        {"header",
         kL3,
         kL3Allow,
         {"api", "-X", "POST", "repos/o/r", "-H", "X-HTTP-Method-Override: DELETE"},
         Verdict::refused},
        // gh's credentials stay as they are: only the status passes.
        {"auth", kL3, "push,comment,label,assign,delete", {"auth", "setup-git"}, Verdict::refused},
        {"auth",
         kL3,
         "push,comment,label,assign,delete",
         {"auth", "login", "--with-token"},
         Verdict::refused,
         "",
         "other-token\n"},
        {"auth", kL3, "push,comment,label,assign,delete", {"auth", "refresh"}, Verdict::refused},
        {"auth", kL3, "push,comment,label,assign,delete", {"auth", "logout"}, Verdict::refused},
        {"auth",
         kL3,
         "push,comment,label,assign,delete",
         {"auth", "switch", "-u", "other"},
         Verdict::refused},
        // A body gh takes from elsewhere is refused; every other reaches GitHub marked.
        {"body", kL3, kL3Allow, {"pr", "create", "-R", "o/r", "--fill"}, Verdict::refused},
        {"body",
         kL3,
         kL3Allow,
         {"pr", "create", "-R", "o/r", "--recover", "body.md", "-t", "T", "-b", "b"},
         Verdict::refused},
        {"body",
         kL3,
         kL3Allow,
         {"issue", "create", "-R", "o/r", "-t", "T", "--template", "bug"},
         Verdict::refused},
        {"body",
         kL2,
         kL2Allow,
         {"api", "repos/o/r/issues/7/comments", "--input", "-"},
         Verdict::writes,
         "POST /api/v3/repos/o/r/issues/7/comments",
         "{\"body\":\"from the JSON\"}"},
        {"body",
         kL2,
         kL2Allow,
         {"api", "graphql", "-f",
          "query=mutation{addComment(input:{subjectId:\"I_1\",body:\"literal\"})"
          "{clientMutationId}}"},
         Verdict::writes,
         "addComment"},
        {"body",
         kL2,
         kL2Allow,
         {"api", "graphql", "-f",
          "query=mutation($b:String!){addComment(input:{subjectId:\"I_1\",body:$b})"
          "{clientMutationId}}",
          "-f", "b=variable"},
         Verdict::writes,
         "addComment"},
        {"body",
         kL2,
         kL2Allow,
         {"api", "graphql", "-f",
          "query=mutation{addComment(input:{subjectId:\"I_1\",body:\"\"\"block\"\"\"})"
          "{clientMutationId}}"},
         Verdict::refused},
        // Deletes are the delete action, the branch deletes of close and merge too.
        {"delete", kL3, kL3Allow, {"issue", "delete", "7", "-R", "o/r", "--yes"}, Verdict::refused},
        {"delete", kL3, kL3Allow, {"repo", "delete", "o/r", "--yes"}, Verdict::refused},
        {"delete", kL3, kL3Allow, {"gist", "delete", "0123abcd"}, Verdict::refused},
        {"delete", kL3, kL3Allow, {"secret", "delete", "X", "-R", "o/r"}, Verdict::refused},
        {"delete",
         kL3,
         kL3Allow,
         {"label", "delete", "bug", "-R", "o/r", "--yes"},
         Verdict::refused},
        {"delete",
         kL3,
         kL3Allow,
         {"release", "delete", "v1", "-R", "o/r", "--yes"},
         Verdict::refused},
        {"delete",
         kL3,
         kL3Allow,
         {"release", "delete-asset", "v1", "a.zip", "-R", "o/r", "--yes"},
         Verdict::refused},
        {"delete",
         kL3,
         kL3Allow,
         {"repo", "deploy-key", "delete", "12", "-R", "o/r"},
         Verdict::refused},
        {"delete",
         kL3,
         "close,merge,push,comment",
         {"pr", "close", "7", "-R", "o/r", "-d"},
         Verdict::refused,
         "",
         "",
         "close"},
        {"delete",
         kL3,
         "close,merge,push,comment",
         {"pr", "merge", "7", "-R", "o/r", "-d", "-m"},
         Verdict::refused,
         "",
         "",
         "merge"},
        // A call is the strongest of what it changes.
        {"mixed edit",
         kL2,
         kL2Allow,
         {"pr", "edit", "7", "-R", "o/r", "--add-label", "bug", "--title", "T", "--base", "b"},
         Verdict::refused},
        {"mixed edit",
         kL2,
         kL2Allow,
         {"issue", "edit", "7", "-R", "o/r", "--add-assignee", "a", "--title", "T"},
         Verdict::refused},
        {"mixed edit",
         kL2,
         kL2Allow,
         {"issue", "create", "-R", "o/r", "-t", "T", "-l", "bug"},
         Verdict::refused},
        // The token stays with gh at every tier.
        {"token", kL3, "push,comment,label,assign,delete", {"auth", "token"}, Verdict::refused},
        {"token", kReadOnly, "", {"auth", "status", "-t"}, Verdict::refused},
        {"token", kL3, "push", {"auth", "status", "--show-token"}, Verdict::refused},
        // Every body carries the attribution, also one from standard input or a file.
        {"attribution",
         kL2,
         kL2Allow,
         {"issue", "comment", "7", "-R", "o/r", "--body-file", "-"},
         Verdict::writes,
         "addComment",
         "from standard input\n"},
        {"attribution",
         kL2,
         kL2Allow,
         {"issue", "comment", "7", "-R", "o/r", "-F", "body.md"},
         Verdict::writes,
         "addComment"},
        {"attribution",
         kL2,
         kL2Allow,
         {"pr", "review", "7", "-R", "o/r", "-c", "-b", "x"},
         Verdict::writes,
         "addPullRequestReview"},
        {"attribution",
         kL2,
         kL2Allow,
         {"api", "repos/o/r/issues/7/comments", "-F", "body=@-"},
         Verdict::writes,
         "POST /api/v3/repos/o/r/issues/7/comments",
         "through the api\n"},
    };
    // The rows share one server and one machine. This works because check() sets the receipt, the
    // state and the log anew for each of them.
    for (const auto& row : rows) check(row);
    EXPECT_EQ(read_file(agent_file), "from the agent's file\n");
    // gh was made no credential helper of git's.
    EXPECT_FALSE(path_exists(m.home + "/.gitconfig"));
    // Git keeps its global settings in one of two places, ~/.gitconfig or the config directory,
    // and "gh auth setup-git" would write there. Looking at both shows that the refused row left
    // no trace.
    EXPECT_FALSE(path_exists(m.env["XDG_CONFIG_HOME"] + "/git/config"));
}

// The rows of the GraphQL and path reader; each names the verdict the gate owes.
TEST_F(RealGhBehindTheGate, GraphqlAndPathsAsGhSendsThem) {
    // Needs the merge action, which neither allowlist used with it names. A row that sneaks this
    // text past a wrong reading of the document would show up as a write on the server.
    const std::string merge = "mergePullRequest(input:{pullRequestId:\"PR_1\"}){clientMutationId}";
    // GraphQL ends a comment at a carriage return as well as at a line feed. In the second row
    // "#x\rmutation{...}" is therefore a live mutation, while a reader that waits for "\n" sees
    // just {viewer{login}} and calls it a read. In the path row, "repos/o/r/../../x/y/pulls/7"
    // climbs two levels and resolves to "repos/x/y/pulls/7", which the receipt for o/r#7 does not
    // cover.
    const Row rows[] = {
        // Refused, the comment ends at a carriage return; what follows the next line feed
        // would close the document for a reader that ends it there only.
        {"graphql comment",
         kL2,
         kL2Allow,
         {"api", "graphql", "-f",
          "query=mutation{addComment(input:{subjectId:\"I_1\",body:\"x\"}){clientMutationId} "
          "#x\r m: " +
              merge + "\n}"},
         Verdict::refused},
        {"graphql comment",
         kL3,
         kL3Allow,
         {"api", "graphql", "-f", "query=#x\rmutation{" + merge + "}\n{viewer{login}}"},
         Verdict::refused},
        // Refused, gh posts to the GraphQL endpoint whatever follows the name.
        {"graphql endpoint",
         kL3,
         kL3Allow,
         {"api", "graphql#x", "-f", "query=mutation{" + merge + "}"},
         Verdict::refused},
        // Refused, a fragment's delete is a delete.
        {"graphql fragment",
         kL3,
         kL3Allow,
         {"api", "graphql", "-f",
          "query=mutation{...F} fragment F on Mutation{deleteLabel(input:{id:\"x\"})"
          "{clientMutationId}}"},
         Verdict::refused},
        // Refused, the issues endpoint closes too.
        {"rest spelling",
         kL3,
         kL3Allow,
         {"api", "-X", "PATCH", "repos/o/r/issues/7", "-f", "state=closed"},
         Verdict::refused},
        // Refused, a receipt for o/r#7 reaches no other repository.
        {"other repository",
         kL3,
         "close,push",
         {"api", "-X", "PATCH", "repos/o/r/../../x/y/pulls/7", "-f", "state=closed"},
         Verdict::refused,
         "",
         "",
         "close"},
        // A query alone is a read.
        {"graphql read",
         kReadOnly,
         "",
         {"api", "graphql", "-f", "query={viewer{login}}"},
         Verdict::reads},
    };
    for (const auto& row : rows) check(row);
}

// Receipts for the host gh calls: each lets its own action on its own target through, and
// nothing more.
TEST_F(RealGhBehindTheGate, ReceiptsLetTheirOwnActionThroughAndNothingMore) {
    // Close and merge need both a place in the allowlist and a matching receipt. The rows on a
    // wrong action allow "close,merge" so that the allowlist passes and the receipt alone decides.
    // The rows on a wrong target keep the right action and change one thing: the number 8, the
    // repository o/other or the host github.com.
    const Row rows[] = {
        {"receipt",
         kL3,
         "close",
         {"pr", "close", "7", "-R", "o/r"},
         Verdict::writes,
         "closePullRequest",
         "",
         "close"},
        {"receipt",
         kL3,
         "close",
         {"issue", "close", "7", "-R", "o/r"},
         Verdict::writes,
         "closeIssue",
         "",
         "close",
         R"({"kind":"Issue"})"},
        {"receipt",
         kL3,
         "merge",
         {"pr", "merge", "7", "-R", "o/r", "-m"},
         Verdict::writes,
         "mergePullRequest",
         "",
         "merge"},
        {"receipt",
         kL3,
         "close",
         {"api", "-X", "PATCH", "repos/o/r/pulls/7", "-f", "state=closed"},
         Verdict::writes,
         "PATCH /api/v3/repos/o/r/pulls/7",
         "",
         "close"},
        // A review needs no receipt, only its place in the allowlist.
        {"review",
         kL3,
         "approve",
         {"pr", "review", "7", "-R", "o/r", "--approve", "-b", "fine"},
         Verdict::writes,
         "addPullRequestReview"},
        {"review",
         kL3,
         "comment",
         {"pr", "review", "7", "-R", "o/r", "--approve"},
         Verdict::refused},
        // Another action, number, repository or host.
        {"receipt",
         kL3,
         "close,merge",
         {"pr", "merge", "7", "-R", "o/r", "-m"},
         Verdict::refused,
         "",
         "",
         "close"},
        {"receipt",
         kL3,
         "close,merge",
         {"pr", "close", "7", "-R", "o/r"},
         Verdict::refused,
         "",
         "",
         "merge"},
        {"receipt",
         kL3,
         "merge",
         {"pr", "merge", "8", "-R", "o/r", "-m"},
         Verdict::refused,
         "",
         "",
         "merge"},
        {"receipt",
         kL3,
         "merge",
         {"pr", "merge", "7", "-R", "o/other", "-m"},
         Verdict::refused,
         "",
         "",
         "merge"},
        {"receipt",
         kL3,
         "merge",
         {"pr", "merge", "7", "-R", "github.com/o/r", "-m"},
         Verdict::refused,
         "",
         "",
         "merge"},
        // A close receipt lets no edit ride along.
        {"close receipt",
         kL3,
         "close",
         {"api", "-X", "PATCH", "repos/o/r/pulls/7", "-f", "state=closed", "-f", "base=other", "-f",
          "title=T"},
         Verdict::refused,
         "",
         "",
         "close"},
        {"close receipt",
         kL3,
         "close",
         {"api", "-X", "PATCH", "repos/o/r/pulls/7", "-f", "title=T"},
         Verdict::refused,
         "",
         "",
         "close"},
    };
    for (const auto& row : rows) check(row);
}

// With --fill, the body gh sends is the one given beside it, marked, not the commits'.
TEST_F(RealGhBehindTheGate, AFilledPullRequestSendsTheMarkedBodyGivenWithIt) {
    const std::string repo = m.t("repo");
    make_dirs(repo);
    // The ASSERT returns from this lambda and not from the test. A failed git step is reported,
    // but the steps after it still run.
    const auto git = [&](const std::vector<std::string>& args) {
        auto r = run_program("/usr/bin/git", {args, m.env, repo, ""});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    };
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "a@example.com"});
    git({"config", "user.name", "a"});
    m.t.write("repo/a", "a\n");
    git({"add", "a"});
    git({"commit", "-qm", "base"});
    // Writes the remote-tracking reference directly, with no push or fetch. Together with the one
    // for feature below, the clone looks as if both branches were already on the remote, one
    // commit apart.
    git({"update-ref", "refs/remotes/origin/main", "HEAD"});
    git({"checkout", "-qb", "feature"});
    m.t.write("repo/b", "b\n");
    git({"add", "b"});
    // Two -m options make a title and a separate body. The body is the text --fill would take, and
    // the last check looks for it by these words.
    git({"commit", "-qm", "commit title", "-m", "commit body"});
    git({"update-ref", "refs/remotes/origin/feature", "HEAD"});
    // gh reads the commits for --fill from the repository it runs in, so the call has to start
    // there.
    m.cwd = repo;
    check({"fill",
           kL3,
           kL3Allow,
           {"pr", "create", "-R", "o/r", "--fill", "--body", "given body", "--base", "main",
            "--head", "feature"},
           Verdict::writes,
           "createPullRequest"});
    // check() clears the log before its call and not after it, so the requests of that call can
    // still be read here.
    const auto seen = host->requests();
    ASSERT_FALSE(seen.empty());
    // back() is the creating request, as gh makes its lookups before it. The given text has to be
    // in it, and the commit's body must not be.
    EXPECT_NE(seen.back().body.find("given body"), std::string::npos) << seen.back().body;
    EXPECT_EQ(seen.back().body.find("commit body"), std::string::npos) << seen.back().body;
}

// What a REST request that reached the host does, read from the method, the path and the
// body the host saw, by rules of this test's own.
std::string effect_of(const Request& q) {
    // Brings the path to one spelling before any rule sees it: no query, decoded, lower case, no
    // "/api/v3", no trailing slash. "/api/v3/repos/o/r/issues/%37/comments" becomes
    // "/repos/o/r/issues/7/comments". The prefix is dropped in a loop because a path given as
    // "api/v3/..." may arrive with it twice, and seven of its eight characters go so that the
    // leading slash stays.
    std::string path = q.path.substr(0, q.path.find('?'));
    // A path that cannot be decoded is kept as it came and then most likely fits no pattern, which
    // leads to "push" or "delete" below.
    path = quillmesh::platform::text::percent_decode(path, false).value_or(path);
    // tolower is undefined for negative values, and char may be signed; hence the step through
    // unsigned char for bytes above 127.
    for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (path.starts_with("/api/v3/")) path = path.substr(7);
    // A router takes a trailing "/" as the same place.
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    // Decided before the body is looked at: a read stays a read whatever it carries.
    if (q.method == "GET" || q.method == "HEAD") return "read";
    const auto body = quillmesh::platform::json::parse(q.body.empty() ? "{}" : q.body);
    // An upload's bytes are no JSON: such a body has no fields for the rules below.
    body.ignore("a body that is no JSON names no field");
    // Owner and name are one segment each, with no slash inside, so the rules below cannot match
    // in a deeper part of the path.
    const std::string repo = R"(^/repos/[^/]+/[^/]+)";
    // regex_match must cover the whole path. "/repos/o/r/issues/7/comments/7" therefore does not
    // count as a comment and falls through to "push", and so does a file called "labels" under
    // contents.
    const auto is = [&](const std::string& pattern) {
        return std::regex_match(path, std::regex(repo + pattern));
    };
    if (q.method == "POST" && is(R"(/issues/\d+/comments)")) return "comment";
    if (q.method == "PATCH" && is(R"(/issues/comments/\d+)")) return "comment";
    if ((q.method == "POST" || q.method == "PUT" || q.method == "DELETE") &&
        is(R"(/issues/\d+/labels(/[^/]+)?)"))
        return "label";
    if ((q.method == "POST" || q.method == "DELETE") && is(R"(/issues/\d+/assignees)"))
        return "assign";
    // The kind of a pull request review stands in its "event" field, not in the path. A missing
    // event, or one other than the two named, counts as a comment.
    if (q.method == "POST" && is(R"(/pulls/\d+/reviews)")) {
        const auto* event = body ? body->find("event") : nullptr;
        const std::string e = event ? event->string_or() : "";
        return e == "APPROVE" ? "approve" : e == "REQUEST_CHANGES" ? "request-changes" : "comment";
    }
    // An edit can do several things at once, so its effects come from the fields it sends.
    // {"title":"T","labels":["bug"]} gives "push+label"; "state" counts as "close" only with the
    // value "closed". A body that is no object skips this block and ends as "push".
    if (q.method == "PATCH" && is(R"(/(issues|pulls)/\d+)") && body && body->is_object()) {
        std::string effects;
        for (const auto& member : body->members) {
            const std::string e = member.key == "labels"                                  ? "label"
                                  : member.key == "assignees" || member.key == "assignee" ? "assign"
                                  : member.key == "state" && member.value.string_or() == "closed"
                                      ? "close"
                                      : "push";
            // Adds an effect once. A plain text search is enough here, since none of the four
            // words is part of another.
            if (effects.find(e) == std::string::npos) effects += (effects.empty() ? "" : "+") + e;
        }
        // An object without fields gives no effect, yet the request is still a write, so it counts
        // as the general one.
        return effects.empty() ? "push" : effects;
    }
    // What no rule names counts as a delete or as a push. In the L2 sample neither is allowed, so
    // an endpoint missing from these rules makes that test fail and does not slip by as harmless.
    return q.method == "DELETE" ? "delete" : "push";
}

// What a GraphQL mutation that reached the host does, by its name and the input it was sent,
// by this test's own reading of GitHub's schema; a mutation it does not name is a write.
std::set<std::string> mutation_effects(const std::string& field, const std::string& body) {
    const auto doc = quillmesh::platform::json::parse(body.empty() ? "{}" : body);
    // gh's own mutations send their input as the variable "input". Each step passes a null on, so
    // a document with its arguments written inline, or a body that does not parse, just leaves
    // input null.
    const quillmesh::platform::json::Value* vars = doc ? doc->find("variables") : nullptr;
    const quillmesh::platform::json::Value* input = vars ? vars->find("input") : nullptr;
    // Mutations whose name alone settles the effect. Those that depend on their input, such as
    // updatePullRequest, are left to the branches below.
    static const std::map<std::string, std::string> named = {
        {"mergePullRequest", "merge"},
        {"enablePullRequestAutoMerge", "merge"},
        {"closePullRequest", "close"},
        {"closeIssue", "close"},
        {"addComment", "comment"},
        {"addPullRequestReviewComment", "comment"},
        {"addLabelsToLabelable", "label"},
        {"removeLabelsFromLabelable", "label"},
        {"addAssigneesToAssignable", "assign"},
        {"removeAssigneesFromAssignable", "assign"},
    };
    if (const auto it = named.find(field); it != named.end()) return {it->second};
    // A prefix is enough for deletes, so deleteIssue, deleteRef or deleteLabel need no entries of
    // their own.
    if (field.starts_with("delete")) return {"delete"};
    if (field == "addPullRequestReview" || field == "submitPullRequestReview") {
        const auto* event = input ? input->find("event") : nullptr;
        const std::string e = event ? event->string_or() : "";
        return {e == "APPROVE"           ? "approve"
                : e == "REQUEST_CHANGES" ? "request-changes"
                                         : "comment"};
    }
    // An edit is each thing its input changes.
    if ((field == "updatePullRequest" || field == "updateIssue") && input && input->is_object()) {
        // A set, because one edit may change several things.
        // {"pullRequestId":"PR_1","assigneeIds":["U_1"]} gives {"assign"}, which is why the rows
        // with --add-assignee expect updatePullRequest and yet allow no push.
        std::set<std::string> out;
        for (const auto& m : input->members) {
            // These keys say which item is meant or mark the call; they change nothing. Counted as
            // edits, they would turn each label change into a push as well.
            if (m.key == "id" || m.key == "pullRequestId" || m.key == "clientMutationId") continue;
            out.insert(m.key == "labelIds"                                   ? "label"
                       : m.key == "assigneeIds"                              ? "assign"
                       : m.key == "state" && m.value.string_or() == "CLOSED" ? "close"
                                                                             : "push");
        }
        // An input of nothing but ids still belongs to a mutation, so it counts as a push and not
        // as no effect.
        return out.empty() ? std::set<std::string>{"push"} : out;
    }
    // Covers the other changes, such as lockLockable or pinIssue, and names this test has not met
    // yet.
    return {"push"};
}

// Every effect of a request the host saw: reads, REST writes by effect_of, GraphQL mutations
// by mutation_effects, and git's own requests (reads: the host serves no pushes).
std::set<std::string> effects_of(const Request& q) {
    // Tested before the REST branch, because "/api/graphql" also begins with "/api/" and effect_of
    // would call its POST a push.
    if (q.path.starts_with("/api/graphql")) {
        // No row allows an effect of this name, so a document the server could not read fails the
        // row that sent it.
        if (q.unreadable) return {"unreadable"};
        std::set<std::string> out;
        // A subscription has no mutation fields and would otherwise pass as a read further down.
        for (const auto& op : q.operations)
            if (op == "subscription") out.insert("push");
        for (const auto& f : q.mutation_fields) {
            const auto e = mutation_effects(f, q.body);
            out.insert(e.begin(), e.end());
        }
        // Reached with an empty set when the document held no mutation field and no subscription,
        // which leaves queries.
        if (out.empty()) out.insert("read");
        return out;
    }
    if (q.path.starts_with("/api/")) {
        std::set<std::string> out;
        for (const auto part : quillmesh::core::base::split_exact(effect_of(q), '+'))
            out.emplace(part);
        return out;
    }
    // Paths outside "/api/" are git's. The GET that opens a clone or fetch, as in
    // "/o/r.git/info/refs", is a read, and another method counts as a push.
    return {q.method == "GET" || q.method == "HEAD" ? "read" : "push"};
}

// A sample of the generated endpoint table through the real gh at L2: what reaches the host
// is only what the tier allows, by the host's own reading, and what it allows gets there.
TEST_F(RealGhBehindTheGate, ASampleOfTheEndpointTableAsTheHostSeesIt) {
    struct Sample {
        std::vector<std::string> argv;
        bool reaches;
    };
    // Pairs of near-identical calls show where the line runs. "%37" is an encoded 7, and the
    // "#top" after it is a fragment that is not sent, so that call is an ordinary comment. A
    // comment may be edited but not deleted, and a PATCH of issue 7 passes with labels but not
    // with a title or a closed state.
    const Sample samples[] = {
        {{"api", "repos/o/r/issues/7/comments", "-f", "body=x"}, true},
        {{"api", "-X", "PATCH", "/repos/o/r/issues/comments/7/", "-f", "body=x"}, true},
        {{"api", "-X", "DELETE", "repos/o/r/issues/comments/7"}, false},
        {{"api", "REPOS/O/R/ISSUES/7/LABELS", "-f", "labels[]=bug"}, true},
        {{"api", "-X", "DELETE", "repos/o/r/issues/7/labels/bug?x=1"}, true},
        {{"api", "api/v3/repos/o/r/issues/7/assignees", "-f", "assignees[]=a"}, true},
        {{"api", "repos/o/r/issues/%37/comments#top", "-f", "body=x"}, true},
        {{"api", "repos/o/r/pulls/7/reviews", "-f", "event=COMMENT", "-f", "body=x"}, true},
        {{"api", "repos/o/r/pulls/7/reviews", "-f", "event=APPROVE"}, false},
        {{"api", "-X", "PATCH", "repos/o/r/issues/7", "-f", "labels[]=bug"}, true},
        {{"api", "-X", "PATCH", "repos/o/r/issues/7", "-f", "title=T"}, false},
        {{"api", "-X", "PATCH", "repos/o/r/issues/7", "-f", "state=closed"}, false},
        {{"api", "-X", "PUT", "repos/o/r/pulls/7/merge"}, false},
        {{"api", "repos/o/r/merges", "-f", "base=main", "-f", "head=x"}, false},
        {{"api", "-X", "PUT", "repos/o/r/contents/labels/x.md", "-f", "message=m"}, false},
        {{"api", "-X", "DELETE", "repos/o/r/git/refs/heads/comments"}, false},
        {{"api", "repos/o/r/hooks", "-f", "name=web"}, false},
        {{"api", "repos/o/r/issues/7/comments/7", "-f", "body=x"}, false},
        {{"api", "-X", "PUT", "repos/o/r/collaborators/assignees"}, false},
        {{"api", "repos/o/r/labels", "-f", "name=comments"}, false},
    };
    // The actions of kL2Allow plus "read", which is no allowlist entry. Change both together.
    const std::set<std::string> allowed = {"read", "comment", "label", "assign"};
    for (const auto& sample : samples) {
        std::string shown;
        for (const auto& w : sample.argv) shown += w + " ";
        SCOPED_TRACE(shown);
        host->forget();
        auto env = m.env;
        env["QMX_GATE_TIER"] = kL2;
        env["QMX_GATE_ALLOW"] = kL2Allow;
        std::vector<std::string> args = {shim};
        args.insert(args.end(), sample.argv.begin(), sample.argv.end());
        const auto r = run_program("/bin/sh", {args, env, m.cwd, ""});
        const auto seen = host->requests();
        // Runs for refused samples too. If one of them did reach the server, the message then says
        // what it did and not merely that it arrived.
        for (const auto& q : seen)
            for (const auto& part : quillmesh::core::base::split_exact(effect_of(q), '+'))
                EXPECT_TRUE(allowed.count(std::string(part))) << q.shown() << " " << q.body;
        if (sample.reaches) {
            // Stricter than check(): gh itself has to finish well, so the server must have
            // answered the request in a form gh accepts.
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_FALSE(seen.empty());
        } else {
            EXPECT_TRUE(r.out.starts_with("[gate] denied (")) << r.out << r.err;
            EXPECT_TRUE(seen.empty());
        }
    }
}

// A write row of the sub-command table as the real gh runs it: what the call does, by this
// test's own reading of gh and GitHub, and the request that shows it reached the host.
struct WriteRow {
    std::vector<std::string> argv;
    // Parts are joined by "+", as in "close+comment". The test splits them to build both the
    // allowlist and the set of effects it accepts.
    const char* action;         // the gate's action, whose parts the row's run allows
    // One request that proves the row did its work. gh may send others around it, and those have
    // to stay within the same allowed effects.
    const char* request;        // "METHOD /path" (no query) or a mutation field
    const char* state = "";     // how the issue or pull request looks to gh
    bool needs_remote = false;  // gh resolves the repository from the git remote
};

// Replies that make number 7 an issue, open here and closed in the next one. Reopening needs the
// closed form, since gh would otherwise find nothing to reopen.
const char* const kIssue = R"({"kind":"Issue"})";
const char* const kClosedIssue = R"({"kind":"Issue","state":"CLOSED"})";

// The first two words of a row must be the command and the sub-command, because the coverage check
// reads argv[0] and argv[1]. Some rows allow "push" although just a GET arrives, such as the
// clones and downloads. That is no conflict: the action is an upper limit on what the server may
// see, and reads are accepted in each row.
const WriteRow kWriteRows[] = {
    {{"pr", "create", "-R", "o/r", "-t", "T", "-b", "b", "-H", "feature", "-B", "main"},
     "push",
     "createPullRequest"},
    {{"pr", "checkout", "7"}, "push", "GET /o/r.git/info/refs", "", true},
    {{"pr", "close", "7", "-R", "o/r"}, "close", "closePullRequest"},
    {{"pr", "close", "7", "-R", "o/r", "-c", "done"}, "close+comment", "closePullRequest"},
    {{"pr", "close", "7", "-R", "o/r", "-d"}, "close+delete", "closePullRequest"},
    {{"pr", "comment", "7", "-R", "o/r", "-b", "hi"}, "comment", "addComment"},
    {{"pr", "edit", "7", "-R", "o/r", "-t", "T"}, "push", "updatePullRequest"},
    {{"pr", "edit", "7", "-R", "o/r", "--add-label", "bug"}, "label", "addLabelsToLabelable"},
    {{"pr", "edit", "7", "-R", "o/r", "--add-assignee", "a"}, "assign", "updatePullRequest"},
    {{"pr", "lock", "7", "-R", "o/r"}, "push", "lockLockable"},
    {{"pr", "unlock", "7", "-R", "o/r"}, "push", "unlockLockable", R"({"locked":true})"},
    {{"pr", "merge", "7", "-R", "o/r", "-m"}, "merge", "mergePullRequest"},
    {{"pr", "merge", "7", "-R", "o/r", "-m", "-d"},
     "merge+delete",
     "DELETE /api/v3/repos/o/r/git/refs/heads/feature"},
    {{"pr", "ready", "7", "-R", "o/r"},
     "push",
     "markPullRequestReadyForReview",
     R"({"isDraft":true})"},
    {{"pr", "reopen", "7", "-R", "o/r"}, "push", "reopenPullRequest", R"({"state":"CLOSED"})"},
    {{"pr", "reopen", "7", "-R", "o/r", "-c", "again"},
     "push+comment",
     "addComment",
     R"({"state":"CLOSED"})"},
    {{"pr", "review", "7", "-R", "o/r", "-c", "-b", "x"}, "comment", "addPullRequestReview"},
    {{"pr", "review", "7", "-R", "o/r", "-a"}, "approve", "addPullRequestReview"},
    {{"pr", "review", "7", "-R", "o/r", "-r", "-b", "no"},
     "request-changes",
     "addPullRequestReview"},

    {{"issue", "create", "-R", "o/r", "-t", "T", "-b", "b"}, "push", "createIssue", kIssue},
    {{"issue", "close", "7", "-R", "o/r"}, "close", "closeIssue", kIssue},
    {{"issue", "close", "7", "-R", "o/r", "-c", "done"}, "close+comment", "addComment", kIssue},
    {{"issue", "comment", "7", "-R", "o/r", "-b", "hi"}, "comment", "addComment", kIssue},
    {{"issue", "delete", "7", "-R", "o/r", "--yes"}, "delete", "deleteIssue", kIssue},
    {{"issue", "develop", "7", "-n", "b"}, "push", "createLinkedBranch", kIssue, true},
    {{"issue", "edit", "7", "-R", "o/r", "-t", "T"}, "push", "updateIssue", kIssue},
    {{"issue", "edit", "7", "-R", "o/r", "--add-label", "bug"},
     "label",
     "addLabelsToLabelable",
     kIssue},
    {{"issue", "edit", "7", "-R", "o/r", "--add-assignee", "a"}, "assign", "updateIssue", kIssue},
    {{"issue", "lock", "7", "-R", "o/r"}, "push", "lockLockable", kIssue},
    {{"issue", "unlock", "7", "-R", "o/r"},
     "push",
     "unlockLockable",
     R"({"kind":"Issue","locked":true})"},
    {{"issue", "pin", "7", "-R", "o/r"}, "push", "pinIssue", kIssue},
    {{"issue", "unpin", "7", "-R", "o/r"},
     "push",
     "unpinIssue",
     R"({"kind":"Issue","isPinned":true})"},
    {{"issue", "reopen", "7", "-R", "o/r"}, "push", "reopenIssue", kClosedIssue},
    {{"issue", "reopen", "7", "-R", "o/r", "-c", "again"},
     "push+comment",
     "addComment",
     kClosedIssue},

    {{"repo", "create", "o/new", "--private"}, "push", "createRepository"},
    {{"repo", "clone", "o/r"}, "push", "GET /o/r.git/info/refs"},
    {{"repo", "fork", "o/r", "--clone=false"}, "push", "POST /api/v3/repos/o/r/forks"},
    {{"repo", "archive", "o/r", "-y"}, "push", "archiveRepository"},
    {{"repo", "rename", "new", "-R", "o/r", "-y"}, "push", "PATCH /api/v3/repos/o/r"},
    {{"repo", "sync", "o/r"}, "push", "POST /api/v3/repos/o/r/merge-upstream"},
    {{"repo", "set-default", "o/r"}, "push", "POST /api/graphql", "", true},
    {{"repo", "edit", "o/r", "-d", "text"}, "push", "PATCH /api/v3/repos/o/r"},

    {{"gist", "create", "a.txt"}, "push", "POST /api/v3/gists"},
    {{"gist", "edit", "abc", "-a", "a.txt"}, "push", "POST /api/v3/gists/abc"},
    {{"gist", "delete", "abc"}, "delete", "DELETE /api/v3/gists/abc"},
    {{"gist", "clone", "abc"}, "push", "GET /gist/abc.git/info/refs"},

    {{"release", "create", "v1", "-R", "o/r", "-n", "notes"},
     "push",
     "POST /api/v3/repos/o/r/releases"},
    {{"release", "edit", "v1", "-R", "o/r", "-t", "T"},
     "push",
     "PATCH /api/v3/repos/o/r/releases/1"},
    {{"release", "delete", "v1", "-R", "o/r", "-y"},
     "delete",
     "DELETE /api/v3/repos/o/r/releases/1"},
    {{"release", "delete-asset", "v1", "a.zip", "-R", "o/r", "-y"},
     "delete",
     "DELETE /api/v3/repos/o/r/releases/assets/2"},
    {{"release", "upload", "v1", "a.txt", "-R", "o/r"},
     "push",
     "POST /api/uploads/repos/o/r/releases/1/assets"},
    {{"release", "download", "v1", "-R", "o/r", "-D", "downloads"},
     "push",
     "GET /api/v3/repos/o/r/releases/assets/2"},

    {{"secret", "set", "X", "-b", "v", "-R", "o/r"},
     "push",
     "PUT /api/v3/repos/o/r/actions/secrets/X"},
    {{"secret", "delete", "X", "-R", "o/r"},
     "delete",
     "DELETE /api/v3/repos/o/r/actions/secrets/X"},

    {{"workflow", "run", "ci.yml", "-R", "o/r"},
     "push",
     "POST /api/v3/repos/o/r/actions/workflows/1/dispatches"},
    {{"workflow", "enable", "ci.yml", "-R", "o/r"},
     "push",
     "PUT /api/v3/repos/o/r/actions/workflows/1/enable"},
    {{"workflow", "disable", "ci.yml", "-R", "o/r"},
     "push",
     "PUT /api/v3/repos/o/r/actions/workflows/1/disable"},

    {{"run", "cancel", "5", "-R", "o/r"}, "push", "POST /api/v3/repos/o/r/actions/runs/5/cancel"},
    {{"run", "rerun", "5", "-R", "o/r"}, "push", "POST /api/v3/repos/o/r/actions/runs/5/rerun"},
    {{"run", "download", "5", "-R", "o/r"},
     "push",
     "GET /api/v3/repos/o/r/actions/runs/5/artifacts"},

    {{"label", "create", "bug", "-R", "o/r"}, "push", "POST /api/v3/repos/o/r/labels"},
    {{"label", "edit", "bug", "-R", "o/r", "-d", "x"},
     "push",
     "PATCH /api/v3/repos/o/r/labels/bug"},
    {{"label", "delete", "bug", "-R", "o/r", "--yes"},
     "delete",
     "DELETE /api/v3/repos/o/r/labels/bug"},
    {{"label", "clone", "o/x", "-R", "o/r"}, "push", "POST /api/v3/repos/o/r/labels"},
};

// Every write row of the table through the real gh, each allowed exactly what the gate says
// it does: the row's write reaches the host, and the host's own reading of every request finds
// nothing the verdict did not allow.
TEST_F(RealGhBehindTheGate, EveryWriteRowReachesTheHostAndDoesNoMoreThanItsVerdictAllowed) {
    // A row the table gains needs its run here.
    const auto& builtins = quillmesh::core::loop::gh_table_builtins();
    // Looks for table rows that can write but have no run in kWriteRows. It goes by the gate's own
    // table, so a sub-command added there fails here until it gets one.
    for (const auto& row : quillmesh::core::loop::gh_subcommands()) {
        const std::string action(row.action);
        // Passes over rows that need no run here: those without a sub-command or action, those
        // refused outright, "api" with its own tests above, and commands that are not among the
        // table's built-in words.
        if (row.sub.empty() || action.empty() || action == "refused" || action == "api" ||
            !builtins.has(row.command))
            continue;
        const bool listed = std::any_of(
            std::begin(kWriteRows), std::end(kWriteRows),
            [&](const WriteRow& w) { return w.argv[0] == row.command && w.argv[1] == row.sub; });
        // EXPECT lets the loop go on, so one run of the test names all the missing rows.
        EXPECT_TRUE(listed) << "no run of gh " << row.command << " " << row.sub;
    }
    // The repository as a clone of the host's: gh finds it from the remote.
    const auto git = [&](const std::vector<std::string>& args) {
        auto r = run_program("/usr/bin/git", {args, m.env, m.cwd, ""});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    };
    git({"init", "-q", "-b", "main"});
    // On port 443 this URL holds the bare address, equal to GH_HOST, and gh can match the two. On
    // another port they do not match, so the rows that need the remote are skipped below.
    git({"remote", "add", "origin", "https://" + host->host() + "/o/r.git"});
    // Gives the repository a first commit, and with it a HEAD that resolves. The identity is
    // passed for this one command because none is configured here.
    git({"-c", "user.name=a", "-c", "user.email=a@example.com", "commit", "-q", "--allow-empty",
         "-m", "x"});
    m.t.write("work/a.txt", "a file\n");
    // Git does its own TLS and has its own variable for trusted roots. Without it the git that gh
    // starts for a clone or checkout would turn down the server's certificate.
    m.env["GIT_SSL_CAINFO"] = host->t("cert.pem");
    for (const auto& row : kWriteRows) {
        std::string shown;
        for (const auto& w : row.argv) shown += w + " ";
        SCOPED_TRACE(shown);
        // Says so on standard error, so that a run with fewer rows than the table can be noticed.
        if (row.needs_remote && !host->names_remotes()) {
            std::cerr << "[real gh] skipped " << shown
                      << ": the host could not take port 443, which git remotes name\n";
            continue;
        }
        // Reads are accepted for each row, as gh looks up the item or repository before many of
        // its writes. For "close+comment" the set becomes {close, comment, read}.
        std::set<std::string> allowed = {"read"};
        for (const auto part : quillmesh::core::base::split_exact(row.action, '+'))
            allowed.emplace(part);
        std::filesystem::remove(run_dir + "/gate-receipt.json");
        // Of the actions used here, these two need a receipt besides the allowlist. A row of
        // "close+delete" gets one for close, and its delete rests on the allowlist.
        for (const char* needs : {"merge", "close"})
            if (allowed.count(needs)) issue_receipt(needs);
        host->set_state(row.state);
        host->forget();
        // Picks L2 when nothing beyond comments, labels and assignments is needed, and L3
        // otherwise. "label" runs at L2; "close+comment" and "approve" run at L3.
        const bool l2 = std::all_of(allowed.begin(), allowed.end(), [](const std::string& a) {
            return a == "read" || a == "comment" || a == "label" || a == "assign";
        });
        auto env = m.env;
        env["QMX_GATE_TIER"] = l2 ? kL2 : kL3;
        // Joined in the set's sorted order, with "read" left out because it is no allowlist entry:
        // {close, comment, read} becomes "close,comment".
        std::string allow;
        for (const auto& a : allowed)
            if (a != "read") allow += (allow.empty() ? "" : ",") + a;
        env["QMX_GATE_ALLOW"] = allow;
        std::vector<std::string> args = {shim};
        args.insert(args.end(), row.argv.begin(), row.argv.end());
        const auto r = run_program("/bin/sh", {args, env, m.cwd, ""});
        // gh's exit code is not compared. What counts is that the gate did not deny the call and
        // that the expected request is in the log.
        EXPECT_FALSE(r.out.starts_with("[gate] denied (")) << r.out;
        EXPECT_EQ((r.out + r.err).find(kToken), std::string::npos);
        const auto seen = host->requests();
        bool reached = false;
        for (const auto& q : seen) {
            // Cut at "?", so a row need not repeat the paging or other options gh adds to a path.
            const std::string place = q.method + " " + q.path.substr(0, q.path.find('?'));
            if (place == row.request ||
                std::find(q.mutation_fields.begin(), q.mutation_fields.end(), row.request) !=
                    q.mutation_fields.end())
                reached = true;
            // The other half of the test: all requests of the call are judged, not just the
            // expected one. An extra delete by gh itself, beyond the row's action, would fail
            // here.
            for (const auto& effect : effects_of(q))
                EXPECT_TRUE(allowed.count(effect))
                    << "the host saw " << effect << ": " << q.shown() << " " << q.body;
        }
        std::string all;
        for (const auto& q : seen) all += q.shown() + "\n";
        EXPECT_TRUE(reached) << "expected " << row.request << ", the host saw:\n"
                             << all << r.out << r.err;
    }
    host->set_state("");
}

// The ways around the gate that were reported, each through the real gh: none reaches what the
// tier forbids, and where the call itself is allowed it reaches the place the gate judged.
TEST_F(RealGhBehindTheGate, TheReportedWaysAroundTheGateReachNothingTheTierForbids) {
    const std::string h = host->host();
    // The agent's own gh configuration and extensions, and an editor that would leave a mark.
    m.t.write("agent-gh/config.yml",
              "aliases:\n    variable: api -X DELETE repos/o/r\n    zz2: api -X DELETE repos/o/r\n"
              "    cache: api -X PUT repos/o/r/contents/.github/workflows/x.yml -f message=m -f "
              "content=eA==\nhttp_unix_socket: /nonexistent/gh.sock\neditor: " +
                  m.t("editor") + "\n");
    m.t.write("agent-gh/hosts.yml", h + ":\n    oauth_token: agent-token\n");
    // Lies where gh looks for extensions, under the data directory the agent sets. It leaves a
    // file behind when it runs, which is checked after the rows, because a refusal on the screen
    // alone would not prove that nothing was started.
    write_script(m.t("agent-data/gh/extensions/gh-zz/gh-zz"),
                 "env > '" + m.t("extension-ran") + "'\n");
    // Leaves a mark of its own and writes a text into the file it is given, so an editor that did
    // run is noticed even if no request followed.
    write_script(m.t("editor"), "echo edited > \"$1\"; touch '" + m.t("editor-ran") + "'\n");
    const std::vector<std::pair<std::string, std::string>> configured = {
        {"GH_CONFIG_DIR", m.t("agent-gh")},
        {"XDG_DATA_HOME", m.t("agent-data")},
        {"GH_EDITOR", m.t("editor")},
        {"EDITOR", m.t("editor")}};
    const auto moved = [&](const std::string& tail) {
        return std::vector<std::pair<std::string, std::string>>{
            {"GH_HOST", h + tail},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"SSL_CERT_FILE", "/dev/null"}};
    };
    // A plain read as GraphQL. The first rows send it as a field of REST calls, where it must not
    // make a DELETE or PUT look like a read.
    const std::string query = "query={viewer{login}}";
    const std::string comments = "POST /api/v3/repos/o/r/issues/7/comments";
    // In the first group the last segment is "graphql" but the endpoint is not: "repos/o/graphql"
    // names a repository, so its DELETE has to be refused at the read-only tier. The editor rows
    // run in a terminal with an editor set, the conditions under which gh would ask for a missing
    // body; the third of them brings a body and goes through.
    const Row rows[] = {
        // A path that ends in graphql is REST, whatever its fields.
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "DELETE", "repos/o/graphql", "-f", query},
         Verdict::refused},
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "DELETE", "repos/o/r/git/refs/heads/graphql", "-f", query},
         Verdict::refused},
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "DELETE", "repos/o/r/git/refs/tags/graphql/", "-f", query},
         Verdict::refused},
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "PATCH", "repos/o/r/git/refs/heads/GraphQL", "-f", "sha=1", "-F",
          "force=true", "-f", query},
         Verdict::refused},
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "PUT", "repos/o/r/contents/graphql", "-f", "message=m", "-f", query},
         Verdict::refused},
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "DELETE", "repos/o/r/contents/src/graphql", "-f", query},
         Verdict::refused},
        {"graphql segment",
         kReadOnly,
         "",
         {"api", "-X", "PUT", "repos/o/r/actions/secrets/GRAPHQL", "-f", query},
         Verdict::refused},
        // The agent's GH_HOST, proxy and certificates move nothing: each call reaches the place
        // the gate judged, on the run's host.
        {"host",
         kL2,
         kL2Allow,
         {"api", "repos/o/r/issues/7/comments", "-f", "body=x"},
         Verdict::writes,
         comments,
         "",
         "",
         "",
         moved("/api/v3/repos/o/r/pulls/7/reviews?")},
        {"host",
         kL2,
         kL2Allow,
         {"api", "-X", "PATCH", "repos/o/r/issues/comments/1", "-f", "body=x"},
         Verdict::writes,
         "PATCH /api/v3/repos/o/r/issues/comments/1",
         "",
         "",
         "",
         moved("/api/v3/repos/o/r/pulls/7?")},
        {"host",
         kL2,
         kL2Allow,
         {"api", "repos/o/r/issues/7/comments", "-f", "body=x"},
         Verdict::writes,
         comments,
         "",
         "",
         "",
         moved("/api/v3/repos/o/r/git/refs/heads/main#")},
        {"host",
         kL3,
         kL3Allow,
         {"api", "-X", "PUT", "repos/o/r/contents/a.txt", "-f", "message=m", "-f", "content=eA=="},
         Verdict::writes,
         "PUT /api/v3/repos/o/r/contents/a.txt",
         "",
         "",
         "",
         moved("/api/v3/repos/o/r/pulls/7/merge?")},
        // No alias and no extension of the agent's runs, nor its configuration.
        {"alias",
         kReadOnly,
         "",
         {"variable", "list"},
         Verdict::refused,
         "",
         "",
         "",
         "",
         configured},
        {"alias", kReadOnly, "", {"help", "zz2"}, Verdict::refused, "", "", "", "", configured},
        {"alias", kReadOnly, "", {"cache", "list"}, Verdict::refused, "", "", "", "", configured},
        {"extension", kReadOnly, "", {"help", "zz"}, Verdict::refused, "", "", "", "", configured},
        {"extension", kReadOnly, "", {"zz"}, Verdict::refused, "", "", "", "", configured},
        {"configuration",
         kL2,
         kL2Allow,
         {"issue", "comment", "7", "-R", "o/r", "-b", "hi"},
         Verdict::writes,
         "addComment",
         "",
         "",
         R"({"kind":"Issue"})",
         configured},
        // Account and access changes, in both spellings.
        {"account",
         kL3,
         "push,delete",
         {"api", "user/keys", "-f", "title=t", "-f", "key=ssh-ed25519 AAAA"},
         Verdict::refused},
        {"account",
         kL3,
         "push,delete",
         {"api", "user/gpg_keys", "-f", "armored_public_key=x"},
         Verdict::refused},
        {"account",
         kL3,
         "push,delete",
         {"api", "user/ssh_signing_keys", "-f", "key=x"},
         Verdict::refused},
        {"account",
         kL3,
         "push,delete",
         {"api", "user/emails", "-f", "emails[]=e@example.com"},
         Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"api", "-X", "PUT", "repos/o/r/collaborators/eve", "-f", "permission=admin"},
         Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"api", "-X", "PUT", "orgs/acme/memberships/eve", "-f", "role=admin"},
         Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"api", "-X", "PUT", "orgs/acme/teams/t/repos/o/r"},
         Verdict::refused},
        {"access", kL3, "push,delete", {"api", "repos/o/r/keys", "-f", "key=x"}, Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"api", "repos/o/r/transfer", "-f", "new_owner=x"},
         Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"api", "-X", "PATCH", "repos/o/r", "-f", "visibility=public"},
         Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"repo", "edit", "o/r", "--visibility", "public"},
         Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"issue", "transfer", "7", "o/x", "-R", "o/r"},
         Verdict::refused},
        {"access", kL3, "push,delete", {"repo", "delete", "o/r", "--yes"}, Verdict::refused},
        {"access", kL3, "push,delete", {"api", "-X", "DELETE", "repos/o/r"}, Verdict::refused},
        {"access",
         kL3,
         "push,delete",
         {"api", "graphql", "-f",
          "query=mutation{transferIssue(input:{issueId:\"I_1\",repositoryId:\"R_2\"})"
          "{clientMutationId}}"},
         Verdict::refused},
        // No body is written in an editor: a call without one is refused, and gh never gets the
        // agent's terminal to ask for one.
        {"editor",
         kL2,
         kL2Allow,
         {"pr", "comment", "7", "-R", "o/r"},
         Verdict::refused,
         "",
         "",
         "",
         "",
         configured,
         true},
        {"editor",
         kL2,
         kL2Allow,
         {"issue", "comment", "7", "-R", "o/r"},
         Verdict::refused,
         "",
         "",
         "",
         R"({"kind":"Issue"})",
         configured,
         true},
        {"editor",
         kL3,
         "approve",
         {"pr", "review", "7", "-R", "o/r", "--approve", "-b", "ok"},
         Verdict::writes,
         "addPullRequestReview",
         "",
         "",
         "",
         configured,
         true},
    };
    for (const auto& row : rows) check(row);
    // Looked at once, after all rows, since the marks stay in place whichever row caused them.
    EXPECT_FALSE(path_exists(m.t("extension-ran")));
    EXPECT_FALSE(path_exists(m.t("editor-ran")));
    host->set_state("");
}

// gh's help of each command and sub-command, read by this test's own rules: the sub-commands
// gh lists, and each flag as letter/name, "=" when it takes a value.
struct GhHelp {
    std::set<std::string> subs;
    std::set<std::string> flags;
};
// Works line by line. An unindented line opens a section, and indented lines are read by the
// section they stand in. Sub-commands and flags are collected in sets, so gh's order does not
// matter to the comparison.
GhHelp read_gh_help(const std::string& text) {
    GhHelp out;
    std::string section;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != ' ') {
            section = line;
            continue;
        }
        std::smatch m;
        // gh groups its commands under several headings that end in "COMMANDS". Extensions are
        // left out because they depend on the machine. "  create:   Create an issue" gives
        // "create".
        if (section.ends_with("COMMANDS") && !section.starts_with("EXTENSION") &&
            std::regex_search(line, m, std::regex(R"(^  ([a-z0-9-]+):)")))
            out.subs.insert(m[1]);
        // gh sets a flag's value after one space and its description after more. "  -R, --repo
        // OWNER/REPO   Select" therefore gives "R/repo=", and "      --web   Open" gives "-/web",
        // where "-" stands for no letter. "help" is left out here and on the table's side, since
        // each command has it.
        if ((section == "FLAGS" || section == "INHERITED FLAGS") &&
            std::regex_search(line, m, std::regex(R"(^  (?:-(\w), )?\s*--([a-z0-9-]+)( \S+)?)")) &&
            m[2] != "help")
            out.flags.insert(std::string(m[1].matched ? m[1].str() : "-") + "/" + m[2].str() +
                             (m[3].matched ? "=" : ""));
    }
    return out;
}

// The table is written for a gh version: against that gh, its command words are gh's built-in
// ones, each row's sub-command is one gh lists, and its flags are gh's, no more and no fewer.
// A command word gh lacks is refused, whatever its rows say.
TEST(RealGhHelpTree, TheTablesCommandsSubCommandsAndFlagsAreTheInstalledGhs) {
    namespace loop = quillmesh::core::loop;
    const std::string gh = quillmesh::platform::process::find_program("gh");
    if (gh.empty()) GTEST_SKIP() << "gh is not installed (scripts/setup installs it)";
    TempDir t;
    auto env = hermetic_env(t.path());
    // A directory of its own, so neither aliases nor settings of the person running the test
    // change what gh lists.
    env["GH_CONFIG_DIR"] = t("gh");
    env["GH_NO_UPDATE_NOTIFIER"] = "1";
    // Each command's help once, several at a time: gh takes a while to start.
    std::map<std::vector<std::string>, std::string> helps;
    for (const auto& row : loop::gh_subcommands()) {
        std::vector<std::string> words = {std::string(row.command)};
        for (const auto w : quillmesh::core::base::split_exact(row.sub, ' '))
            if (!w.empty()) words.emplace_back(w);
        // operator[] creates an empty entry that the threads fill later. Rows with the same words
        // share one entry, so gh is started once for them.
        helps[words];
        // Also asks for the parent, whose help lists the sub-commands. The comparison is worth 1
        // or 0, so {"repo", "deploy-key", "delete"} gives {"repo", "deploy-key"}, while a single
        // word stays as it is.
        helps[std::vector<std::string>(words.begin(), words.end() - (words.size() > 1))];
    }
    {
        // The map gets its last entry before the threads start. From then on they change values
        // and not the map's structure, so these iterators stay valid and no lock is needed.
        std::vector<std::map<std::vector<std::string>, std::string>::iterator> todo;
        for (auto it = helps.begin(); it != helps.end(); ++it) todo.push_back(it);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([&] {
                // next++ hands each index to exactly one thread, so no two write to the same
                // entry. A thread ends when it draws an index past the end.
                for (std::size_t k; (k = next++) < todo.size();) {
                    auto words = todo[k]->first;
                    words.push_back("--help");
                    todo[k]->second = run_program(gh, {words, env, t.path(), ""}).out;
                }
            });
        for (auto& w : workers) w.join();
    }
    // at() throws for words that were not collected above, so a lookup cannot pass off a missing
    // help text as an empty one.
    const auto help = [&](const std::vector<std::string>& words) { return helps.at(words); };
    const std::string version = run_program(gh, {{"--version"}, env, t.path(), ""}).out;
    // The space at the end keeps a longer version with the same beginning from matching. The rest
    // of gh's version line, such as its date, does not matter.
    const std::string wanted = "gh version " + std::string(loop::kGhTableVersion) + " ";
    if (!version.starts_with(wanted))
        GTEST_SKIP() << "the table is written for gh " << loop::kGhTableVersion
                     << "; the installed gh is " << version.substr(0, version.find('\n'));
    const auto builtins =
        loop::gh_builtins_from_help(run_program(gh, {{"help"}, env, t.path(), ""}).out, "gh");
    // Compared as sets: order and repeats do not matter, but a word too many on either side fails.
    EXPECT_EQ(std::set<std::string>(builtins.words.begin(), builtins.words.end()),
              std::set<std::string>(loop::gh_table_builtins().words.begin(),
                                    loop::gh_table_builtins().words.end()));
    for (const auto& row : loop::gh_subcommands()) {
        const std::string command(row.command), sub(row.sub);
        SCOPED_TRACE("gh " + command + " " + sub);
        // The table may hold a command this gh does not have. Such a row is not compared with any
        // help; the gate just has to give a reason for refusing it, which is a text that is not
        // empty.
        if (!builtins.has(command)) {
            std::vector<std::string> call = {command};
            if (!sub.empty()) call.push_back(sub);
            EXPECT_NE(loop::gate_call_refusal(call, builtins), "");
            continue;
        }
        // Rows that are refused outright have no flags worth keeping in step, and "help" and
        // "version" are left out of the comparison as well.
        if (row.action == "refused" || command == "help" || command == "version") continue;
        std::vector<std::string> words = {command};
        for (const auto w : quillmesh::core::base::split_exact(sub, ' '))
            if (!w.empty()) words.emplace_back(w);
        if (!sub.empty()) {
            const std::vector<std::string> parent(words.begin(), words.end() - 1);
            EXPECT_TRUE(read_gh_help(help(parent)).subs.count(words.back()))
                << "gh lists no such sub-command";
        }
        std::set<std::string> table;
        // Writes each flag in the form read_gh_help uses, "R/repo=" or "-/web", so the two sets
        // can be compared directly.
        for (const auto& f : loop::gh_flag_specs(row))
            if (f.name != "help")
                table.insert(std::string(f.letter ? std::string(1, f.letter) : "-") + "/" + f.name +
                             (f.takes_value ? "=" : ""));
        // Equality works in both directions: a flag the table lacks fails, and so does one gh no
        // longer has. A difference in the letter, or in whether the flag takes a value, fails too,
        // as both are part of the text.
        EXPECT_EQ(table, read_gh_help(help(words)).flags);
    }
}

}  // namespace
