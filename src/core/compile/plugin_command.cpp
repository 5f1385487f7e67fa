/*
 * Keeps the copies of skill and agent folders inside the plugin bundles equal to their sources in
 * the checkout. run_plugin finds the root and picks the mode; run_plugin_surfaces then walks the
 * table from build_plugin_surfaces, compares each pair with trees_equal, and either reports the
 * difference or has copy_tree replace the copy. Check mode also verifies the digests recorded in
 * each bundle's manifest. The report's message is the joined lines, and plugin_result turns the
 * report into the command's result.
 */
#include "core/compile/plugin_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/strings.h"
#include "core/bundle/bundle.h"
#include "core/compile/provenance.h"
#include "core/compile/rel_files.h"

namespace quillmesh::core::compile {

namespace {

PluginReport report_of(bool ok, std::string message) {
    PluginReport r;
    r.ok = ok;
    r.message = std::move(message);
    return r;
}

// Names of the subdirectories of dir, byte-sorted; hidden ones included.
std::vector<std::string> sorted_subdirs(const std::string& dir) {
    std::vector<std::string> out;
    if (!base::is_directory(dir)) return out;
    // A listing that fails is treated as empty, so the caller sees no subdirectories rather than
    // an error.
    for (auto& name : base::list_directory(dir).value_or(std::vector<std::string>{}))
        if (base::is_directory(base::path_join(dir, name))) out.push_back(std::move(name));
    bundle::sort_bytes(out);
    return out;
}

// Compares the file lists first and reads digests only when they agree. With SKILL.md in src and
// SKILL.md plus old.md in dst, the trees differ before any digest is taken, so leftover files in a
// copy count as drift too.
bool trees_equal(const std::string& src, const std::string& dst) {
    const auto a = list_rel_files(src);
    const auto b = list_rel_files(dst);
    // Both listings are sorted, so equal listings are equal element by element.
    if (a != b) return false;
    for (const auto& rel : a)
        if (bundle::file_digest(base::path_join(dst, rel)) !=
            bundle::file_digest(base::path_join(src, rel)))
            return false;
    return true;
}

std::string display_path(const std::string& path, const std::string& root) {
    return base::relative_to(path, root).value_or(path);
}

}  // namespace

// The core bundle has a fixed list, while the agents and forge bundles take whatever subfolders
// the checkout holds, so a new folder there joins its bundle without a change here. Destinations
// drop the group folder: "skills/core/assistant" lands in "skills/assistant".
SurfaceTable build_plugin_surfaces(const std::string& root) {
    SurfaceTable t;
    t["quillmesh-core"] = {
        {"agents/code-reviewer", "agents/code-reviewer"},
        {"skills/core/assistant", "skills/assistant"},
        {"skills/core/dev-companion", "skills/dev-companion"},
        {"skills/core/output-handshake", "skills/output-handshake"},
        {"skills/core/pr-fallback", "skills/pr-fallback"},
        {"skills/core/workspace-knowledge-sync", "skills/workspace-knowledge-sync"},
        {"skills/core/onboarding", "skills/onboarding"},
    };
    // Indexing creates the entry even when no subfolder is found, so the bundle is still walked
    // and its manifest still checked. The reference stays valid when the next key is added, as
    // std::map does not move its elements.
    auto& agents = t["quillmesh-agents"];
    for (const auto& name : sorted_subdirs(base::path_join(root, "agents")))
        agents.emplace_back("agents/" + name, "agents/" + name);
    auto& forge = t["quillmesh-forge"];
    for (const auto& name :
         sorted_subdirs(base::path_join(base::path_join(root, "skills"), "forge")))
        forge.emplace_back("skills/forge/" + name, "skills/" + name);
    return t;
}

// dst is cleared before the first source file is read, so a failure part-way can leave it empty or
// incomplete. The caller gets the failure and counts it.
Status copy_tree(const std::string& src, const base::Dir& plugins, const std::string& dst) {
    // The copy replaces what stands at dst. A link there that stays inside the plugins tree
    // is followed and what it leads to is emptied; one leading out is refused before
    // anything is removed.
    auto st = plugins.stat(dst);
    // The stat describes the link itself, not what it leads to; otherwise this branch could not be
    // taken. The link stays in place and only the contents of its target are removed.
    if (st && S_ISLNK(st->st_mode)) {
        auto target = plugins.open(dst);
        if (!target) return Status::failure(target.message());
        auto names = target->list();
        if (!names) return Status::failure(names.message());
        for (const auto& name : *names)
            if (auto removed = target->remove_tree(name); !removed)
                return Status::failure("rmtree failed: " + removed.message());
    } else if (st) {
        if (auto removed = plugins.remove_tree(dst); !removed)
            return Status::failure("rmtree failed: " + removed.message());
    } else if (st.error().code != ENOENT) {
        return Status::failure(st.message());
    }
    std::string made;  // the files of one folder come together
    std::optional<base::Dir> folder;
    for (const auto& rel : list_rel_files(src)) {
        const std::string from = base::path_join(src, rel);
        auto content = base::read_text_file(from, bundle::source_read);
        if (!content) return Status::failure("read " + from + ": " + content.message());
        const std::string to = base::path_join(dst, rel);
        // The folder handle is kept while the parent stays the same. For "a/x", "a/y", "b/z" the
        // folder a is opened once, then b. The empty optional forces the first opening, whatever
        // the parent's text is.
        if (std::string parent = base::parent_path(to); !folder || parent != made) {
            auto opened = plugins.make(parent);
            if (!opened) return Status::failure(opened.message());
            folder = std::move(*opened);
            made = std::move(parent);
        }
        // Not flushed: the plugins tree is made again from the checkout at will.
        if (auto written = folder->write_atomic(
                base::base_name(to, "/\\"), *content,
                {.flush = false, .link = base::LinkAtName::replace, .mode = std::nullopt});
            !written)
            return written;
    }
    return ok_status();
}

// What count holds depends on the mode: drifted surfaces and digest lines in check, failed copies
// in sync. A sync that replaces five stale copies without error therefore reports a drift of 0 and
// ok.
PluginReport run_plugin_surfaces(const std::string& root, bool check) {
    const std::string plugins = base::path_join(root, "plugins");
    const SurfaceTable table = build_plugin_surfaces(root);
    // plugin_result looks for the word "checking" in the message to tell the mode, so rewording
    // this line changes the mode it reports.
    std::vector<std::string> lines{"",
                                   check ? "\U0001F50D plugin bundles (checking)..."
                                         : "\U0001F504 plugin bundles (syncing)...",
                                   ""};
    int32_t count = 0;
    // The plugins tree is opened once, at the first copy; every write goes through it.
    std::optional<Result<base::Dir>> handle;
    auto copy = [&](const std::string& src, const std::string& dst) -> Status {
        // The optional also keeps a failed opening, so later copies fail with the same message
        // instead of trying again. In check mode copy is not called, and the plugins tree is not
        // opened for writing.
        if (!handle) handle = base::Dir::open_root(plugins);
        if (!*handle) return Status::failure(handle->message());
        return copy_tree(src, **handle, dst);
    };
    for (const auto& [bundle, pairs] : table) {
        const std::string bundle_dir = base::path_join(plugins, bundle);
        // A missing bundle folder is only warned about: count stays as it is, and neither its
        // surfaces nor its manifest are looked at.
        if (!base::is_directory(bundle_dir)) {
            lines.push_back("  \u26a0  Plugin dir missing: " + bundle);
            continue;
        }
        lines.push_back("\u2500\u2500 " + bundle + " \u2500\u2500");
        for (const auto& [src_rel, dst_rel] : pairs) {
            const std::string src = base::path_join(root, src_rel);
            const std::string dst = base::path_join(bundle_dir, dst_rel);
            if (!base::path_exists(src)) continue;
            // The existence test is needed besides trees_equal: an absent dst lists as empty and
            // would equal a source folder without files.
            if (base::path_exists(dst) && trees_equal(src, dst)) continue;
            const std::string shown =
                display_path(src, root) + " \u2192 " + display_path(dst, root);
            // The copy gets its destination relative to the plugins folder, because copy_tree
            // works through a handle opened there. The full dst serves the comparison and the
            // messages.
            if (check) {
                lines.push_back("  \u2717  DRIFT: " + shown);
                ++count;
            } else if (auto copied = copy(src, base::path_join(bundle, dst_rel)); copied) {
                lines.push_back("  \u2713  synced: " + shown);
            } else {
                lines.push_back("  \u2717  Failed to sync " + src + " \u2192 " + dst + ": " +
                                copied.message());
                // A failed copy does not end the run; the remaining surfaces are still tried.
                ++count;
            }
        }
        if (check) {
            const std::string manifest = base::path_join(bundle_dir, provenance_file_name);
            if (base::is_regular_file(manifest)) {
                // Recorded paths are resolved against the plugins folder, not against the bundle
                // folder that holds the manifest.
                for (const auto& line : verify_generated_digests(plugins, manifest)) {
                    lines.push_back("  \u2717  " + line);
                    ++count;
                }
            }
        }
        lines.push_back("");
    }
    if (count > 0) {
        lines.push_back("  \u2717  Plugin surfaces are out of sync");
        if (check) lines.push_back("     Run: quillmesh plugin sync");
    } else {
        lines.push_back("  \u2713  All plugin surfaces are in sync!");
    }
    PluginReport r = report_of(count == 0, base::join_strings(lines, "\n"));
    r.drift = count;
    return r;
}

// The root is settled before the subcommand is looked at, so without a checkout even an unknown
// subcommand gets the "Cannot locate" message.
PluginReport run_plugin(const PluginOptions& options) {
    const std::string& sub = options.subcommand;
    std::string root = options.root.empty() ? base::lookup_checkout_root() : options.root;
    if (root.empty()) return report_of(false, "Cannot locate quillmesh directory");
    if (sub == "sync") return run_plugin_surfaces(root, false);
    if (sub == "check") return run_plugin_surfaces(root, true);
    return report_of(false, "Unknown subcommand: " + sub + "\n  Valid subcommands: sync, check");
}

CommandResult plugin_result(const PluginReport& report) {
    CommandResult c;
    c.command = "plugin";
    c.ok = report.ok;
    c.message = report.message;
    c.data.set("drift", std::to_string(report.drift));
    c.data.set("mode", report.message.find("checking") != std::string::npos ? "check" : "sync");
    return c;
}

}  // namespace quillmesh::core::compile
