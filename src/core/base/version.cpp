#include "core/base/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/base/constants.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/version_text.h"
#include "platform/text/trim_view.h"

namespace quillmesh::core::base {

namespace {

std::string_view trimmed_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? platform::text::trim_view(v) : std::string_view();
}

// What one stat of a path saw: enough to tell that the file, or what a directory holds, may
// have changed since.
struct Seen {
    std::string path;
    bool exists = false;
    struct stat st {};
};

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool unchanged(const Seen& seen) {
    struct stat now {};
    const bool exists = ::stat(seen.path.c_str(), &now) == 0;
    if (exists != seen.exists) return false;
    if (!exists) return true;
    const struct stat& was = seen.st;
    return now.st_dev == was.st_dev && now.st_ino == was.st_ino && now.st_mode == was.st_mode &&
           now.st_size == was.st_size && same_time(now.st_mtim, was.st_mtim) &&
           same_time(now.st_ctim, was.st_ctim);
}

// The last resolution and every path it looked at. While the variables, the working directory
// and each of those paths are as they were, the answer is the same: one stat per path sees a
// change, where resolving afresh would read the files again.
struct Memo {
    std::mutex lock;
    bool valid = false;
    std::string root_env, workspace_env, cwd;
    std::vector<Seen> seen;
    std::string answer;
    timespec newest{};  // the latest time of any path looked at

    bool look(const std::string& path) {
        Seen s;
        s.path = path;
        s.exists = ::stat(path.c_str(), &s.st) == 0;
        if (s.exists) {
            for (const timespec* t : {&s.st.st_mtim, &s.st.st_ctim})
                if (t->tv_sec > newest.tv_sec ||
                    (t->tv_sec == newest.tv_sec && t->tv_nsec > newest.tv_nsec))
                    newest = *t;
        }
        seen.push_back(std::move(s));
        return seen.back().exists;
    }
    bool is_file(const std::string& path) { return look(path) && !S_ISDIR(seen.back().st.st_mode); }
    bool is_directory(const std::string& path) {
        return look(path) && S_ISDIR(seen.back().st.st_mode);
    }
    std::optional<std::string> version_file(const std::string& path) {
        if (!is_file(path)) return std::nullopt;
        return read_version_file(path);
    }
    bool holds_data_tree(const std::string& d) {
        for (const char* sub : {"skills", "loops", "profiles"})
            if (is_directory(path_join(d, sub))) return true;
        return false;
    }

    std::string resolve() {
        seen.clear();
        newest = {};
        root_env.assign(trimmed_env("QUILLMESH_ROOT"));
        workspace_env.assign(trimmed_env("AI_WORKSPACE"));
        cwd = current_dir();
        for (const std::string* dir : {&root_env, &workspace_env}) {
            if (dir->empty()) continue;
            if (auto v = version_file(path_join(*dir, "VERSION"))) return *v;
        }
        if (cwd.empty()) return std::string(embedded_version);
        for (std::string dir = cwd;;) {
            if (auto v = version_file(path_join(dir, "VERSION")); v && holds_data_tree(dir))
                return *v;
            std::string parent = parent_path(dir);
            if (parent.empty() || parent == dir) break;
            dir = std::move(parent);
        }
        return std::string(embedded_version);
    }

    bool still_holds() const {
        if (!valid || root_env != trimmed_env("QUILLMESH_ROOT") ||
            workspace_env != trimmed_env("AI_WORKSPACE"))
            return false;
        char here[PATH_MAX];
        if (::getcwd(here, sizeof here) == nullptr ? !cwd.empty() : cwd != here) return false;
        for (const auto& s : seen)
            if (!unchanged(s)) return false;
        return true;
    }
};

Memo& memo() {
    static auto& m = *new Memo;  // never destroyed: workers ask while we exit
    return m;
}

// A file changed again within its time stamps' granularity keeps its times: an answer is
// trusted only once the times it rests on are older than this (whole seconds at worst).
constexpr long long kSettleNanoseconds = 1'000'000'000LL;

long long nanoseconds(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

}  // namespace

std::optional<std::string> read_version_file(const std::string& path) {
    if (!is_file(path)) return std::nullopt;
    auto content = read_text_file(path);
    if (!content) return std::nullopt;
    std::string v = trim(*content);
    if (v.empty()) return std::nullopt;
    return v;
}

std::string resolve_commit() {
    return std::string(commit_text());
}

std::string_view commit_text() {
    const std::string_view v = trimmed_env("QUILLMESH_COMMIT");
    return v.empty() ? embedded_commit : v;
}

void resolve_quillmesh_version_into(std::string& out) {
    Memo& m = memo();
    std::lock_guard<std::mutex> held(m.lock);
    if (!m.still_holds()) {
        m.answer = m.resolve();
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        m.valid = nanoseconds(now) - nanoseconds(m.newest) > kSettleNanoseconds;
    }
    out.assign(m.answer);
}

std::string resolve_quillmesh_version() {
    std::string v;
    resolve_quillmesh_version_into(v);
    return v;
}

CommandResult version_result(const std::string& version) {
    CommandResult r;
    r.command = "version";
    r.ok = true;
    r.message = "quillmesh " + version;
    r.data.set("version", version);
    r.data.set("engine", std::string(engine_id));
    r.data.set("commit", resolve_commit());
    return r;
}

}  // namespace quillmesh::core::base
