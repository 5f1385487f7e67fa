#include "core/install/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/base/constants.h"
#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/remove_tree.h"
#include "core/base/strings.h"
#include "core/install/archive_limits.h"
#include "platform/fs/disk.h"
#include "platform/http/http_client.h"

namespace quillmesh::core::install {
namespace {

namespace stdfs = std::filesystem;
using RS = Result<std::string>;

std::string wrapped(const std::string& text) {
    return "download failed (cache not activated): " + text;
}

std::string pid_text() {
    return std::to_string(::getpid());
}

// A fresh directory only this user can enter, so nobody can plant files in the unpacked tree.
RS make_private_staging() {
    std::string root = base::system_temp_dir();
    if (auto made = base::FsService{}.ensure_user_dir(root); !made)
        return RS::failure(made.message());
    std::string pattern = base::path_join(root, "quillmesh-data-" + pid_text() + "-XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return RS::failure(pattern + ": " + std::strerror(errno));
    return std::string(buf.data());
}

// Tag texts end up in a URL path and a file; anything beyond a version's alphabet is refused.
bool is_safe_tag(const std::string& tag) {
    if (tag.empty()) return false;
    for (unsigned char c : tag)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '+') return false;
    return true;
}

// What tar unpacked: the first entry that is not a plain directory or a single-linked regular
// file, or that resolves outside the tree ("" when every entry is sound), and the bytes of
// the regular files, whatever the archive's headers said they would be.
struct UnpackedTree {
    std::string unsafe;
    std::uint64_t bytes = 0;
};

UnpackedTree scan_unpacked(const std::string& root) {
    UnpackedTree out;
    std::string real_root = base::real_path(root);
    out.unsafe = root;
    if (real_root.empty()) return out;
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) return out;
        const std::string path = it->path().string();
        const std::string rel = path.substr(root.size() + 1);
        out.unsafe = rel;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return out;
        if (S_ISLNK(st.st_mode)) return out;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return out;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) return out;
        std::string real = base::real_path(path);
        if (real.rfind(real_root + "/", 0) != 0) return out;
        if (S_ISREG(st.st_mode)) out.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    out.unsafe.clear();
    return out;
}

// The first directory among the entries, in the order the system lists them.
std::string first_directory(const std::string& dir) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec), end;
    if (ec) return "";
    for (; it != end; it.increment(ec)) {
        if (ec) return "";
        std::error_code kind;
        if (it->symlink_status(kind).type() == stdfs::file_type::directory)
            return it->path().string();
    }
    return "";
}

std::string errno_text() {
    return std::strerror(errno);
}

// Removes a scratch, staging or aside tree of ours: "" when it went, else what stays and why.
// Its name carries our process id, so the next update sweeps what stays.
std::string scrap(const std::string& path) {
    auto removed = base::remove_user_tree(path);
    if (removed) return "";
    return "could not remove " + path + ": " + removed.message() + " (the next update removes it)";
}

// A failure's message, with what its cleanup left.
std::string with_leftover(const std::string& message, const std::string& left) {
    return left.empty() ? message : message + "; " + left;
}

}  // namespace

std::string release_base_url() {
    std::string over = base::trim(base::env_or_empty("QUILLMESH_RELEASE_BASE_URL"));
    while (!over.empty() && over.back() == '/') over.pop_back();
    if (!over.empty()) return over;
    return "https://github.com/" + std::string(base::github_repo);
}

std::string release_tag(const std::string& version) {
    std::string v = base::trim(version);
    if (v.empty()) return "v" + std::string(base::embedded_version);
    if (v[0] == 'v') return v;
    return "v" + v;
}

std::string release_archive_url(const std::string& base, const std::string& tag) {
    return base + "/archive/refs/tags/" + tag + ".tar.gz";
}

bool is_valid_data_root(const std::string& path) {
    if (path.empty() || !base::is_directory(path)) return false;
    if (!base::is_directory(base::path_join(path, "profiles"))) return false;
    return base::is_directory(base::path_join(path, "skills")) ||
           base::is_directory(base::path_join(path, "loops"));
}

std::string strip_v_prefix(const std::string& text) {
    std::string t = base::trim(text);
    if (!t.empty() && t[0] == 'v') t.erase(0, 1);
    return t;
}

