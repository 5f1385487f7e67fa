// The command line's own error record and its printer.
#pragma once

#include <cstdint>
#include <string>

#include "cli/render.h"

namespace quillmesh::cli {

enum class ErrorClass : int32_t {
    ok = 0,
    user = 1,
    config = 2,
    env = 3,
    external = 4,
    network = 5,
    internal = 6,
    usage_flags = 7,
};

// The name printed in the JSON form of an error.
const char* error_class_name(ErrorClass c);
// 2 for usage errors, 0 for ok, 1 for every other class.
int exit_code(ErrorClass c);

struct DomainError {
    ErrorClass error_class = ErrorClass::internal;
    std::string code;     // dotted identifier, such as "flag.unknown"
    std::string message;  // one line for a human reader

    int exit_code() const { return cli::exit_code(error_class); }
};

DomainError err_user(std::string code, std::string message);
DomainError err_env(std::string code, std::string message);
DomainError err_usage_flags(std::string code, std::string message);

// Text mode: the message alone on standard error. JSON mode: one compact object on
// standard output. Quiet: nothing. Returns the class's exit code in every mode.
int render_error(const DomainError& error, OutputMode mode);

}  // namespace quillmesh::cli
