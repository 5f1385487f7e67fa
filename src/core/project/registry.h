// The registry's paths, links and text files, shared by the verbs of the project family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/dir.h"
#include "core/base/fs_service.h"
#include "core/project/project.h"
#include "platform/result.h"

namespace quillmesh::core::project {

// <root>/repos/<code_host> and <root>/projects.
std::string repos_dir(const std::string& root);
std::string projects_dir(const std::string& root);
// A relative path is taken from the current directory.
std::string absolute_path(const std::string& path);

// A failed verb: its message alone, with no data.
ProjectReport failed_report(std::string message);
// A verb's lines joined, and its data "subcommand", "workspace" and, when given, "name".
ProjectReport verb_report(const std::vector<std::string>& lines, const std::string& verb,
                          const std::string& root, const std::string& name = "");

// Neither file is expected to come near this; a larger one is left alone.
inline constexpr std::uint64_t registry_file_cap = 4u << 20;

// The new .gitignore text with "repos/" and "projects/" present, or none when the file
// exists and already holds both lines.
std::optional<std::string> gitignore_with_registry_lines(const std::optional<std::string>& old);

// The code of a failure that met a link leading out of the workspace, which nothing may write
// through.
inline constexpr int kLinkRefused = 2;

// The workspace's handle, opened once at a verb's start from the path the user chose; `fs`
// gives the disk of its writes.
[[nodiscard]] Result<base::Dir> open_workspace(const std::string& root, const base::FsService& fs);

// upsert_project below the workspace's handle.
[[nodiscard]] Status upsert_project(const base::Dir& ws, const std::string& name,
                                    const std::string& path, const std::string& source);

// Brings .gitignore below the workspace up to date; the error says why it was left alone.
[[nodiscard]] Status update_gitignore(const base::Dir& ws);

// A control byte would end up raw in projects.yaml, where a line feed starts a new entry.
bool has_control_byte(std::string_view s);

// The refusal of a path that projects.yaml cannot hold as one value (a control byte in any
// of its components), shown escaped; nothing when it can.
std::optional<std::string> unrecordable_path(const std::string& path);

// Runs upsert_project and adds the report's line about it to `lines`; the error when the
// registry was not written, which fails the command.
[[nodiscard]] Status record_project(const base::Dir& ws, const std::string& name,
                                    const std::string& path, const std::string& source,
                                    std::vector<std::string>& lines);

// Points the link `name` in the open projects/ folder at `target`. An old link is replaced
// whatever it pointed to, its target text (empty when unreadable) going to *replaced;
// anything else standing there is never touched, and the error names the link and says why.
[[nodiscard]] Status place_link(const base::Dir& projects, const std::string& name,
                                const std::string& target,
                                std::optional<std::string>* replaced = nullptr);

// Takes back the link to `placed` that this command made when the registry could not record
// it: removed, or pointed again at the target it replaced; a line says which, or why not.
void take_back_link(const base::Dir& projects, const std::string& name, const std::string& placed,
                    const std::optional<std::string>& replaced, std::vector<std::string>& lines);

// The names projects.yaml records; none for a missing file.
[[nodiscard]] Result<std::vector<std::string>> registered_names(const base::Dir& ws);

// What the family's writing verbs (add, remove, clone) and list do first: the temporary files
// of dead writers in the workspace root and projects/ are swept, and a link in projects/ with
// no registry line (an add or clone killed between its two steps) gets its line. Lines say
// what was recorded, or why not; nothing here fails the verb.
void settle_registry(const base::Dir& ws, std::vector<std::string>& lines);

// The target text stored in a link; "" when it cannot be read.
std::string link_target(const std::string& link);

}  // namespace quillmesh::core::project
