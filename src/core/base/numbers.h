// The forgiving number reading and the number text shared by the command line and the cores.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmesh::core::base {

// Never fails: an optional sign, an optional 0x/0o/0b prefix, digits with single "_"
// separators; reading stops at the first other character; malformed separators give 0;
// the result is clamped to the signed 32-bit range.
int32_t lenient_int(std::string_view text);

// Shortest text that reads back as the same double: plain between 1e-4 and 1e6,
// exponent form otherwise; "0.0", "-0.0", "nan", "+inf", "-inf" for the special values.
std::string format_double(double v);

// Reads `text` whole as a decimal number (no sign for unsigned types); false when any of it
// is not one, leaving `out` unspecified. For the numbers of files the program writes itself.
template <class T>
bool exact_number(std::string_view text, T& out) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc{} && r.ptr == text.data() + text.size();
}

}  // namespace quillmesh::core::base
