// How a command's result reaches the user: text, JSON or nothing, and its exit code.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/command_result.h"

namespace quillmesh::cli {

enum class OutputMode : int { text = 0, json = 1, quiet = 2 };

// The compact JSON document of a result: five members, non-ASCII text as \u escapes.
std::string command_result_json(const core::CommandResult& result);

// Prints the result as the mode says and returns 0 when it is ok, else 1.
int render(const core::CommandResult& result, OutputMode mode);
// As render, with `text` in place of the message in text mode unless it is empty: a terminal
// gets names with their control bytes escaped, JSON keeps them as they are.
int render(const core::CommandResult& result, OutputMode mode, const std::string& text);

// As render(result, mode, text), for a command whose lines may show names, paths or excerpts
// from outside: without `text`, a terminal gets the message with its control bytes escaped line
// by line; JSON keeps them as JSON escapes them.
int render_escaped(const core::CommandResult& result, OutputMode mode,
                   const std::string& text = {});
// As render_escaped, for messages of tab-separated columns: their tabs stay too.
int render_fields(const core::CommandResult& result, OutputMode mode);
// As render_escaped, for messages that carry a JSON reader's decode excerpts: the reader's colour
// codes around the failing value stay, every other control byte is escaped.
int render_with_excerpts(const core::CommandResult& result, OutputMode mode);

// Produces a message piece by piece, handing each piece to the function it is given.
using MessageProducer = std::function<void(const std::function<void(std::string_view)>&)>;

// As `render` for `head` with the message `produce` makes (head's own message is empty): the
// message goes out as it is made and is never held whole, on a terminal escaped as
// render_escaped escapes it.
int render_streamed(const core::CommandResult& head, OutputMode mode,
                    const MessageProducer& produce);

// Writes bytes to standard output unchanged; a failed write stops the output and is named on
// standard error (unless the reader left: EPIPE).
void write_stdout(std::string_view text);

}  // namespace quillmesh::cli