Result<std::string> DataSync::download_data(const std::string& version,
                                            std::vector<std::string>* notes) const {
    const std::string tag = release_tag(version);
    const std::string url =
        release_archive_url(release_base.empty() ? release_base_url() : release_base, tag);

    auto staging = make_private_staging();
    if (!staging) return RS::failure("staging mkdir failed: " + staging.message());
    const std::string dir = *staging;
    auto fail = [&](const std::string& message) {
        return RS::failure(with_leftover(message, scrap(dir)));
    };

    if (offline) return fail(wrapped("network offline: QUILLMESH_OFFLINE prevents download"));
    if (!is_safe_tag(tag)) return fail(wrapped("invalid release tag: " + tag));

    for (auto& left : recover_interrupted())
        if (notes) notes->push_back(std::move(left));
    const std::string archive = base::path_join(dir, "source.tar.gz");
    platform::http::GetRequest request;
    request.url = url;
    request.user_agent = user_agent;
    request.timeout = timeout;
    request.total_timeout = total_timeout;
    request.follow_redirects = follow_redirects;
    request.max_body_bytes = max_archive_bytes;
    request.body_path = archive;  // streamed: the archive never sits in memory whole
    auto response = platform::http::http_get(request);
    if (!response) return fail(wrapped("http get failed: " + response.message()));
    if (response->status < 200 || response->status > 299)
        return fail(
            wrapped("download failed: HTTP " + std::to_string(response->status) + " for " + url));

    // Checked whole before tar starts, so a refused archive unpacks nothing.
    if (auto tally = check_tar_gz_limits(archive, max_unpacked_bytes, max_members); !tally)
        return fail(tally.error().code == kArchiveRefused
                        ? tally.message() + " (cache not activated)"
                        : "tar extract failed: " + tally.message());

    const std::string extract = base::path_join(dir, "extract");
    if (auto made = base::FsService{}.ensure_user_dir(extract); !made)
        return fail("extract mkdir failed: " + made.message());
    // Owners and modes of the archive are not ours to restore. Tar reads the checked stream
    // from us rather than decompressing the file itself, since gzip -d decodes more than the
    // check reads; and as tar is the one that writes, it runs under a file-size limit, and
    // what it wrote is counted before anything is activated.
    const std::string too_big = "release archive unpacks to more than " +
                                std::to_string(max_unpacked_bytes) + " bytes (cache not activated)";
    base::RunOptions run;
    run.argv = {
        "sh",
        "-c",
        "ulimit -f " + std::to_string((max_unpacked_bytes + 511) / 512) + " && exec tar \"$@\"",
        "sh",
        "--no-same-owner",
        "--no-same-permissions",
        "-xf",
        "-",
        "-C",
        extract};
    Result<ArchiveTally> fed = ArchiveTally{};
    run.feed_stdin = [&](const std::function<bool(std::string_view)>& write) {
        fed = check_tar_gz_limits(archive, max_unpacked_bytes, max_members, write);
    };
    auto tar = base::ProcessService{}.run(run);
    if (!tar) return fail(tar.message());
    if (tar->exit_code == 128 + SIGXFSZ) return fail(too_big);
    if (tar->exit_code != 0) return fail("tar extract failed: " + tar->stderr_text);
    if (!fed)
        return fail(fed.error().code == kArchiveRefused ? fed.message() + " (cache not activated)"
                                                        : "tar extract failed: " + fed.message());

    const UnpackedTree unpacked = scan_unpacked(extract);
    if (!unpacked.unsafe.empty())
        return fail("release tarball holds a link, device or path outside its tree: " +
                    unpacked.unsafe + " (cache not activated)");
    if (unpacked.bytes > max_unpacked_bytes) return fail(too_big);

    const std::string tree = first_directory(extract);
    if (tree.empty()) return fail("no top-level directory in release tarball");
    if (!is_valid_data_root(tree))
        return fail("release tarball does not contain capability data (cache not activated)");

    auto promoted = promote_staging(tree, strip_v_prefix(tag), notes);
    if (auto left = scrap(dir); !left.empty()) {
        if (!promoted) return RS::failure(with_leftover(promoted.message(), left));
        if (notes) notes->push_back(left);
    }
    return promoted;
}

