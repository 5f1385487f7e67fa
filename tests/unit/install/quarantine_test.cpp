// What an interrupted removal set aside goes back where it was, never over anything.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/leftovers.h"
#include "core/install/files.h"
#include "test_support.h"

namespace quillmesh::core::install {
namespace {

using quillmesh::testing::path_exists;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

std::string dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
}

TEST(RemovalQuarantine, AnEndedRemovalsFileGoesBackOnlyWhereThePathIsFree) {
    TempDir t;
    const std::string dead = dead_pid();
    const std::string live = std::to_string(::getpid());
    const std::string long_name(NAME_MAX - 3, 'l');
    const std::string long_quarantine =
        base::temp_name_within_limit(long_name, ".quillmesh-removal-" + dead);
    t.write("free.md.quillmesh-removal-" + dead, "free");
    t.write("taken.md", "new");
    t.write("taken.md.quillmesh-removal-" + dead + "-1", "old");
    t.write("mine.md.quillmesh-removal-" + live, "live");
    t.write("other.md.quillmesh-removal-x" + dead, "other");
    t.write(long_quarantine, "long");

    const struct {
        std::string path;
        std::vector<std::string> back;
        std::string content;  // at the path afterwards, "" for none
    } cases[] = {
        {t("free.md"), {t("free.md.quillmesh-removal-" + dead)}, "free"},
        {t("taken.md"), {}, "new"},
        {t("mine.md"), {}, ""},
        {t("other.md"), {}, ""},
        {t(long_name), {t(long_quarantine)}, "long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(restore_abandoned_quarantines(c.path), c.back);
        if (c.content.empty())
            EXPECT_FALSE(path_exists(c.path));
        else
            EXPECT_EQ(read_file(c.path), c.content);
    }
    EXPECT_EQ(read_file(t("taken.md.quillmesh-removal-" + dead + "-1")), "old");
    EXPECT_EQ(read_file(t("mine.md.quillmesh-removal-" + live)), "live");
    EXPECT_EQ(read_file(t("other.md.quillmesh-removal-x" + dead)), "other");

    // A long file's quarantine name stays within the limit, and a taken one is passed over.
    const std::string q = removal_quarantine_name(t(std::string(NAME_MAX, 'm')));
    EXPECT_EQ(q.rfind(t.path() + "/", 0), 0u);
    EXPECT_LE(q.size() - q.find_last_of('/') - 1, size_t{NAME_MAX});
    t.write(q.substr(t.path().size() + 1), "");
    EXPECT_NE(removal_quarantine_name(t(std::string(NAME_MAX, 'm'))), q);
}

}  // namespace
}  // namespace quillmesh::core::install
