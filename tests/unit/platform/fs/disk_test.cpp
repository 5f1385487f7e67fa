// Opening a file for writing never waits on what lies at the path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "file_size_limit.h"
#include "platform/fs/disk.h"
#include "test_support.h"

namespace quillmesh::platform::fs {
namespace {

TEST(OpenRegularForWriting, TakesRegularFilesOnlyAndNeverBlocks) {
    quillmesh::testing::TempDir t;
    t.write("existing", "old");
    t.write("dir/inner", "");
    ASSERT_EQ(::mkfifo(t("lonely_pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(t("read_pipe").c_str(), 0600), 0);
    // A reader keeps the second pipe open, so opening it for writing would succeed.
    const int reader = ::open(t("read_pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::symlink(t("existing").c_str(), t("link").c_str()), 0);
    const struct {
        std::string path;
        int flags;
        bool follow;
        int err;  // 0: opened
    } cases[] = {
        {t("new"), O_WRONLY | O_CREAT, false, 0},
        {t("existing"), O_WRONLY | O_APPEND, false, 0},
        {t("existing"), O_RDWR, false, 0},
        {t("missing"), O_WRONLY, false, ENOENT},
        {t("lonely_pipe"), O_WRONLY | O_CREAT | O_TRUNC, false, ENXIO},
        {t("read_pipe"), O_WRONLY | O_APPEND, false, EINVAL},
        {t("read_pipe"), O_RDWR | O_CREAT, false, EINVAL},
        {"/dev/null", O_WRONLY, true, EINVAL},
        {t("dir"), O_WRONLY, false, EISDIR},
        {t("link"), O_WRONLY | O_APPEND, false, ELOOP},
        {t("link"), O_WRONLY | O_APPEND, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        const int fd = open_regular_for_writing(c.path, c.flags, 0600, c.follow);
        if (c.err) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
    }
    ::close(reader);

    // The append refuses a pipe at once (opened to look at its last byte, it is no regular
    // file) and names nothing itself: its callers do.
    EXPECT_EQ(real_disk().append_path(t("lonely_pipe"), "x\n", 2), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(real_disk().append_path(t("lonely_pipe"), "x\n", 2, {.lines = false}), -1);
    EXPECT_EQ(errno, ENXIO);
    // A file of lines whose last one was cut short gets its line feed first; a log appended in
    // pieces does not.
    EXPECT_EQ(real_disk().append_path(t("existing"), "new", 3), 0);
    EXPECT_EQ(quillmesh::testing::read_file(t("existing")), "old\nnew");
    EXPECT_EQ(real_disk().append_path(t("existing"), "er", 2, {.lines = false}), 0);
    EXPECT_EQ(quillmesh::testing::read_file(t("existing")), "old\nnewer");
    EXPECT_EQ(real_disk().append_path(t("fresh"), "a\n", 2), 0);
    EXPECT_EQ(real_disk().append_path(t("fresh"), "b\n", 2), 0);
    EXPECT_EQ(quillmesh::testing::read_file(t("fresh")), "a\nb\n");
}

TEST(Append, PastAFileSizeLimitFailsWholeAndLeavesNoHalfLine) {
    quillmesh::testing::TempDir t;
    const std::string path = t.write("trace", "0123456789\n");
    EXPECT_EQ(quillmesh::testing::exit_code_with_file_size_limit(
                  16,
                  [&] {
                      const int rc = real_disk().append_path(path, "abcdefghij\n", 11);
                      return rc == -1 && errno == EFBIG ? 0 : 1;
                  }),
              0);
    EXPECT_EQ(quillmesh::testing::read_file(path), "0123456789\n");
}

// An append that fails on a file it made itself takes the file away again: no empty trace is
// left where a failed command wrote nothing. A file that stood there already stays, empty or
// not, as do the other writers' lines.
TEST(Append, AFailedAppendRemovesTheFileItMadeOnly) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
    };
    for (const Case& c : {Case{"made by the append", std::nullopt}, Case{"empty before", ""},
                          Case{"with lines before", "a\n"}}) {
        SCOPED_TRACE(c.name);
        quillmesh::testing::TempDir t;
        const std::string path = t("trace.jsonl");
        if (c.before) t.write("trace.jsonl", *c.before);
        EXPECT_EQ(quillmesh::testing::exit_code_with_file_size_limit(
                      0,
                      [&] {
                          const int rc = real_disk().append_path(path, "{\"kind\":\"x\"}\n", 13);
                          return rc == -1 && errno == EFBIG ? 0 : 1;
                      }),
                  0);
        EXPECT_EQ(quillmesh::testing::path_exists(path), c.before.has_value());
        if (c.before) EXPECT_EQ(quillmesh::testing::read_file(path), *c.before);
    }
}

}  // namespace
}  // namespace quillmesh::platform::fs
