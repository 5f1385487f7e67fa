#include "core/base/file_read.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "test_support.h"

namespace quillmesh::core::base {
namespace {

TEST(ReadRegularFile, ReadsWholeFilesUpToTheCap) {
    testing::TempDir t;
    const std::string ten = t.write("ten", "0123456789");
    EXPECT_EQ(read_regular_file(ten).text, "0123456789");
    EXPECT_EQ(read_regular_file(ten, 10).text, "0123456789");
    EXPECT_EQ(read_regular_file(t.write("empty", ""), 0).text, "");

    FileRead over = read_regular_file(ten, 9);
    EXPECT_FALSE(over);
    EXPECT_EQ(over.failure, ReadFailure::too_large);
    EXPECT_EQ(read_failure_text(over), "file too large");
}

TEST(ReadRegularFile, NamesEachKindOfFailure) {
    testing::TempDir t;
    ASSERT_EQ(::mkfifo(t("pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        ReadFailure failure;
        int error_number;
        std::string text;
    };
    const Case cases[] = {
        {t("absent"), ReadFailure::open, ENOENT, "No such file or directory"},
        {t.path(), ReadFailure::directory, 0, "not a regular file"},
        {t("pipe"), ReadFailure::not_regular, 0, "not a regular file"},
    };
    for (const Case& c : cases) {
        FileRead r = read_regular_file(c.path, 1024);
        EXPECT_FALSE(r.text) << c.path;
        EXPECT_EQ(r.failure, c.failure) << c.path;
        EXPECT_EQ(r.error_number, c.error_number) << c.path;
        EXPECT_EQ(read_failure_text(r), c.text) << c.path;
    }
}

}  // namespace
}  // namespace quillmesh::core::base
