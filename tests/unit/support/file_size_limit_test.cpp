#include "file_size_limit.h"

#include <gtest/gtest.h>

#include <csignal>

namespace quillmesh::testing {
namespace {

// A child whose end cannot be waited for (SIGCHLD ignored: the kernel reaps it at once) is no
// child that answered 0: a test reading the answer fails instead of passing unseen.
TEST(FileSizeLimit, AChildThatCannotBeWaitedForIsNoAnswer) {
    EXPECT_EQ(exit_code_with_file_size_limit(1 << 20, [] { return 0; }), 0);
    auto* const before = ::signal(SIGCHLD, SIG_IGN);
    const int code = exit_code_with_file_size_limit(1 << 20, [] { return 0; });
    ::signal(SIGCHLD, before);
    EXPECT_EQ(code, -1);
}

}  // namespace
}  // namespace quillmesh::testing
