/*
 * Checks how the HTTP client library is loaded at run time: what a failed load reports, that the
 * process-wide instance is complete and shared, and that a plain start of the program does not
 * load libcurl at all.
 */
#include <gtest/gtest.h>

#include "platform/http/curl_library.h"
#include "test_support.h"

namespace h = quillmesh::platform::http;
using quillmesh::testing::TempDir;

TEST(CurlLibrary, LoadFailuresNameTheLibraryAndTheCause) {
    struct Case {
        const char* name;
        const char* why;
    } cases[] = {
        {"libquillmesh-absent.so.0", "cannot open shared object file"},
        // A library that loads but is not libcurl.
        {"libc.so.6", "no symbol curl_global_init"},
    };
    for (const auto& c : cases) {
        h::CurlLibrary lib = h::load_curl_library(c.name);
        EXPECT_FALSE(lib.ok()) << c.name;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(
            lib.error.rfind(std::string("cannot load the HTTP client library ") + c.name + ": ", 0),
            0u)
            << lib.error;
        EXPECT_NE(lib.error.find(c.why), std::string::npos) << lib.error;
        // Holds for libc.so.6 too, which opens but lacks the first symbol: a failed load leaves
        // this function pointer null.
        EXPECT_EQ(lib.easy_perform, nullptr) << c.name;
    }
}

TEST(CurlLibrary, ProcessWideLibraryIsComplete) {
    const h::CurlLibrary& lib = h::curl_library();
    ASSERT_TRUE(lib.ok()) << lib.error;
    // Two calls must return the same object, not two loaded copies.
    EXPECT_EQ(&lib, &h::curl_library());
    EXPECT_NE(lib.easy_setopt, nullptr);
}

// Start-up cost: libcurl and its dozens of dependencies load only when a download runs.
TEST(CurlLibrary, ExecutableStartsWithoutIt) {
    TempDir t;
    auto env = quillmesh::testing::hermetic_env(t.path());
    // Makes the glibc loader list on standard error the libraries it looks for.
    env["LD_DEBUG"] = "libs";
    auto out = quillmesh::testing::run_quillmesh({"--version"}, env);
    EXPECT_EQ(out.code, 0) << out.err;
    // Without this check, a run that printed no trace would pass the next one for the wrong
    // reason.
    ASSERT_NE(out.err.find("libc.so.6"), std::string::npos) << "no loader trace:\n" << out.err;
    EXPECT_EQ(out.err.find("libcurl"), std::string::npos) << out.err;
}
