/*
 * Reads small fixtures through read_regular_file and read_text_file to pin down what is accepted,
 * what is refused and in which words. The first reports a failure as a kind and an error number,
 * which read_failure_text turns into a message. The second takes a prefix, a wording and a code
 * from its caller and returns them in its error. The fixtures live in a TempDir made by the test
 * that needs them, so the tests share nothing.
 */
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
    // The cap is inclusive: ten bytes pass a cap of 10 and fail the cap of 9 below.
    EXPECT_EQ(read_regular_file(ten, 10).text, "0123456789");
    EXPECT_EQ(read_regular_file(t.write("empty", ""), 0).text, "");

    FileRead over = read_regular_file(ten, 9);
    EXPECT_FALSE(over);
    EXPECT_EQ(over.failure, ReadFailure::too_large);
    EXPECT_EQ(read_failure_text(over), "file too large: 10 bytes over 9");
}

TEST(ReadRegularFile, NamesEachKindOfFailure) {
    testing::TempDir t;
    // Nothing ever writes to this pipe, so a read that waited for a writer would hang the test.
    ASSERT_EQ(::mkfifo(t("pipe").c_str(), 0600), 0);
    struct Case {
        std::string path;
        ReadFailure failure;
        // Zero where the file's type is the reason for the refusal and not a failed system call.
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

// Each caller keeps its own wording of a failed read behind its prefix.
TEST(ReadTextFile, WordsAFailureAsTheCallerAsks) {
    testing::TempDir t;
    ASSERT_EQ(::mkfifo(t("pipe").c_str(), 0600), 0);
    const std::string ten = t.write("ten", "0123456789");
    struct Case {
        std::string path;
        std::optional<std::uint64_t> cap;
        ReadWording wording;
        std::string message;
        int code = 0;
    };
    // The directory and the pipe tell the wordings apart: system_for_stat gives the system's text
    // for the directory but not for the pipe, while system_only gives it for both, and for a file
    // over the cap as well.
    const Case cases[] = {
        {t("absent"), {}, ReadWording::usual, "p: No such file or directory"},
        {t("absent"), {}, ReadWording::system_only, "p: No such file or directory"},
        {t.path(), {}, ReadWording::usual, "p: not a regular file"},
        {t.path(), {}, ReadWording::system_for_stat, "p: Is a directory"},
        {t.path(), {}, ReadWording::system_only, "p: Is a directory"},
        {t("pipe"), {}, ReadWording::system_for_stat, "p: not a regular file"},
        {t("pipe"), {}, ReadWording::system_only, "p: Invalid argument"},
        {ten, 9, ReadWording::usual, "p: file too large: 10 bytes over 9", 1},
        {ten, 9, ReadWording::system_only, "p: Invalid argument"},
    };
    for (const Case& c : cases) {
        auto r = read_text_file(
            c.path, {.max_bytes = c.cap, .prefix = "p: ", .wording = c.wording, .code = c.code});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.message(), c.message) << c.path;
        EXPECT_EQ(r.error().code, c.code) << c.path;
    }
    EXPECT_EQ(read_text_file(ten, {.max_bytes = 10}).value_or(""), "0123456789");
}

}  // namespace
}  // namespace quillmesh::core::base
