/*
 * Splits a request target into path and query, and turns query strings and form bodies into maps
 * of decoded names and values. parse_target hands what follows the question mark to parse_query,
 * which parse_form also uses for urlencoded bodies, while multipart bodies go through
 * parse_multipart. Where a name is repeated, the first value stays. Bad escapes are refused in a
 * path but kept as plain text in a query, and multipart faults are reported in the error field.
 */
#include "server/http/url.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/text/decode.h"

namespace quillmesh::server {

using platform::text::percent_decode;

namespace {

// Text that does not decode is returned as it came, so one bad escape does not cost the rest of
// the query.
std::string lenient_decode(std::string_view text) {
    auto d = percent_decode(text, true);
    return d ? *d : std::string(text);
}

// The value of a parameter such as boundary="x" inside a header value.
std::string header_param(std::string_view value, std::string_view name) {
    // The search runs on the lowered copy while the result is cut from value at the same
    // positions, so a boundary keeps its case. name has to be given in lower case.
    std::string lower = core::base::to_lower_ascii(value);
    std::size_t pos = 0;
    while ((pos = lower.find(name, pos)) != std::string::npos) {
        // Keeps a name from matching the tail of a longer one: in form-data; filename="a";
        // name="b", the first hit for name follows an e and is passed over, and the second gives
        // b.
        bool starts =
            pos == 0 || lower[pos - 1] == ';' || lower[pos - 1] == ' ' || lower[pos - 1] == '\t';
        std::size_t eq = pos + name.size();
        if (starts && eq < lower.size() && lower[eq] == '=') {
            std::string_view rest = value.substr(eq + 1);
            if (!rest.empty() && rest.front() == '"') {
                auto close = rest.find('"', 1);
                return std::string(rest.substr(
                    1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            }
            auto end = rest.find(';');
            return core::base::trim(rest.substr(0, end));
        }
        pos = eq;
    }
    return "";
}

// "Text/Plain; charset=x" becomes "text/plain"; without a semicolon the whole value is used.
std::string media_type(std::string_view content_type) {
    return core::base::to_lower_ascii(
        core::base::trim(content_type.substr(0, content_type.find(';'))));
}

// On an error, fields still holds the parts read before it, so look at error first.
FormParse parse_multipart(std::string_view content_type, std::string_view body) {
    FormParse out;
    std::string boundary = header_param(content_type, "boundary");
    if (boundary.empty()) {
        out.error = "multipart body without a boundary";
        return out;
    }
    const std::string delimiter = "--" + boundary;
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) {
        out.error = "multipart boundary not found";
        return out;
    }
    pos += delimiter.size();
    while (true) {
        // pos is just past a delimiter here. At the very end of the body both views are empty,
        // which ends as a malformed delimiter and not as a closing one.
        if (body.substr(pos, 2) == "--") return out;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") {
            out.error = "malformed multipart delimiter";
            return out;
        }
        pos += 2;
        std::size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) {
            out.error = "multipart part without a header end";
            return out;
        }
        std::string_view head = body.substr(pos, head_end - pos);
        std::string name;
        std::size_t line_start = 0;
        // head ends before its final line break, so the last line has none after it and the break
        // below ends the loop.
        while (line_start <= head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            std::string_view line =
                head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                           : line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos &&
                core::base::to_lower_ascii(core::base::trim(line.substr(0, colon))) ==
                    "content-disposition")
                name = header_param(line.substr(colon + 1), "name");
            if (line_end == std::string_view::npos) break;
            line_start = line_end + 2;
        }
        std::size_t data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, so it is searched for with
        // it and stays out of the part's data.
        std::size_t next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string_view::npos) {
            out.error = "multipart part without a closing boundary";
            return out;
        }
        if (name.empty()) {
            out.error = "multipart part without a name";
            return out;
        }
        out.fields.emplace(name, std::string(body.substr(data_start, next - data_start)));
        // Skips the line break and the delimiter, back to the state the loop starts from.
        pos = next + 2 + delimiter.size();
    }
}

}  // namespace

std::map<std::string, std::string> parse_query(std::string_view query,
                                               std::vector<std::string>* repeated) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // "a=1&&b&a=2" gives a as 1 and b as empty, with a in repeated: the empty piece is skipped and
    // the second a is not stored.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        if (!pair.empty()) {
            auto eq = pair.find('=');
            std::string key = lenient_decode(pair.substr(0, eq));
            std::string value =
                eq == std::string_view::npos ? "" : lenient_decode(pair.substr(eq + 1));
            auto [at, added] = out.emplace(std::move(key), std::move(value));
            // emplace leaves the first value in place; the search lists a name once however often
            // it returns.
            if (!added && repeated &&
                std::find(repeated->begin(), repeated->end(), at->first) == repeated->end())
                repeated->push_back(at->first);
        }
        start = end + 1;
    }
    if (repeated) std::sort(repeated->begin(), repeated->end());
    return out;
}

std::optional<ParsedTarget> parse_target(std::string_view target) {
    std::string_view rest = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.substr(0, scheme.size()) == scheme) {
            rest.remove_prefix(scheme.size());
            auto slash = rest.find_first_of("/?");
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
            break;
        }
    }
    // Refuses targets such as "*" or "host:443".
    if (rest.empty() || (rest.front() != '/' && rest.front() != '?')) return std::nullopt;
    // Cut before the question mark is looked for, so one inside the fragment does not start a
    // query.
    rest = rest.substr(0, rest.find('#'));
    auto q = rest.find('?');
    auto path = percent_decode(rest.substr(0, q), false);
    if (!path) return std::nullopt;
    ParsedTarget out;
    out.path = std::move(*path);
    if (q != std::string_view::npos)
        out.query = parse_query(rest.substr(q + 1), &out.query_repeated);
    return out;
}

FormParse parse_form(std::string_view content_type, std::string_view body) {
    std::string type = media_type(content_type);
    if (type == "application/x-www-form-urlencoded") return FormParse{parse_query(body), ""};
    if (type == "multipart/form-data") return parse_multipart(content_type, body);
    // Another media type gives no fields and no error, so the caller cannot tell it from an empty
    // form.
    return {};
}

}  // namespace quillmesh::server
