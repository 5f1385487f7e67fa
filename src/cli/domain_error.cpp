/*
 * Turns a failure into what the user sees and the exit code the process ends with. A DomainError,
 * made by one of the err_ helpers or directly, goes to render_error, which prints it in the form
 * the output mode asks for and returns the code derived from its class. The class alone decides
 * that code; the dotted code and the message are only printed.
 */
#include "cli/domain_error.h"

#include <cstdio>

#include "platform/json/json_writer.h"
#include "platform/text/escape.h"

namespace quillmesh::cli {

const char* error_class_name(ErrorClass c) {
    switch (c) {
        case ErrorClass::ok:
            return "ok";
        case ErrorClass::user:
            return "user";
        case ErrorClass::config:
            return "config";
        case ErrorClass::env:
            return "env";
        case ErrorClass::external:
            return "external";
        case ErrorClass::network:
            return "network";
        case ErrorClass::internal:
            return "internal";
        case ErrorClass::usage_flags:
            return "usage_flags";
    }
    // Reached only for a number outside the enumeration, such as one made by a cast. The switch
    // has no default label, so a compiler can warn when a new class lacks a case.
    return "internal";
}

int exit_code(ErrorClass c) {
    if (c == ErrorClass::ok) return 0;
    return c == ErrorClass::usage_flags ? 2 : 1;
}

DomainError err_user(std::string code, std::string message) {
    return {ErrorClass::user, std::move(code), std::move(message)};
}
DomainError err_env(std::string code, std::string message) {
    return {ErrorClass::env, std::move(code), std::move(message)};
}
DomainError err_usage_flags(std::string code, std::string message) {
    return {ErrorClass::usage_flags, std::move(code), std::move(message)};
}

int render_error(const DomainError& e, OutputMode mode) {
    if (mode == OutputMode::json) {
        platform::json::WriteOptions opt;
        // Characters outside ASCII are written as JSON escapes, so the output stays plain ASCII
        // whatever the message quotes.
        opt.escape_non_ascii = true;
        platform::json::Writer w(opt);
        // "ok" is the quoted text "false" here, unlike the boolean of a command result.
        w.begin_object()
            .member("ok", "false")
            .member("code", e.code)
            .member("class", error_class_name(e.error_class))
            .member("message", e.message)
            .end_object();
        write_stdout(w.str() + "\n");
    } else if (mode == OutputMode::text) {
        // Text still buffered for standard output goes out first, so the error follows it when
        // both streams share a terminal.
        std::fflush(stdout);
        // The message may quote words of the command line: each line is escaped.
        std::string line = platform::text::escape_control_bytes_by_line(e.message) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return e.exit_code();
}

}  // namespace quillmesh::cli
