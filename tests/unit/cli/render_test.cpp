/*
 * Checks what the renderers write, to which stream, and which exit code they return. Since they
 * print to the process's own output, capture points descriptors 1 and 2 at temporary files while a
 * callback runs and hands back both texts with the code. Results and domain errors are each tried
 * in text, JSON and quiet mode, and the dispatch helpers are held to the same error format.
 */
#include "cli/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "cli/dispatch.h"
#include "cli/domain_error.h"

using quillmesh::cli::OutputMode;
using quillmesh::core::CommandResult;

namespace {

struct Captured {
    std::string out;
    std::string err;
    int code;
};

// Runs `fn` with standard output and error sent to temporary files.
Captured capture(const std::function<int()>& fn) {
    // Text already buffered has to leave before the switch, or earlier test output would land in
    // the temporary file.
    std::fflush(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    // The saved duplicates are the only way back to the real streams once dup2 has replaced
    // descriptors 1 and 2.
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    int code = fn();
    // The flush must come before the streams are restored; otherwise buffered output of `fn` would
    // go to the real terminal and be absent from the capture.
    std::fflush(nullptr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    auto slurp = [](FILE* f) {
        std::string s;
        // The descriptors share one file offset, which stands at the end after the writes, so
        // reading has to start over from the beginning. Closing the file afterwards also deletes
        // it.
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
        return s;
    };
    return {slurp(out), slurp(err), code};
}

// Two data entries and one check, so that the JSON test can see separators, member order and
// nesting.
CommandResult sample() {
    CommandResult r;
    r.command = "c";
    r.ok = false;
    r.message = "m";
    r.data.set("a", "1");
    r.data.set("b", "2");
    r.checks.push_back({"s", "t", "warn", "d"});
    return r;
}

// The exact string fixes member order and the lack of spaces. Empty data and checks still appear,
// as {} and [], so readers can rely on all five members.
TEST(RenderJson, FiveMembersInOrderCompact) {
    EXPECT_EQ(
        quillmesh::cli::command_result_json(sample()),
        "{\"command\":\"c\",\"ok\":false,\"message\":\"m\",\"data\":{\"a\":\"1\",\"b\":\"2\"},"
        "\"checks\":[{\"category\":\"s\",\"name\":\"t\",\"status\":\"warn\",\"detail\":\"d\"}]}");
    CommandResult empty;
    empty.ok = true;
    EXPECT_EQ(quillmesh::cli::command_result_json(empty),
              "{\"command\":\"\",\"ok\":true,\"message\":\"\",\"data\":{},\"checks\":[]}");
}

// Setting "version" again changes its value to 4 but keeps its first place, ahead of "engine" and
// "commit".
TEST(RenderJson, DataKeepsInsertionOrderAndReplacesInPlace) {
    CommandResult r;
    r.data.set("version", "1");
    r.data.set("engine", "2");
    r.data.set("commit", "3");
    r.data.set("version", "4");
    EXPECT_NE(quillmesh::cli::command_result_json(r).find(
                  "{\"version\":\"4\",\"engine\":\"2\",\"commit\":\"3\"}"),
              std::string::npos);
}

TEST(Render, ModesAndExitCodes) {
    struct Case {
        std::string message;
        bool ok;
        OutputMode mode;
        std::string out;
        int code;
    } cases[] = {
        {"", true, OutputMode::text, "\n", 0},
        {"line\n", true, OutputMode::text, "line\n\n", 0},
        {"failed", false, OutputMode::text, "failed\n", 1},
        {"x", false, OutputMode::quiet, "", 1},
        {"x", true, OutputMode::quiet, "", 0},
        {"caf\xc3\xa9", false, OutputMode::json,
         "{\"command\":\"t\",\"ok\":false,\"message\":\"caf\\u00e9\",\"data\":{},\"checks\":[]}\n",
         1},
    };
    for (const auto& c : cases) {
        CommandResult r;
        r.command = "t";
        r.ok = c.ok;
        r.message = c.message;
        auto got = capture([&] { return quillmesh::cli::render(r, c.mode); });
        EXPECT_EQ(got.out, c.out) << c.message;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.code, c.code);
    }
}

// Text errors go to standard error, but JSON errors go to standard output, so a reader of that
// stream always finds an object there. In that object "ok" is the string "false", unlike the
// boolean in a command result. Usage errors exit with 2; the environment, user and internal errors
// tried here exit with 1.
TEST(RenderError, TextJsonQuietAndExitCodeByClass) {
    using namespace quillmesh::cli;
    auto e = err_usage_flags("flag.unknown", "unknown flag: --bogus");
    auto text = capture([&] { return render_error(e, OutputMode::text); });
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "unknown flag: --bogus\n");
    EXPECT_EQ(text.code, 2);
    auto js = capture([&] { return render_error(e, OutputMode::json); });
    EXPECT_EQ(js.out,
              "{\"ok\":\"false\",\"code\":\"flag.unknown\",\"class\":\"usage_flags\","
              "\"message\":\"unknown flag: --bogus\"}\n");
    EXPECT_EQ(js.err, "");
    auto quiet =
        capture([&] { return render_error(err_env("root.missing", "x"), OutputMode::quiet); });
    // Joining both streams shows in one comparison that quiet mode writes to neither.
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(quiet.code, 1);
    EXPECT_EQ(err_user("a", "b").exit_code(), 1);
    EXPECT_EQ(exit_code(ErrorClass::ok), 0);
    EXPECT_EQ(exit_code(ErrorClass::internal), 1);
    EXPECT_STREQ(error_class_name(ErrorClass::network), "network");
}

// Each helper wraps a plain message in a fixed code and class, which then decides the exit code:
// refused arguments become flag.invalid and 2, a missing root becomes root.missing and 1.
TEST(DispatchErrors, RefusedArgumentsAndMissingRoot) {
    using namespace quillmesh::cli;
    auto refused =
        capture([] { return refuse_arguments("--name requires an argument", OutputMode::json); });
    EXPECT_EQ(refused.out,
              "{\"ok\":\"false\",\"code\":\"flag.invalid\",\"class\":\"usage_flags\","
              "\"message\":\"--name requires an argument\"}\n");
    EXPECT_EQ(refused.code, 2);
    auto missing = capture([] {
        return report_missing_root("Cannot locate quillmesh root (set QUILLMESH_ROOT)",
                                   OutputMode::text);
    });
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "Cannot locate quillmesh root (set QUILLMESH_ROOT)\n");
    EXPECT_EQ(missing.code, 1);
    auto missing_json = capture([] { return report_missing_root("x", OutputMode::json); });
    EXPECT_NE(missing_json.out.find("\"code\":\"root.missing\",\"class\":\"env\""),
              std::string::npos);
}

}  // namespace
