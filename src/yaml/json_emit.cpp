/*
 * Appends a value tree to a string as JSON with no spaces between tokens. emit_any_as_json
 * switches on the kind of a value and calls itself for the members of arrays and maps, leaving
 * floats to write_float. They all append to the same caller-owned string, and to_json is the
 * wrapper that starts an empty one.
 */
#include "yaml/json_emit.h"

#include <charconv>
#include <cmath>

#include "platform/json/json_writer.h"

namespace quillmesh::yaml {

namespace {

// A finite float is written with a point or an exponent, so 2 becomes "2.0" and stays distinct
// from the integer 2.
void write_float(std::string& out, double x) {
    // JSON has no infinity or NaN; the reader never makes one, but a hand-built tree might.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0) {
        // -0.0 == 0 holds, so only the sign bit tells the two zeros apart.
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    double a = std::fabs(x);
    if (a >= 0.0001 && a < 1000000) {
        // Without a precision, to_chars gives the shortest digits that read back as the same
        // double, so 3.0 comes out as "3" and needs the ".0" below.
        auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
        out += s;
        if (s.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    // The exponent already marks the number as a float: 1000000 becomes "1e+06".
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    out.append(buf, r.ptr);
}

}  // namespace

void emit_any_as_json(std::string& out, const Any& v) {
    switch (v.kind()) {
        case Any::Kind::Null:
            out += "null";
            break;
        case Any::Kind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case Any::Kind::String:
            platform::json::append_string(out, v.as_string(), false);
            break;
        case Any::Kind::UInt:
            out += std::to_string(v.as_uint());
            break;
        case Any::Kind::Int:
            out += std::to_string(v.as_int());
            break;
        case Any::Kind::Float:
            write_float(out, v.as_float());
            break;
        case Any::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out += ',';
                first = false;
                emit_any_as_json(out, item);
            }
            out += ']';
            break;
        }
        case Any::Kind::Map: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.as_map().entries) {
                if (!first) out += ',';
                first = false;
                platform::json::append_string(out, key, false);
                out += ':';
                emit_any_as_json(out, item);
            }
            out += '}';
            break;
        }
    }
}

std::string to_json(const Any& value) {
    std::string out;
    out.reserve(256);
    emit_any_as_json(out, value);
    return out;
}

}  // namespace quillmesh::yaml
