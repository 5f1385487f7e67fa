/*
 * Finds the installed desktop program and replaces this process with it, or explains in a result
 * why nothing was started. Tokens become GuiOptions, and gui_result weighs these against a
 * GuiHost, through which it reaches the environment, the file check and the exec. The result then
 * goes to the caller's render function, whose return value is the exit code. After a successful
 * exec nothing here runs any more, so rendering happens only for refusals, dry runs and failures.
 */
#include "cli/gui/gui.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/base/paths.h"
#include "core/base/version.h"
#include "platform/process/child.h"

namespace quillmesh::cli::gui {

namespace {

// A variable set to nothing counts the same as one that is not set.
bool non_empty(const std::optional<std::string>& v) {
    return v && !v->empty();
}

core::CommandResult result(bool ok, std::string message) {
    core::CommandResult r;
    r.command = "gui";
    r.ok = ok;
    r.message = std::move(message);
    return r;
}

// Only the exact file that was checked may run: a relative path is anchored to the current
// directory so that no search can pick another program of the same name. When the directory
// cannot be named, the path stays relative: the check and the exec both resolve it against
// the same directory, and no search is involved.
std::string absolute(const std::string& path, const GuiHost& host) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd = host.current_dir();
    if (cwd.empty()) return path;
    // Avoids a double slash when the directory is the root: "/" becomes empty, and "bin/app" gives
    // "/bin/app". From "/work" the same path gives "/work/bin/app".
    if (cwd.back() == '/') cwd.pop_back();
    return cwd + "/" + path;
}

}  // namespace

GuiOptions parse_gui_options(const std::vector<std::string>& tokens) {
    GuiOptions o;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        if (t == "--install") {
            o.install = true;
        } else if (t == "--dry-run") {
            o.dry_run = true;
        } else if (t == "--headless") {
            o.headless = true;
        } else if (t == "--prefix") {
            // The next token is taken as the value whatever it looks like, so it is not read as a
            // switch as well. In last position the flag is passed over.
            if (i + 1 < tokens.size()) o.prefix = tokens[++i];
        } else if (t.rfind("--prefix=", 0) == 0) {
            // Cuts at the first equals sign, so "--prefix=a=b" gives "a=b".
            o.prefix = t.substr(t.find('=') + 1);
        }
    }
    return o;
}

GuiHost system_gui_host() {
    GuiHost h;
    h.env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    // The lambda holds its own copy of the env function, because h is a local that is returned.
    // Replacing env in the returned host therefore does not change what home_dir reads; a test has
    // to replace both.
    h.home_dir = [env = h.env]() -> std::string {
        for (const char* name : {"USERPROFILE", "HOME"}) {
            auto v = env(name);
            if (non_empty(v)) return *v;
        }
        // The account database is the last resort, for an environment that names no home
        // directory. The user may have no entry there, hence the null checks.
        const passwd* pw = ::getpwuid(::getuid());
        return (pw && pw->pw_dir) ? pw->pw_dir : "";
    };
    h.current_dir = core::base::current_dir;
    h.is_regular_file = core::base::is_regular_file;
    h.exec = platform::process::replace_process;
    h.version = core::base::resolve_quillmesh_version();
    return h;
}

// Lists paths without checking that they exist. With home /home/u and no overrides the list is
// /home/u/.local/bin/quillmesh-desktop, then
// /home/u/.local/share/quillmesh-desktop/app/quillmesh-desktop. With no variable set and no home
// known it is empty.
std::vector<std::string> desktop_candidates(const GuiHost& host) {
    std::vector<std::string> candidates;
    if (auto bin = host.env("QUILLMESH_DESKTOP_BIN"); non_empty(bin)) candidates.push_back(*bin);
    const std::string home = host.home_dir();
    if (!home.empty()) candidates.push_back(home + "/.local/bin/quillmesh-desktop");
    std::string data_home;
    // XDG_DATA_HOME takes the place of ~/.local/share; the two are not both tried.
    if (auto xdg = host.env("XDG_DATA_HOME"); non_empty(xdg)) {
        data_home = *xdg;
    } else if (!home.empty()) {
        data_home = home + "/.local/share";
    }
    if (!data_home.empty())
        candidates.push_back(data_home + "/quillmesh-desktop/app/quillmesh-desktop");
    return candidates;
}

core::CommandResult gui_result(const GuiOptions& options, const GuiHost& host) {
    const std::string releases = host.release_base + host.version;
    // Both refusals come before the search, so they hold even for a dry run and whether or not the
    // application is installed.
    if (options.install) {
        return result(false,
                      "Ziriziv installation from the CLI is unavailable. Install the Electron "
                      "AppImage/deb, DMG, or Windows installer from " +
                          releases + ".");
    }
    if (options.headless) {
        return result(false,
                      "The Electron Ziriziv does not have a headless GUI mode. Use Ziriziv E2E or "
                      "quillmesh serve for automation.");
    }
    // The first regular file decides. If its exec fails, the failure is reported and later
    // candidates are not tried.
    for (const auto& candidate : desktop_candidates(host)) {
        const std::string path = absolute(candidate, host);
        if (!host.is_regular_file(path)) continue;
        if (options.dry_run) {
            auto r = result(true, "Would launch " + path);
            r.data.set("binary", path);
            return r;
        }
        // The path is also passed as the program's own name, argv[0]. Control comes back only when
        // the exec failed, so what follows has no success case.
        const int err = host.exec(path, {path});
        return result(false, "Could not launch " + path + ": " + std::strerror(err) +
                                 "; code: " + std::to_string(err));
    }
    const std::string missing =
        "No installed Ziriziv found. Install the Electron application from " + releases;
    // A dry run that finds nothing still succeeds, since it only reports what would happen; a real
    // launch in the same state fails.
    if (options.dry_run) {
        auto r = result(true, missing + ".");
        r.data.set("binary", "");
        return r;
    }
    return result(false, missing + " or set QUILLMESH_DESKTOP_BIN.");
}

int run_gui(const GuiOptions& options, const std::function<int(const core::CommandResult&)>& render,
            const GuiHost& host) {
    return render(gui_result(options, host));
}

int run_gui(const GuiOptions& options,
            const std::function<int(const core::CommandResult&)>& render) {
    return run_gui(options, render, system_gui_host());
}

}  // namespace quillmesh::cli::gui
