/*
 * Ends the process over a failure nobody looked at: one line with its place and error goes to the
 * reporter, or to standard error when none is set, and then the process aborts.
 */
#include "platform/result.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text/escape.h"

namespace quillmesh {

namespace {

std::atomic<DroppedFailureReporter> reporter{nullptr};

// The file as the developer knows it, below the source tree; the build's absolute path says
// nothing more.
std::string_view shown_file(const char* file) {
    std::string_view f = file ? file : "";
#ifdef QUILLMESH_SOURCE_DIR
    const std::string_view root = QUILLMESH_SOURCE_DIR "/";
    if (f.starts_with(root)) return f.substr(root.size());
#endif
    // Without a matching root the last "/src/" decides: "/work/src/platform/a.cpp" is shown as
    // "src/platform/a.cpp".
    const size_t src = f.rfind("/src/");
    return src == std::string_view::npos ? f : f.substr(src + 1);
}

}  // namespace

void set_dropped_failure_reporter(DroppedFailureReporter r) noexcept {
    reporter.store(r);
}

namespace result_detail {

void dropped(MadeAt where, std::string_view error) noexcept {
    std::string line = "internal error: a failure was dropped at ";
    line += shown_file(where.file);
    line += ':';
    line += std::to_string(where.line);
    line += ": ";
    // Escaped, so a line feed in the error cannot split the report.
    platform::text::append_escaped(line, error);
    line += '\n';
    if (auto r = reporter.load()) {
        r(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    std::abort();
}

}  // namespace result_detail

}  // namespace quillmesh
