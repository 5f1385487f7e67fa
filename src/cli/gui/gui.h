// The desktop launcher: finds the installed desktop application and replaces this process
// with it, or reports how to get it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/command_result.h"

namespace quillmesh::cli::gui {

struct GuiOptions {
    bool install = false;
    bool headless = false;
    std::string prefix;  // accepted for old scripts; changes nothing
    bool dry_run = false;
};

// Reads the gui tokens; "--run", "--yes", "--force" and anything else are passed over.
GuiOptions parse_gui_options(const std::vector<std::string>& tokens);

// What the launcher sees of the machine; tests replace parts of it.
struct GuiHost {
    std::function<std::optional<std::string>(const std::string&)> env;
    std::function<std::string()> home_dir;  // empty when unknown
    std::function<std::string()> current_dir;
    std::function<bool(const std::string&)> is_regular_file;
    // Replaces the process with `path`; returns only on failure, with the error number.
    std::function<int(const std::string& path, const std::vector<std::string>& argv)> exec;
    std::string version;
    // Release pages of the desktop application; the version is appended.
    std::string release_base = "https://github.com/quillmesh/quillmesh-desktop/releases/tag/v";
};

GuiHost system_gui_host();

// The places looked at, in order: QUILLMESH_DESKTOP_BIN, then ~/.local/bin, then the data home.
std::vector<std::string> desktop_candidates(const GuiHost& host);

// Decides the outcome; when a program is found and this is no dry run, it is executed and
// the result is returned only if that fails.
core::CommandResult gui_result(const GuiOptions& options, const GuiHost& host);

// Renders whatever gui_result returns and gives the exit code of the rendering.
int run_gui(const GuiOptions& options, const std::function<int(const core::CommandResult&)>& render,
            const GuiHost& host);
int run_gui(const GuiOptions& options,
            const std::function<int(const core::CommandResult&)>& render);

}  // namespace quillmesh::cli::gui
