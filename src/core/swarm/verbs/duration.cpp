/*
 * Splits an age text into its number characters and a unit, then multiplies the two into whole
 * seconds. The scan ends at the first character that is neither number nor blank, and what follows
 * is the unit, so "1h30m" is read as 1 with unit "h30m" and gives 3600.
 */
#include "core/swarm/verbs/duration.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/paths.h"
#include "core/base/strings.h"

namespace quillmesh::core::swarm {

namespace {

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '.';
}

// The longest leading "digits [. digits]" of `number`; no digit at all reads as 0.
double leading_value(const std::string& number) {
    size_t end = 0;
    while (end < number.size() && number[end] >= '0' && number[end] <= '9') ++end;
    // Only one point is taken: "1.5.2" reads as 1.5, and ".5" as 0.5.
    if (end < number.size() && number[end] == '.') {
        ++end;
        while (end < number.size() && number[end] >= '0' && number[end] <= '9') ++end;
    }
    const std::string part = number.substr(0, end);
    // A lone "." passes the caller's check for an empty number but holds no digit, so it ends here
    // as 0.
    if (part.find_first_of("0123456789") == std::string::npos) return 0;
    double value = 0;
    const auto [ptr, ec] =
        std::from_chars(part.data(), part.data() + part.size(), value, std::chars_format::fixed);
    (void)ptr;
    // Hundreds of digits overflow the double: that is simply a very long time.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
    return value;
}

}  // namespace

Result<int32_t> parse_duration(std::string_view text) {
    using Out = Result<int32_t>;
    const std::string s = base::to_lower_ascii(base::trim(text));
    if (s.empty()) return Out::failure("empty duration");

    std::string number;
    std::string unit;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_number_char(c)) {
            number += c;
        } else if (c == ' ' || c == '\t') {
            // Skipping blanks joins the digits around them: "1 0d" is ten days.
            continue;
        } else {
            unit = base::trim(std::string_view(s).substr(i));
            break;
        }
    }
    // A sign is no number character, so "-5d" leaves the number empty and fails here.
    if (number.empty()) return Out::failure("invalid duration: " + std::string(text));

    const double value = leading_value(number);
    double factor = 1;
    // Must come before the switch, which would take "5ms" for five minutes by its first letter.
    if (unit.starts_with("ms")) return Out::failure("unsupported duration unit: " + unit);
    if (!unit.empty()) {
        switch (unit[0]) {
            case 's':
                factor = 1;
                break;
            case 'm':
                factor = 60;
                break;
            case 'h':
                factor = 3600;
                break;
            case 'd':
                factor = 86400;
                break;
            case 'w':
                factor = 604800;
                break;
            default:
                return Out::failure("unknown duration unit: " + unit + " (use s,m,h,d,w e.g. 7d)");
        }
    }
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // Fractions are applied before the cut: "1.5d" gives 129600, while "0.5s" gives 0.
    const double seconds = std::trunc(value * factor);
    // Compared as doubles before the cast, because casting a value outside int32_t is undefined.
    // "3550w" gives 2147040000; "3551w" would be 2147644800 and is capped. Infinity fails the
    // comparison too and is capped the same way.
    if (!(seconds < static_cast<double>(kMax))) return kMax;
    return static_cast<int32_t>(seconds);
}

}  // namespace quillmesh::core::swarm
