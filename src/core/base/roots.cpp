#include "core/base/roots.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/store.h"
#include "core/base/strings.h"

namespace quillmesh::core::base {

namespace {

std::string sub(const std::string& dir, const char* name) {
    return path_join(dir, name);
}

bool is_data_checkout(const std::string& d) {
    return is_directory(sub(d, "skills")) && is_directory(sub(d, "loops"));
}

// An AI workspace is only a data root when it carries tool data of its own.
bool acceptable_root(const std::string& d) {
    return is_valid_quillmesh_root(d) && (!is_harness_workspace(d) || has_quillmesh_tool_data(d));
}

std::mutex exe_mu;
std::optional<std::string> exe_override;

// `path` with links resolved, when it names a regular file we may run; "" otherwise.
std::string runnable(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(path.c_str(), X_OK) != 0)
        return "";
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return "";
    std::string out(real);
    std::free(real);
    return out;
}

// The directory the program started in, noted before main runs (a command may change the
// current one later): a relative name the program was started by is resolved against it.
// Never destroyed, as what is found from it: a server thread may start a job while the
// process ends.
const std::string& start_dir = *new std::string(current_dir());

std::string from_start(const std::string& path) {
    if (path.empty() || path[0] == '/' || start_dir.empty()) return path;
    return path_join(start_dir, path);
}

// The program's own file, without /proc (which may not be mounted): the name execve was
// given, else argv[0], searched for on PATH when it holds no "/"; relative ones against the
// start directory. Looked for when first asked: most commands never ask.
std::string find_own_executable() {
    if (const auto* given = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); given && *given)
        if (std::string found = runnable(from_start(given)); !found.empty()) return found;
    const std::string argv0 = program_invocation_name ? program_invocation_name : "";
    if (argv0.empty()) return "";
    if (argv0.find('/') != std::string::npos) return runnable(from_start(argv0));
    const char* path = std::getenv("PATH");
    for (std::string_view dirs = path ? path : ""; !dirs.empty();) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate += '/';
        candidate += argv0;
        if (std::string found = runnable(from_start(candidate)); !found.empty()) return found;
    }
    return "";
}

const std::string& own_executable() {
    static const std::string& found = *new std::string(find_own_executable());
    return found;
}

}  // namespace

bool is_valid_quillmesh_root(const std::string& path) {
    if (path.empty() || !is_directory(path)) return false;
    for (const char* d : {"skills", "loops", "profiles"})
        if (is_directory(sub(path, d))) return true;
    return false;
}

bool is_harness_workspace(const std::string& path) {
    return is_file(sub(path, "AGENTS.md")) || is_directory(sub(path, "knowledge"));
}

bool has_quillmesh_tool_data(const std::string& path) {
    if (is_directory(sub(path, "skills")) || is_directory(sub(path, "plugins"))) return true;
    const std::string profiles = sub(path, "profiles");
    if (!is_directory(profiles)) return false;
    for (const std::string& entry : data_ls("", profiles))
        if (is_directory(sub(profiles, entry.c_str()))) return true;
    return false;
}

std::string executable_path() {
    {
        std::lock_guard<std::mutex> lock(exe_mu);
        if (exe_override) return *exe_override;
    }
    return own_executable();
}

ScopedExecutablePath::ScopedExecutablePath(std::string path) {
    std::lock_guard<std::mutex> lock(exe_mu);
    had_previous_ = exe_override.has_value();
    if (had_previous_) previous_ = *exe_override;
    exe_override = std::move(path);
}

ScopedExecutablePath::~ScopedExecutablePath() {
    std::lock_guard<std::mutex> lock(exe_mu);
    if (had_previous_)
        exe_override = previous_;
    else
        exe_override.reset();
}

Result<DataRoot> find_quillmesh_root_with(const FsService& fs) {
    for (const char* name : {"QUILLMESH_ROOT", "AI_WORKSPACE"}) {
        std::string v = trim(env_or_empty(name));
        if (!v.empty() && acceptable_root(v)) return DataRoot{v, "override"};
    }
    // Without a home the per-user candidates do not exist; they are never looked for below
    // the current directory.
    std::string data_dir = fs.quillmesh_data_dir();
    if (!data_dir.empty() && is_valid_quillmesh_root(data_dir))
        return DataRoot{data_dir, "xdg_data"};

    std::string cache_base = env_or_empty("XDG_CACHE_HOME");
    if (cache_base.empty() && !fs.home_dir().empty())
        cache_base = path_join(fs.home_dir(), ".cache");
    std::string cache = cache_base.empty() ? "" : path_join(cache_base, "quillmesh");
    if (!cache.empty() && is_valid_quillmesh_root(cache)) return DataRoot{cache, "xdg_cache"};

    if (embedded_is_valid_root()) return DataRoot{std::string(embedded_root), "embedded"};

    const std::string fhs = "/usr/share/quillmesh/data";
    if (is_valid_quillmesh_root(fhs)) return DataRoot{fhs, "fhs"};

    std::string exe = executable_path();
    if (!exe.empty()) {
        std::string exe_dir = parent_path(exe);
        for (std::string cand : {path_join(exe_dir, "data"), path_join(exe_dir, "..", "data")})
            if (is_valid_quillmesh_root(cand)) return DataRoot{cand, "embedded"};
    }

    if (auto checkout = walk_up_from_cwd(is_data_checkout)) return DataRoot{*checkout, "checkout"};

    std::string cwd = current_dir();
    if (acceptable_root(cwd)) return DataRoot{cwd, "cwd"};

    std::string msg = "Cannot locate quillmesh data directory. ";
    msg += doctor_is_offline()
               ? "Offline mode: bundled/cache data missing. Set QUILLMESH_ROOT or populate XDG "
                 "data."
               : "Set QUILLMESH_ROOT to your quillmesh checkout (download sync is owned by #557).";
    return Result<DataRoot>::failure(msg, 0);
}

Result<std::string> find_repo_root() {
    auto found = find_quillmesh_root_with(FsService{});
    if (!found) return found.error();
    const std::string& root = found->root;
    if (is_directory(sub(root, "distributions"))) return root;
    std::string parent = parent_path(root);
    if (is_directory(sub(parent, "distributions"))) return parent;
    return root;
}

std::string lookup_checkout_root() {
    for (const char* name : {"QUILLMESH_ROOT", "AI_WORKSPACE"}) {
        std::string v = trim(env_or_empty(name));
        if (!v.empty() && (is_directory(sub(v, "skills")) || is_directory(sub(v, "profiles"))))
            return v;
    }
    if (auto checkout = walk_up_from_cwd(is_data_checkout)) return *checkout;
    std::string cwd = current_dir();
    if (!cwd.empty() && (is_directory(sub(cwd, "skills")) || is_directory(sub(cwd, "loops"))))
        return cwd;
    return "";
}

std::string data_root_or_checkout() {
    if (auto found = find_quillmesh_root_with(FsService{})) return found->root;
    return lookup_checkout_root();
}

bool doctor_is_offline() {
    std::string v = to_lower_ascii(trim(env_or_empty("QUILLMESH_OFFLINE")));
    return v == "1" || v == "true" || v == "yes";
}

}  // namespace quillmesh::core::base
