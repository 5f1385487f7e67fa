// What an interrupted removal set aside goes back where it was, never over anything, or goes
// when it is the installed copy the removal meant to delete.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/leftovers.h"
#include "core/install/files.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace quillmesh::core::install {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

std::string digest(const std::string& text) {
    return platform::crypto::sha256_hex(text).substr(0, 16);
}

std::string dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

// Free: the file goes back. Taken: the set-aside copy goes when it holds what the receipt
// recorded (the removal meant to delete it) and otherwise stays, reported.
TEST(RemovalQuarantine, AnEndedRemovalsFileIsPutBackRemovedOrLeftAndReported) {
    using Fate = SetAsideFile::Fate;
    TempDir t;
    const std::string dead = dead_pid();
    const std::string live = std::to_string(::getpid());
    const std::string long_name(NAME_MAX - 3, 'l');
    const std::string long_quarantine =
        base::temp_name_within_limit(long_name, ".quillmesh-removal-" + dead);
    const std::string installed = digest("old");
    t.write("free.md.quillmesh-removal-" + dead, "free");
    t.write("taken.md", "new");
    t.write("taken.md.quillmesh-removal-" + dead + "-1", "old");
    t.write("changed.md", "new");
    t.write("changed.md.quillmesh-removal-" + dead, "edited by the user");
    t.write("linked.md", "new");
    // A link to the installed bytes is not the installed copy: links are never followed.
    std::filesystem::create_symlink(t.write("old-copy", "old"),
                                    t("linked.md.quillmesh-removal-" + dead));
    t.write("mine.md.quillmesh-removal-" + live, "live");
    t.write("other.md.quillmesh-removal-x" + dead, "other");
    t.write(long_quarantine, "long");

    const struct {
        std::string path;
        std::vector<std::pair<std::string, Fate>> settled;
        std::string content;  // at the path afterwards, "" for none
        std::string left;     // the set-aside file still there afterwards, "" for none
    } cases[] = {
        {t("free.md"), {{t("free.md.quillmesh-removal-" + dead), Fate::put_back}}, "free", ""},
        {t("taken.md"),
         {{t("taken.md.quillmesh-removal-" + dead + "-1"), Fate::removed}},
         "new",
         ""},
        {t("changed.md"),
         {{t("changed.md.quillmesh-removal-" + dead), Fate::left}},
         "new",
         t("changed.md.quillmesh-removal-" + dead)},
        {t("linked.md"),
         {{t("linked.md.quillmesh-removal-" + dead), Fate::left}},
         "new",
         t("linked.md.quillmesh-removal-" + dead)},
        {t("mine.md"), {}, "", t("mine.md.quillmesh-removal-" + live)},
        {t("other.md"), {}, "", t("other.md.quillmesh-removal-x" + dead)},
        {t(long_name), {{t(long_quarantine), Fate::put_back}}, "long", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::pair<std::string, Fate>> got;
        for (const auto& f : settle_abandoned_quarantines(c.path, {installed, "missing"})) {
            got.emplace_back(f.set_aside, f.fate);
            EXPECT_EQ(f.path, c.path);
        }
        EXPECT_EQ(got, c.settled);
        if (c.content.empty()) {
            EXPECT_FALSE(path_exists(c.path));
        } else {
            EXPECT_EQ(read_file(c.path), c.content);
        }
        if (!c.left.empty()) {
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(c.left)));
        }
    }
    EXPECT_FALSE(path_exists(t("taken.md.quillmesh-removal-" + dead + "-1")));
    EXPECT_EQ(read_file(t("changed.md.quillmesh-removal-" + dead)), "edited by the user");

    // Each fate has its line, naming the set-aside file and, when it stays, why.
    SetAsideFile left{t("changed.md"), t("changed.md.quillmesh-removal-" + dead), Fate::left,
                      t("changed.md") + " is taken and this differs from what was installed"};
    EXPECT_EQ(left.line(), "  ⚠  Left the file an interrupted removal set aside: " +
                               left.set_aside + " (" + left.why + ")");
    // Without a recorded digest nothing set aside is ever removed.
    t.write("kept.md", "new");
    t.write("kept.md.quillmesh-removal-" + dead, "old");
    ASSERT_EQ(settle_abandoned_quarantines(t("kept.md")).size(), 1u);
    EXPECT_EQ(read_file(t("kept.md.quillmesh-removal-" + dead)), "old");

    // A long file's quarantine name stays within the limit, and a taken one is passed over.
    const std::string q = removal_quarantine_name(t(std::string(NAME_MAX, 'm')));
    EXPECT_EQ(q.rfind(t.path() + "/", 0), 0u);
    EXPECT_LE(q.size() - q.find_last_of('/') - 1, size_t{NAME_MAX});
    t.write(q.substr(t.path().size() + 1), "");
    EXPECT_NE(removal_quarantine_name(t(std::string(NAME_MAX, 'm'))), q);
}

}  // namespace
}  // namespace quillmesh::core::install
