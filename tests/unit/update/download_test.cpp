/*
 * Tests how a release archive is fetched, checked, unpacked and made the active data cache,
 * together with the version and URL rules used on the way. Sandbox points the data and temporary
 * directories into a private folder, and LocalServer plays the release host on the local machine.
 * The stages run in order: request, check of the compressed stream, tar into a staging directory,
 * then promotion by renames. Most tests break one stage and expect an exact message, an old cache
 * still at version 1.0.0 and no staging left behind. Archives that ordinary tools would not write
 * are put together byte by byte with the tar, pax, gzip and compress helpers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>

#include "core/base/roots.h"
#include "core/install/archive_limits.h"
#include "core/install/download.h"
#include "local_server.h"
#include "platform/fs/disk.h"
#include "platform/http/http_client.h"
#include "process_guards.h"
#include "test_support.h"
#include "unremovable.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::LocalServer;
using quillmesh::testing::make_tarball;
using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::Reply;
using quillmesh::testing::TempDir;

namespace {

// The path requested for version 1.44.0, with the "v" added by the code under test. If
// release_archive_url changes its pattern, this has to follow, or the server has no reply for the
// request.
const std::string kArchive = "/archive/refs/tags/v1.44.0.tar.gz";

// Failures before an archive is in hand, such as an HTTP error, offline mode or a bad tag, carry
// this text in front. Refused archives have "(cache not activated)" at the end instead.
std::string wrapped(const std::string& text) {
    return "download failed (cache not activated): " + text;
}

// A private data directory and temporary directory, so the cache and the staging areas of
// a test are its own.
struct Sandbox {
    // Has to stay the first member. The paths below are built from it, and members are destroyed
    // in reverse order, so the directory goes last.
    TempDir t;
    EnvGuard env;
    std::string data_home = t("xdg-data");
    std::string tmp = t("tmp");
    // Where the code under test puts the cache for this XDG_DATA_HOME. The sibling names ending in
    // .staging and .previous plus the process id are built from it.
    std::string cache = data_home + "/quillmesh/data";

    // Only the temporary directory is created. The data home is left missing, so a first
    // activation has to create its own parents. Clearing the other variables keeps settings from
    // the shell that runs the tests out of the results.
    Sandbox() {
        quillmesh::testing::make_dirs(tmp);
        env.set("XDG_DATA_HOME", data_home);
        env.set("TMPDIR", tmp);
        env.unset("QUILLMESH_ROOT");
        env.unset("AI_WORKSPACE");
        env.unset("QUILLMESH_RELEASE_BASE_URL");
    }

    // A release tree as the hosting service packs it: one top directory.
    std::string release(const std::vector<std::string>& files) const {
        // The counter is shared by all sandboxes in the process, so two release trees never get
        // the same directory name.
        static int n = 0;
        std::string dir = t("release-" + std::to_string(++n));
        // t.write takes a path relative to the temporary directory, so the absolute prefix is cut
        // off: with a root of /tmp/x, "/tmp/x/release-1" becomes "release-1". Each file holds its
        // own name as content.
        for (const auto& f : files) t.write(dir.substr(t.path().size() + 1) + "/" + f, f + "\n");
        return dir;
    }

    // None of these file names occurs in the releases used here. If a new release were copied over
    // the old cache and not swapped in, they would still be there and give it away.
    void old_cache() const {
        t.write("xdg-data/quillmesh/data/profiles/cursor/rules/old.mdc", "old\n");
        t.write("xdg-data/quillmesh/data/skills/old/SKILL.md", "old\n");
        t.write("xdg-data/quillmesh/data/.version", "1.0.0\n");
    }

    // Looks at both places where work in progress may lie: the temporary directory, where a single
    // entry is enough, and the staging directory next to the cache. Tests must therefore keep
    // their own files out of tmp.
    bool staging_left() const {
        for (const auto& e : std::filesystem::directory_iterator(tmp)) {
            (void)e;
            return true;
        }
        return path_exists(cache + ".staging." + std::to_string(::getpid()));
    }
};

// The profiles, skills and loops folders are what the cache takes over. The plugin and the README
// are there to show that other top-level entries are dropped.
const std::vector<std::string> kGoodRelease = {
    "quillmesh-1.44.0/profiles/cursor/rules/new.mdc", "quillmesh-1.44.0/skills/a/SKILL.md",
    "quillmesh-1.44.0/loops/l/loop.yaml", "quillmesh-1.44.0/plugins/p/plugin.json",
    "quillmesh-1.44.0/README.md"};

// Setting the base address here keeps requests on the local server. The timeout turns a stuck
// transfer into a failed test.
qi::DataSync sync_for(const LocalServer& server) {
    qi::DataSync s;
    s.release_base = server.base();
    s.timeout = std::chrono::seconds(10);
    return s;
}

}  // namespace

// Surrounding blanks are trimmed and at most one small "v" counts as the prefix. A capital V is
// part of the version, so "V2.0" becomes "vV2.0", and "vv1" loses only its first letter. A blank
// version falls back to the built-in one.
TEST(DataVersions, TagsAndPrefixes) {
    EXPECT_EQ(qi::release_tag("1.43.0"), "v1.43.0");
    EXPECT_EQ(qi::release_tag("  v1.43.0 \n"), "v1.43.0");
    EXPECT_EQ(qi::release_tag(""), "v1.43.0");
    EXPECT_EQ(qi::release_tag(" \t"), "v1.43.0");
    EXPECT_EQ(qi::release_tag("V2.0"), "vV2.0");
    EXPECT_EQ(qi::strip_v_prefix("V2.0"), "V2.0");
    EXPECT_EQ(qi::strip_v_prefix("vv1"), "v1");
    EXPECT_EQ(qi::strip_v_prefix(" v1.2.3\n"), "1.2.3");
    EXPECT_EQ(qi::strip_v_prefix(""), "");
    EXPECT_EQ(qi::release_archive_url("https://h/o/r", "v1"),
              "https://h/o/r/archive/refs/tags/v1.tar.gz");
}

// A data root needs a profiles directory and, beside it, skills or loops. Profiles alone fail, and
// adding loops makes the same tree valid.
TEST(DataVersions, ValidDataRoot) {
    TempDir t;
    EXPECT_FALSE(qi::is_valid_data_root(""));
    EXPECT_FALSE(qi::is_valid_data_root("embedded"));
    t.write("a/profiles/x", "");
    EXPECT_FALSE(qi::is_valid_data_root(t("a")));
    t.write("a/loops/x", "");
    EXPECT_TRUE(qi::is_valid_data_root(t("a")));
    t.write("b/skills/x", "");
    // Skills are present here, so the refusal can come only from profiles being a plain file.
    t.write("b/profiles", "a file, not a directory");
    EXPECT_FALSE(qi::is_valid_data_root(t("b")));
}

// Plain HTTP is for the local machine only, which takes in the whole 127.x.x.x range, localhost
// and ::1. The host has to be compared as a whole: "127.0.0.1.evil.example" starts like a loopback
// address but is an ordinary domain name. The scheme may be in capitals.
TEST(HttpClient, OnlyHttpsOrLoopbackHttp) {
    namespace h = quillmesh::platform::http;
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://github.com/a/b", true},
        {"HTTPS://example.org/x", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.4.5.6/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:99/x", true},
        {"http://example.com/x", false},
        {"http://127.0.0.1.evil.example/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(h::url_is_allowed(c.url), c.allowed) << c.url;
}

// Whether a redirect is allowed depends on both ends. A loopback address is a fine target when
// coming from loopback, but the same target is refused when the request started over https.
TEST(HttpClient, RedirectsNeverDowngradeToPlainHttp) {
    namespace h = quillmesh::platform::http;
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    } cases[] = {
        {"https://a.example/x", "https://b.example/y", true},
        {"http://127.0.0.1:80/x", "http://127.0.0.1:81/y", true},
        {"http://127.0.0.1/x", "https://b.example/y", true},
        {"https://a.example/x", "http://127.0.0.1:8080/y", false},
        {"https://a.example/x", "http://localhost/y", false},
        {"https://a.example/x", "http://b.example/y", false},
        {"http://127.0.0.1/x", "ftp://127.0.0.1/y", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h::redirect_is_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

TEST(HttpClient, RedirectsAreFollowedOnlyToAllowedPlaces) {
    namespace h = quillmesh::platform::http;
    // The server answers /loop with a redirect to itself, so only the redirect limit can end that
    // request. The /out target breaks the URL rule and is refused without being contacted.
    LocalServer server({{"/a", Reply{302, "", "/b"}},
                        {"/b", Reply{200, "payload", ""}},
                        {"/out", Reply{302, "", "http://example.com/x"}},
                        {"/loop", Reply{302, "", "/loop"}}});
    h::GetRequest req;
    req.url = server.base() + "/a";
    req.user_agent = "quillmesh";
    auto r = h::http_get(req);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "payload");
    EXPECT_EQ(server.last_user_agent(), "quillmesh");

    req.url = server.base() + "/out";
    auto out = h::http_get(req);
    ASSERT_FALSE(out);
    EXPECT_NE(out.message().find("refused URL"), std::string::npos) << out.message();

    req.url = server.base() + "/loop";
    // The request object is reused, so this limit also holds for the last request below. That one
    // asks for /b directly and needs no redirect.
    req.max_redirects = 3;
    EXPECT_FALSE(h::http_get(req));

    req.url = server.base() + "/b";
    // "payload" is 7 bytes long, over the limit of 3. The request must fail and not hand back a
    // shortened body.
    req.max_body_bytes = 3;
    auto big = h::http_get(req);
    ASSERT_FALSE(big);
    EXPECT_NE(big.message().find("larger than 3 bytes"), std::string::npos) << big.message();
}

// The full successful path, from a version with blanks and a "v" around it to a cache that root
// discovery then finds.
TEST(DataDownload, ActivatesReleaseThatDiscoveryThenPrefers) {
    Sandbox s;
    s.old_cache();
    LocalServer server({{kArchive, Reply{200, make_tarball(s.release(kGoodRelease)), ""}}});

    auto got = sync_for(server).download_data(" v1.44.0 ");
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(*got, s.cache);
    EXPECT_EQ(server.requests(), std::vector<std::string>{kArchive});
    // The stored version is trimmed and has no prefix, while the request above was made for
    // v1.44.0.
    EXPECT_EQ(read_file(s.cache + "/.version"), "1.44.0\n");
    EXPECT_TRUE(path_exists(s.cache + "/profiles/cursor/rules/new.mdc"));
    EXPECT_TRUE(path_exists(s.cache + "/loops/l/loop.yaml"));
    // The old cache is gone whole; top-level extras of the release never reach the cache.
    EXPECT_FALSE(path_exists(s.cache + "/profiles/cursor/rules/old.mdc"));
    EXPECT_FALSE(path_exists(s.cache + "/plugins"));
    EXPECT_FALSE(path_exists(s.cache + "/README.md"));
    EXPECT_FALSE(path_exists(s.cache + "/mcp"));
    // During the swap the old cache waits under this name. It has to be gone once the new one is
    // active.
    EXPECT_FALSE(path_exists(s.cache + ".previous." + std::to_string(::getpid())));
    EXPECT_FALSE(s.staging_left());

    // Discovery runs on the same environment as the download, so this ties the two together: the
    // place written to is also the place looked in.
    auto found =
        quillmesh::core::base::find_quillmesh_root_with(quillmesh::core::base::FsService{});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, s.cache);
    EXPECT_EQ(found->source, "xdg_data");
}

TEST(DataDownload, NotGzipFailsInTar) {
    Sandbox s;
    LocalServer server({{kArchive, Reply{200, "this is not gzip", ""}}});
    auto got = sync_for(server).download_data("1.44.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message().rfind("tar extract failed: ", 0), 0u) << got.message();
    // Only the presence of some explanation after the prefix is required, since its wording is not
    // fixed here.
    EXPECT_GT(got.message().size(), std::string("tar extract failed: ").size());
    EXPECT_FALSE(s.staging_left());
    EXPECT_FALSE(path_exists(s.cache));
}

// A script takes the place of tar, records how it was called and fails. This shows the exact
// command line, the mode of the staging directory and that the text from standard error ends up in
// the message.
TEST(DataDownload, TarRunsInAPrivateStagingWithoutRestoringOwners) {
    Sandbox s;
    std::string bin = s.t("bin");
    std::string log = s.t("tar.log");
    // Counting the arguments, "-C" is the fifth and the extract directory the sixth. Its parent is
    // the staging directory whose mode is logged.
    quillmesh::testing::write_script(bin + "/tar", "echo \"$@\" > " + log +
                                                       "\nstat -c %a \"$(dirname \"$6\")\" >> " +
                                                       log + "\necho boom >&2\nexit 2\n");
    // The script's directory comes first, so it is found before the real tar. The system
    // directories stay in the path because the script calls stat and dirname.
    s.env.set("PATH", bin + ":/usr/bin:/bin");
    LocalServer server({{kArchive, Reply{200, make_tarball(s.release(kGoodRelease)), ""}}});
    auto got = sync_for(server).download_data("1.44.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(), "tar extract failed: boom\n");
    // Tar reads the checked stream on its standard input, never the downloaded file.
    std::string seen = read_file(log);
    EXPECT_EQ(seen.rfind("--no-same-owner --no-same-permissions -xf - -C " + s.tmp +
                             "/quillmesh-data-" + std::to_string(::getpid()) + "-",
                         0),
              0u)
        << seen;
    // Mode 700 means that no other user can look into the staging directory or put files there
    // while the release is unpacked.
    EXPECT_NE(seen.find("\n700\n"), std::string::npos) << seen;
    EXPECT_FALSE(s.staging_left());
}

// These archives unpack without trouble but hold no usable data root, so the refusal comes after
// tar and before the cache is touched. The mcp folder does not stand in for skills or loops.
TEST(DataDownload, BadReleasesLeaveTheCacheAlone) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // empty: serve 404
        std::string message;
    };
    std::vector<Case> cases = {
        {"no top directory", {"file.txt"}, "no top-level directory in release tarball"},
        {"no skills or loops",
         {"quillmesh-1.44.0/profiles/cursor/rules/a.mdc", "quillmesh-1.44.0/mcp/x.json"},
         "release tarball does not contain capability data (cache not activated)"},
        {"no profiles",
         {"quillmesh-1.44.0/skills/a/SKILL.md"},
         "release tarball does not contain capability data (cache not activated)"},
    };
    for (const auto& c : cases) {
        Sandbox s;
        s.old_cache();
        LocalServer server({{kArchive, Reply{200, make_tarball(s.release(c.files)), ""}}});
        auto got = sync_for(server).download_data("1.44.0");
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.message(), c.message) << c.name;
        EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n") << c.name;
        EXPECT_FALSE(s.staging_left()) << c.name;
    }
}

TEST(DataDownload, NotFoundNamesStatusAndUrl) {
    Sandbox s;
    s.old_cache();
    // With no routes set, the server answers 404 to whatever is asked.
    LocalServer server({});
    auto got = sync_for(server).download_data("1.44.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(), wrapped("download failed: HTTP 404 for " + server.base() + kArchive));
    EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n");
    EXPECT_FALSE(s.staging_left());
}

// Both refusals must happen before the network is used, which the empty request list at the end
// shows for the two together.
TEST(DataDownload, OfflineAndUnsafeTagsMakeNoRequest) {
    Sandbox s;
    LocalServer server({});
    auto sync = sync_for(server);
    sync.offline = true;
    auto off = sync.download_data("1.44.0");
    ASSERT_FALSE(off);
    EXPECT_EQ(off.message(), wrapped("network offline: QUILLMESH_OFFLINE prevents download"));

    sync.offline = false;
    // Put into the URL unchecked, this version would climb out of the archive path with ".." and
    // start a query string with "?".
    auto bad = sync.download_data("1.0/../../x?y=");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.message(), wrapped("invalid release tag: v1.0/../../x?y="));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(s.staging_left());
}

TEST(DataDownload, RefusesLinksInTheRelease) {
    Sandbox s;
    s.old_cache();
    std::string dir = s.release(
        {"quillmesh-1.44.0/profiles/cursor/rules/a.mdc", "quillmesh-1.44.0/skills/a/SKILL.md"});
    // The rest of the release is a valid data root, so the link is the only reason to refuse. Once
    // in the cache it would make files under /etc look like skill data.
    std::filesystem::create_symlink("/etc", dir + "/quillmesh-1.44.0/skills/etc");
    LocalServer server({{kArchive, Reply{200, make_tarball(dir), ""}}});
    auto got = sync_for(server).download_data("1.44.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(),
              "release tarball holds a link, device or path outside its tree: "
              "quillmesh-1.44.0/skills/etc (cache not activated)");
    EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n");
    EXPECT_FALSE(s.staging_left());
}

namespace {

// Fails the Nth rename (1-based) and passes every other call to the real disk.
struct FailingRename : quillmesh::platform::fs::Disk {
    // Counts calls over the object's whole life and fails just one of them. Renames made
    // afterwards to undo a half-done swap go through again.
    int fail_at;
    int calls = 0;
    explicit FailingRename(int n) : fail_at(n) {}
    int rename_at(int from_dir, const std::string& from, int to_dir,
                  const std::string& to) override {
        // Keeps to the convention of the system call: -1 with errno set, so the caller's error
        // handling takes its usual path.
        if (++calls == fail_at) {
            errno = EIO;
            return -1;
        }
        return Disk::rename_at(from_dir, from, to_dir, to);
    }
};

}  // namespace

// The swap needs two renames: the old cache moves aside, then the new tree moves in. If the first
// fails, nothing has moved; if the second fails, the old cache has to be put back. In both cases
// the old files are in place and neither helper directory is left.
TEST(DataPromotion, NeverLeavesTheUserWithoutACache) {
    struct Case {
        int fail_at;
        const char* prefix;
    } cases[] = {{1, "replace dest failed (cache not activated): "}, {2, "activate dest failed: "}};
    for (const auto& c : cases) {
        Sandbox s;
        s.old_cache();
        // Promotion takes the data root itself, so these paths have no top directory as a release
        // archive would.
        std::string tree = s.release({"profiles/cursor/rules/new.mdc", "skills/a/SKILL.md"});
        FailingRename disk(c.fail_at);
        qi::DataSync sync;
        sync.fs.disk = &disk;
        auto got = sync.promote_staging(tree, "v2.0.0");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.message().rfind(c.prefix, 0), 0u) << got.message();
        EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n") << c.fail_at;
        EXPECT_TRUE(path_exists(s.cache + "/profiles/cursor/rules/old.mdc"));
        EXPECT_FALSE(path_exists(s.cache + ".staging." + std::to_string(::getpid())));
        EXPECT_FALSE(path_exists(s.cache + ".previous." + std::to_string(::getpid())));
    }
}

// Promotion checks the tree on its own and does not rely on the download having done so. Profiles
// without skills or loops are refused before the staging copy is left next to the cache.
TEST(DataPromotion, RefusesTreesThatAreNoDataRoot) {
    Sandbox s;
    std::string tree = s.release({"profiles/cursor/rules/new.mdc"});
    auto got = qi::DataSync{}.promote_staging(tree, "1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(), "staging tree is not a valid data root (cache not activated)");
    EXPECT_FALSE(path_exists(s.cache + ".staging." + std::to_string(::getpid())));
}

// With no cache there is nothing to move aside, and even the parent directories are missing. The
// optional mcp folder is carried over when the tree has one.
TEST(DataPromotion, FirstActivationWithoutPreviousCache) {
    Sandbox s;
    std::string tree = s.release({"profiles/pi/skills/x.md", "loops/a.yaml", "mcp/m.json"});
    auto got = qi::DataSync{}.promote_staging(tree, "v3.1");
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(read_file(s.cache + "/.version"), "3.1\n");
    EXPECT_TRUE(path_exists(s.cache + "/mcp/m.json"));
}

namespace {

// A tar checksum is the sum of the header's bytes with the checksum field itself read as eight
// spaces. It is stored as six octal digits and a NUL, and the eighth byte keeps its space. Six
// digits are enough, since 512 bytes of 255 add up to 377000 in octal.
std::string with_checksum(std::string h) {
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    // Unsigned bytes matter: with a signed char, values above 127 would be subtracted from the
    // sum.
    for (unsigned char c : h) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    h.replace(148, 7, std::string(buf, 6) + '\0');
    return h;
}

// One tar header block: the given type and size, a valid checksum.
std::string tar_header(const std::string& name, char type, std::uint64_t size) {
    // Fields that are not set stay NUL. The name is copied without a length check, so it has to
    // fit in its 100 bytes or it would run into the mode field.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    // Writes zero-padded octal digits and leaves the last byte of the field as NUL. A size of 512
    // in the 12-byte field becomes "00000001000".
    auto octal = [&](size_t at, size_t width, std::uint64_t v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1),
                      static_cast<unsigned long long>(v));
        h.replace(at, width - 1, buf);
    };
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, size);
    octal(136, 12, 0);
    h[156] = type;
    // The length is given explicitly because the NUL belongs to the magic; a plain literal would
    // end in front of it.
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // Comes last, since the sum covers all the fields above. A caller that alters the header
    // afterwards has to compute it again.
    return with_checksum(h);
}

// "<length> <key>=<value>\n" where the length counts the whole record.
std::string pax_record(const std::string& key, const std::string& value) {
    // The length counts its own digits, so it is raised until it fits. For size=4194304 the body
    // is 14 bytes: 15 is tried first, but two digits and 14 bytes make 16, which gives "16
    // size=4194304".
    const std::string body = " " + key + "=" + value + "\n";
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

// Returns the path so that it can be used directly as an argument. Writing to the same path again
// replaces the earlier archive.
std::string gzip_file(const std::string& path, const std::string& bytes) {
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(f);
    return path;
}

}  // namespace

TEST(DataDownload, UnpackedSizeAndMemberCountAreCappedBeforeExtracting) {
    struct Case {
        const char* name;
        std::uint64_t max_bytes, max_members;
        std::string message;
    };
    // Each case sets one limit low and the other high, so that only one can trip. Two MiB of zeros
    // compress to very little, so the size of the download says nothing about what it unpacks to.
    const std::vector<Case> cases = {
        {"zeros", 1024 * 1024, 100000,
         "release archive unpacks to more than 1048576 bytes (cache not activated)"},
        {"members", 512ull * 1024 * 1024, 4,
         "release archive holds more than 4 members (cache not activated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        s.old_cache();
        std::string dir = s.release(kGoodRelease);
        s.t.write(dir.substr(s.t.path().size() + 1) + "/quillmesh-1.44.0/skills/a/zeros.bin",
                  std::string(2 * 1024 * 1024, '\0'));
        LocalServer server({{kArchive, Reply{200, make_tarball(dir), ""}}});
        auto sync = sync_for(server);
        sync.max_unpacked_bytes = c.max_bytes;
        sync.max_members = c.max_members;
        auto got = sync.download_data("1.44.0");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.message(), c.message);
        EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n");
        EXPECT_FALSE(s.staging_left());
    }
}

TEST(ArchiveLimits, PaxSizeAndSparseMembersCannotHideTheirSize) {
    TempDir t;
    // The size tar would read the data at, while the header's own size field says 0.
    const std::string pax = pax_record("size", "9999999999999999999");
    // The layout is an extended header, its record filled up to a block, the member's header with
    // size 0, and two zero blocks as the end marker. The padding formula works because the record
    // is shorter than 512 bytes.
    const std::string hidden = tar_header("PaxHeaders/big", 'x', pax.size()) + pax +
                               std::string(512 - pax.size(), '\0') + tar_header("big", '0', 0) +
                               std::string(1024, '\0');
    const std::string sparse_pax = pax_record("GNU.sparse.major", "1");
    // The size is not the point here: a sparse member is refused for what it is, since its real
    // extent is kept outside the usual size field.
    const std::string sparse = tar_header("PaxHeaders/s", 'x', sparse_pax.size()) + sparse_pax +
                               std::string(512 - sparse_pax.size(), '\0') +
                               tar_header("s", '0', 0) + std::string(1024, '\0');
    auto big = qi::check_tar_gz_limits(gzip_file(t("big.tar.gz"), hidden), 1 << 20, 100);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.message(), "release archive unpacks to more than 1048576 bytes");
    auto sp = qi::check_tar_gz_limits(gzip_file(t("sparse.tar.gz"), sparse), 1 << 20, 100);
    ASSERT_FALSE(sp);
    EXPECT_EQ(sp.message(), "release archive holds a sparse member");

    auto ok = qi::check_tar_gz_limits(
        gzip_file(t("ok.tar.gz"), tar_header("a", '0', 3) + "abc" + std::string(509, '\0') +
                                      std::string(1024, '\0')),
        1 << 20, 100);
    ASSERT_TRUE(ok) << ok.message();
    EXPECT_EQ(ok->members, 1u);
    // Only the member's 3 bytes count, not the 509 bytes of padding or the end marker.
    EXPECT_EQ(ok->unpacked_bytes, 3u);
}

// Each archive makes tar write a 4 MiB member that a reader trusting the size fields would
// not count: the check must refuse what it cannot read as tar does.
TEST(ArchiveLimits, HeadersTarReadsAnotherWayAreRefused) {
    constexpr std::uint64_t kBig = 4 * 1024 * 1024;
    const std::string data(kBig, '\0');
    // The outer remainder keeps records that exactly fill their blocks from getting another empty
    // one. A 16-byte record gets 496 bytes of padding.
    auto ext = [](char type, const std::string& records) {
        return tar_header("PaxHeaders/x", type, records.size()) + records +
               std::string((512 - records.size() % 512) % 512, '\0');
    };
    std::string damaged = tar_header("pad", '0', 512);
    damaged[100] ^= 1;  // the checksum no longer matches: tar reads the next block as a header
    std::string base64 = tar_header("big", '0', 0);
    // Replaces the size field with the same 12 characters of width. The checksum is renewed where
    // the case is built, otherwise the damaged-header refusal would come first and hide this one.
    // The hard link below is treated the same way.
    base64.replace(124, 12, "+AAAAAAAQAAA");
    std::string link = tar_header("l", '1', 512);
    link.replace(157, 1, "d");
    const std::string ambiguous = "release archive has an ambiguous header";
    struct Case {
        const char* name;
        std::string archive;
        std::string message;
    };
    // In the directory and hard link cases the stated size is 512, exactly one block. A reader
    // that skips that much data jumps over the next header, while one that ignores the size finds
    // the big member there. The malformed record has a correct length but no equals sign.
    const std::vector<Case> cases = {
        {"damaged checksum", damaged + tar_header("big", '0', kBig) + data,
         "release archive has a damaged header"},
        {"size on a directory", tar_header("d/", '5', 512) + tar_header("big", '0', kBig) + data,
         ambiguous},
        {"size on a hard link", with_checksum(link) + tar_header("big", '0', kBig) + data,
         ambiguous},
        {"Solaris extended header",
         ext('X', pax_record("size", std::to_string(kBig))) + tar_header("big", '0', 0) + data,
         "release archive unpacks to more than 1048576 bytes"},
        {"malformed record before the size",
         ext('x', "5 ab\n" + pax_record("size", "0")) + tar_header("big", '0', kBig) + data,
         ambiguous},
        {"empty size record",
         ext('x', pax_record("size", "")) + tar_header("big", '0', kBig) + data, ambiguous},
        {"base-64 size field", with_checksum(base64) + data,
         "release archive has a member of unreadable size"},
    };
    TempDir t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = qi::check_tar_gz_limits(
            gzip_file(t("a.tar.gz"), c.archive + std::string(1024, '\0')), 1 << 20, 100);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.message(), c.message);
        // The code marks a refusal of the archive's content, so callers need not match the message
        // text.
        EXPECT_EQ(got.error().code, qi::kArchiveRefused);
    }
}

namespace {

// An archive with a member whose header size field says 0 while tar writes `data` bytes for
// it, the real size coming from the given extended header.
std::string lying_archive(char ext_type, const std::string& records, std::uint64_t data) {
    // The profile and the skill make this a valid release, so that nothing but the lying member
    // can be the reason for a refusal.
    const std::string top = tar_header("quillmesh-1.44.0/", '5', 0);
    const std::string ext = tar_header("PaxHeaders/x", ext_type, records.size()) + records +
                            std::string((512 - records.size() % 512) % 512, '\0');
    auto file = [](const std::string& name) {
        return tar_header(name, '0', 1) + "x" + std::string(511, '\0');
    };
    // The data blocks are zeros, rounded up to whole blocks. A reader that believes the size of 0
    // would take the first two for the end marker and never see the rest. With data set to 0 the
    // archive is an honest one.
    return top + file("quillmesh-1.44.0/profiles/cursor/rules/a.mdc") +
           file("quillmesh-1.44.0/skills/a/SKILL.md") + ext +
           tar_header("quillmesh-1.44.0/skills/a/big.bin", '0', 0) +
           std::string((data + 511) / 512 * 512, '\0') + std::string(1024, '\0');
}

// Goes through one fixed file name but returns the bytes, so results of several calls can be
// joined into one download.
std::string gzip_bytes(const TempDir& t, const std::string& bytes) {
    return read_file(gzip_file(t("archive.tar.gz"), bytes));
}

}  // namespace

// Whatever the headers say, the archive may not unpack to more than the limit: headers the
// check cannot read the way tar does are refused, and the active cache stays.
TEST(DataDownload, HeadersThatTarReadsOtherwiseAreRefused) {
    constexpr std::uint64_t kBig = 4 * 1024 * 1024;
    struct Case {
        const char* name;
        char type;
        std::string records;
        std::string message;
    };
    // Given twice, the size depends on whether a reader takes the first value or the last: 0 or 4
    // MiB. A global header applies to the members after it, so a size there could change any of
    // them.
    const std::vector<Case> cases = {
        {"size given twice", 'x',
         pax_record("size", "0") + pax_record("size", std::to_string(kBig)),
         "release archive has an ambiguous header (cache not activated)"},
        {"size in a global header", 'g', pax_record("size", std::to_string(kBig)),
         "release archive has an ambiguous header (cache not activated)"},
        {"sparse member in a global header", 'g',
         pax_record("GNU.sparse.realsize", std::to_string(kBig)),
         "release archive holds a sparse member (cache not activated)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox s;
        s.old_cache();
        LocalServer server(
            {{kArchive, Reply{200, gzip_bytes(s.t, lying_archive(c.type, c.records, kBig)), ""}}});
        auto sync = sync_for(server);
        // The limit of 1 MiB is well below the 4 MiB the member really holds, so letting the
        // archive through would break it.
        sync.max_unpacked_bytes = 1024 * 1024;
        auto got = sync.download_data("1.44.0");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.message(), c.message);
        EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n");
        EXPECT_FALSE(path_exists(s.cache + "/skills/a/big.bin"));
        EXPECT_FALSE(s.staging_left());
    }
    // A global header without a size (as the hosting service writes one) is fine.
    Sandbox s;
    LocalServer server(
        {{kArchive,
          Reply{200, gzip_bytes(s.t, lying_archive('g', pax_record("comment", "abc"), 0)), ""}}});
    auto got = sync_for(server).download_data("1.44.0");
    ASSERT_TRUE(got) << got.message();
}

// The limit holds for what tar writes even when it writes more than any header said.
TEST(DataDownload, WhatTarWritesIsCountedAgainstTheLimit) {
    Sandbox s;
    s.old_cache();
    std::string bin = s.t("bin");
    // $6 is the extract directory: a release whose files come out larger than announced.
    quillmesh::testing::write_script(
        bin + "/tar",
        "cat >/dev/null\nd=\"$6/quillmesh-1.44.0\"\nmkdir -p \"$d/profiles/cursor/rules\" "
        "\"$d/skills/a\"\n"
        "echo x > \"$d/profiles/cursor/rules/a.mdc\"\n"
        "head -c 3000000 /dev/zero > \"$d/skills/a/one.bin\"\n"
        "head -c 3000000 /dev/zero > \"$d/skills/a/two.bin\"\nexit 0\n");
    s.env.set("PATH", bin + ":/usr/bin:/bin");
    LocalServer server({{kArchive, Reply{200, make_tarball(s.release(kGoodRelease)), ""}}});
    auto sync = sync_for(server);
    sync.max_unpacked_bytes = 1024 * 1024;
    auto got = sync.download_data("1.44.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(),
              "release archive unpacks to more than 1048576 bytes (cache not activated)");
    EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n");
    EXPECT_FALSE(s.staging_left());
}

namespace {

// The bytes as compress(1) would write them with every byte a code of its own (no
// dictionary matches): enough for gzip -d to decode, which is what matters here. The code
// width grows as the decoder's table does, each width's codes padded to a whole group.
std::string compress_z(const std::string& data) {
    constexpr int kMaxBits = 16;
    // The two magic bytes of the format, then a flag byte: the high bit turns on block mode, in
    // which code 256 means a table reset, and the low bits give the largest code width.
    std::string out = {'\x1f', '\x9d', static_cast<char>(0x80 | kMaxBits)};
    std::uint64_t acc = 0;
    int acc_bits = 0, width = 9;
    std::uint64_t section_bits = 0;
    // Code 256 is reserved in block mode, so the first free table entry is 257. The largest code
    // of 9 bits is 511.
    long next_entry = 257, top = (1 << 9) - 1;
    // Packs codes starting from the lowest bit and writes out whole bytes. At most 7 bits wait
    // between calls and no more than 32 are added, so the 64-bit buffer cannot overflow.
    auto put = [&](std::uint64_t code, int bits) {
        acc |= code << acc_bits;
        acc_bits += bits;
        for (; acc_bits >= 8; acc_bits -= 8, acc >>= 8) out += static_cast<char>(acc & 0xff);
    };
    for (size_t i = 0; i < data.size(); ++i) {
        // Entry 512 is the first that does not fit 9 bits, which happens before the byte at index
        // 256. By then 256 codes of 9 bits make 2304 bits, already a multiple of the 72-bit group,
        // so no padding is added there.
        if (next_entry > top && width < kMaxBits) {
            const std::uint64_t group = static_cast<std::uint64_t>(width) * 8;
            for (std::uint64_t pad = (group - section_bits % group) % group; pad > 0;) {
                const int step = pad > 32 ? 32 : static_cast<int>(pad);
                put(0, step);
                pad -= static_cast<std::uint64_t>(step);
            }
            section_bits = 0;
            ++width;
            top = width == kMaxBits ? 1L << kMaxBits : (1L << width) - 1;
        }
        put(static_cast<unsigned char>(data[i]), width);
        section_bits += static_cast<std::uint64_t>(width);
        // The first code has no predecessor, so the decoder makes no table entry for it. Being off
        // by one here would switch the width one code too early and garble all that follows.
        if (i >= 1 && next_entry < (1L << kMaxBits)) ++next_entry;
    }
    if (acc_bits > 0) out += static_cast<char>(acc & 0xff);
    return out;
}

// A complete regular member: header, content and zeros up to the next block. No end marker is
// added, so members can be strung together.
std::string tar_file(const std::string& name, const std::string& content) {
    return tar_header(name, '0', content.size()) + content +
           std::string((512 - content.size() % 512) % 512, '\0');
}

}  // namespace

// The callback receives what would go to tar. It must get the archive up to and including the end
// marker, or the archive must be refused.
TEST(ArchiveLimits, TheFeedGetsExactlyTheCheckedStream) {
    TempDir t;
    // Without an end marker the tar stream runs on into the next gzip member, so the two parts
    // have to be read as one archive.
    const std::string first = tar_file("a", "abc");
    const std::string second = tar_file("b", "def");
    const std::string marker(1024, '\0');
    const std::string tail = tar_file("hidden", std::string(4096, 'z')) + marker;
    struct Case {
        const char* name;
        std::string file;  // the downloaded bytes
        std::string fed;   // what the feed must get, or "" for a refusal
    };
    // The marker decides. A compress part behind it is neither fed nor a reason to refuse, because
    // tar would not get to see it. Without a marker, bytes that are not another gzip member cause
    // a refusal, down to a single stray one.
    const std::vector<Case> cases = {
        {"two gzip members", gzip_bytes(t, first) + gzip_bytes(t, second + marker),
         first + second + marker},
        {"nothing read past the marker", gzip_bytes(t, first + marker) + compress_z(tail),
         first + marker},
        {"a compress part after the members", gzip_bytes(t, first) + compress_z(tail), ""},
        {"a stray byte after the members", gzip_bytes(t, first) + "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.write("in.tar.gz", c.file);
        std::string fed;
        auto got = qi::check_tar_gz_limits(t("in.tar.gz"), 1 << 20, 100, [&](std::string_view b) {
            fed.append(b);
            return true;
        });
        if (c.fed.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.message(), "release archive has bytes after its gzip members");
            EXPECT_EQ(got.error().code, qi::kArchiveRefused);
        } else {
            ASSERT_TRUE(got) << got.message();
            // Compared as a plain truth value so that a failure prints the length and not a
            // screenful of binary data.
            EXPECT_TRUE(fed == c.fed) << fed.size() << " bytes fed";
        }
    }
}

// gzip -d decodes a compress part appended to the gzip members, which tar -xz would unpack
// though no check read it: here three members, together over the limit, and no end marker
// before them.
TEST(DataDownload, AnArchiveWithAnAppendedCompressPartIsRefusedBeforeTarRuns) {
    Sandbox s;
    s.old_cache();
    const std::string top = "quillmesh-1.44.0/";
    // A valid release on its own but without the end marker, so a reader has to go on into
    // whatever follows.
    const std::string checked = tar_header(top, '5', 0) +
                                tar_file(top + "profiles/cursor/rules/a.mdc", "x") +
                                tar_file(top + "skills/a/SKILL.md", "x");
    std::string appended;
    // Three members of 512 KiB make 1,572,864 bytes against a limit of 1,048,576.
    for (const char* name : {"one", "two", "three"})
        appended += tar_file(top + "skills/a/" + name + ".bin", std::string(512 * 1024, '\0'));
    appended += std::string(1024, '\0');
    std::string bin = s.t("bin");
    std::string log = s.t("tar.log");
    // The wrapper notes the call and then runs the real tar, so the log file exists exactly when
    // tar was started. Its absence below shows that the refusal came first.
    quillmesh::testing::write_script(bin + "/tar",
                                     "echo ran >> " + log + "\nexec /usr/bin/tar \"$@\"\n");
    s.env.set("PATH", bin + ":/usr/bin:/bin");
    LocalServer server(
        {{kArchive, Reply{200, gzip_bytes(s.t, checked) + compress_z(appended), ""}}});
    auto sync = sync_for(server);
    sync.max_unpacked_bytes = 1024 * 1024;
    auto got = sync.download_data("1.44.0");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.message(),
              "release archive has bytes after its gzip members (cache not activated)");
    EXPECT_FALSE(path_exists(log));
    EXPECT_EQ(read_file(s.cache + "/.version"), "1.0.0\n");
    EXPECT_FALSE(s.staging_left());
}

// The old cache set aside is ours to remove once the new one is in; when it cannot go, the
// promotion still stands and the note names what stays (the next update sweeps it).
TEST(DataPromotion, AnAsideCacheThatCannotGoIsNamed) {
    Sandbox s;
    s.old_cache();
    std::string tree = s.release({"profiles/cursor/rules/new.mdc", "skills/a/SKILL.md"});
    const std::string aside = s.cache + ".previous." + std::to_string(::getpid());
    std::vector<std::string> notes;
    // Starts as a success with an empty string and is set inside the block. The outcome can then
    // be checked after the folder has been released.
    quillmesh::Result<std::string> got = std::string();
    {
        // The folder is blocked while it is still part of the active cache and moves along when
        // the cache is renamed aside. The swap therefore works and only the clean-up afterwards
        // fails. Where the folder cannot be blocked, the test is skipped.
        quillmesh::testing::Unremovable stuck(s.cache + "/profiles/cursor/rules");
        if (!stuck.done()) GTEST_SKIP() << stuck.why();
        got = qi::DataSync{}.promote_staging(tree, "v2.0.0", &notes);
    }
    // The stuck folder moved with the aside cache: taken from there, its attribute goes.
    { quillmesh::testing::Unremovable moved(aside + "/profiles/cursor/rules"); }
    // The checks start only after the folder is released, because a failed assertion leaves the
    // test at once and a blocked folder would then get in the way of deleting the temporary
    // directory.
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(read_file(s.cache + "/.version"), "2.0.0\n");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("could not remove " + aside + ": ", 0), 0u) << notes[0];
    EXPECT_NE(notes[0].find("(the next update removes it)"), std::string::npos) << notes[0];
    std::filesystem::remove_all(aside);
}