std::vector<std::string> DataSync::recover_interrupted() const {
    std::vector<std::string> left;
    const std::string tmp = base::system_temp_dir();
    // The paths swept are not reported; one that stays is tried again by the next update.
    (void)base::sweep_leftovers(
        tmp,
        [](const std::string& name) { return base::leftover_pid(name, "quillmesh-data-", '-'); },
        base::LeftoverKind::any);

    const std::string dest = fs.quillmesh_data_dir();
    if (dest.empty()) return left;
    const std::string parent = base::parent_path(dest);
    const std::string leaf = dest.substr(parent.size() + 1);
    for (const auto& name : base::list_directory(parent).value_or(std::vector<std::string>{})) {
        const std::string path = base::path_join(parent, name);
        if (base::process_gone(base::leftover_pid(name, leaf + ".staging.", '\0'))) {
            if (auto stays = scrap(path); !stays.empty()) left.push_back(stays);
        } else if (base::process_gone(base::leftover_pid(name, leaf + ".previous.", '\0'))) {
            // Killed between setting the old cache aside and moving the new one in.
            platform::fs::Disk& disk = fs.disk ? *fs.disk : platform::fs::real_disk();
            if (!base::path_lexists(dest)) {
                if (disk.rename_path(path, dest) != 0)
                    left.push_back("could not put the previous cache " + path + " back at " + dest +
                                   ": " + errno_text());
            } else if (auto stays = scrap(path); !stays.empty()) {
                left.push_back(stays);
            }
        }
    }
    return left;
}

Result<std::string> DataSync::promote_staging(const std::string& staging_root,
                                              const std::string& version,
                                              std::vector<std::string>* notes) const {
    if (!is_valid_data_root(staging_root))
        return RS::failure("staging tree is not a valid data root (cache not activated)");
    platform::fs::Disk& disk = fs.disk ? *fs.disk : platform::fs::real_disk();

    const std::string dest = fs.quillmesh_data_dir();
    if (dest.empty())
        return RS::failure("cannot determine the home directory (cache not activated)");
    const std::string stage = dest + ".staging." + pid_text();
    // A leftover of an earlier run with the same process id would mix into the copy.
    if (auto stays = scrap(stage); !stays.empty())
        return RS::failure("staging dest cleanup failed (cache not activated): " + stays);
    if (auto made = fs.ensure_user_dir(stage); !made)
        return RS::failure("staging dest mkdir failed: " + made.message());
    auto fail = [&](const std::string& message) {
        return RS::failure(with_leftover(message, scrap(stage)));
    };

    for (auto name : base::data_subdirs) {
        const std::string from = base::path_join(staging_root, std::string(name));
        if (!base::is_directory(from)) continue;
        std::error_code ec;
        stdfs::copy(from, base::path_join(stage, std::string(name)),
                    stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing |
                        stdfs::copy_options::skip_symlinks,
                    ec);
        if (ec)
            return fail("copy " + std::string(name) +
                        " failed (cache not activated): " + ec.message());
    }
    if (!is_valid_data_root(stage))
        return fail("copied tree failed validation (cache not activated)");

    {
        const std::string marker = base::path_join(stage, std::string(base::version_marker));
        const int fd =
            platform::fs::open_regular_for_writing(marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = fd < 0 ? errno : platform::fs::write_all(fd, strip_v_prefix(version) + "\n");
        if (fd >= 0 && ::close(fd) != 0 && !err) err = errno;
        errno = err;
        if (err)
            return fail("write .version failed (cache not activated): " + marker + ": " +
                        errno_text());
    }

    // The old cache is set aside, not deleted, until the new one is in place.
    std::string aside;
    if (base::path_lexists(dest)) {
        aside = dest + ".previous." + pid_text();
        if (auto stays = scrap(aside); !stays.empty())
            return fail("replace dest failed (cache not activated): " + stays);
        if (disk.rename_path(dest, aside) != 0)
            return fail("replace dest failed (cache not activated): " + dest + ": " + errno_text());
    }
    if (disk.rename_path(stage, dest) != 0) {
        std::string reason = errno_text();
        std::string note;
        if (!aside.empty())
            note = disk.rename_path(aside, dest) == 0 ? " (previous cache restored)"
                                                      : " (previous cache kept at " + aside + ")";
        return fail("activate dest failed: " + dest + ": " + reason + note);
    }
    if (!aside.empty())
        if (auto stays = scrap(aside); !stays.empty() && notes) notes->push_back(stays);
    return dest;
}

}  // namespace quillmesh::core::install
