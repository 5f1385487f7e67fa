/*
 * Wraps a few POSIX file calls so that failures carry the errno text, and recovers files that an
 * interrupted removal left behind. A removal gets a free name beside the original from
 * removal_quarantine_name, and that name carries the process id. settle_abandoned_quarantines
 * later parses the id back out of a directory listing, skips files whose maker is not gone, and
 * returns one SetAsideFile for each file it dealt with. Its line() then renders the outcome for
 * the report.
 */
#include "core/install/files.h"

#include "core/base/file_read.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/install/receipt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quillmesh::core::install {

Status remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Status::failure(std::strerror(errno));
    return ok_status();
}

Status rename_path(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return Status::failure(std::strerror(errno));
    return ok_status();
}

bool resolves_inside(const std::string& path, const std::string& real_dir) {
    // An empty directory would make the prefix below a bare "/", which every absolute path
    // matches.
    if (real_dir.empty()) return false;
    std::string real = base::real_path(path);
    // The added slash keeps siblings out: with "/a/b", neither "/a/bc/x" nor "/a/b" itself counts
    // as inside.
    return !real.empty() && real.rfind(real_dir + "/", 0) == 0;
}

namespace {

constexpr std::string_view kQuarantineMark = ".quillmesh-removal-";

}  // namespace

std::string removal_quarantine_name(const std::string& path) {
    const std::string mark = std::string(kQuarantineMark) + std::to_string(::getpid());
    std::string candidate = base::temp_path_within_limit(path, mark);
    for (int n = 1; base::path_lexists(candidate); ++n)
        candidate = base::temp_path_within_limit(path, mark + "-" + std::to_string(n));
    return candidate;
}

std::string SetAsideFile::line() const {
    switch (fate) {
        case Fate::put_back:
            return "  -  Put back the file an interrupted removal set aside: " + set_aside +
                   " -> " + path;
        case Fate::removed:
            return "  -  Removed the installed copy an interrupted removal set aside: " + set_aside;
        case Fate::left:
            break;
    }
    return "  ⚠  Left the file an interrupted removal set aside: " + set_aside + " (" + why + ")";
}

std::vector<SetAsideFile> settle_abandoned_quarantines(const std::string& path,
                                                       const std::set<std::string>& digests,
                                                       platform::fs::Disk& disk) {
    const std::string dir = base::parent_path(path);
    const std::string leaf = base::base_name(path);
    auto recorded = [&](const std::string& digest) {
        return is_artifact_digest(digest) && digests.count(digest) > 0;
    };
    std::vector<SetAsideFile> settled;
    auto names = base::list_directory(dir.empty() ? "." : dir).value_or(std::vector<std::string>{});
    // With several quarantines for one path, the first in name order takes the free path and the
    // later ones meet EEXIST, so sorting fixes which one returns.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const size_t at = name.rfind(kQuarantineMark);
        if (at == std::string::npos) continue;
        const std::string_view suffix = std::string_view(name).substr(at);
        // Tries the plain "<pid>" ending first, then "<pid>-<n>"; 0 means that neither form
        // matched.
        long pid = base::leftover_pid(suffix, kQuarantineMark, '\0');
        if (pid == 0) pid = base::leftover_pid(suffix, kQuarantineMark, '-');
        // Rebuilding the name from this leaf rejects quarantines of other files in the directory,
        // and still matches when the length limit shortened the name.
        if (pid == 0 || base::temp_name_within_limit(leaf, suffix) != name) continue;
        const std::string quarantine = base::path_join(dir, name);
        struct stat st {};
        if (::lstat(quarantine.c_str(), &st) != 0 || !base::maker_gone(pid, st.st_ctime)) continue;
        SetAsideFile f{path, quarantine, SetAsideFile::Fate::put_back, ""};
        // Never over anything: a file made at the path meanwhile is the user's too.
        if (disk.rename_noreplace_path(quarantine, path) == 0) {
            settled.push_back(std::move(f));
            continue;
        }
        f.fate = SetAsideFile::Fate::left;
        // Still the errno of the failed rename, so no call that can change it may come between.
        if (errno != EEXIST) {
            f.why = "cannot put it back: " + std::string(std::strerror(errno));
        } else if (!S_ISREG(st.st_mode) || !recorded(receipt_artifact_digest(quarantine))) {
            f.why = path + " is taken and this differs from what was installed";
        } else if (disk.remove_path(quarantine) != 0) {
            f.why = "cannot remove it: " + std::string(std::strerror(errno));
        } else {
            f.fate = SetAsideFile::Fate::removed;
        }
        settled.push_back(std::move(f));
    }
    return settled;
}

}  // namespace quillmesh::core::install
