// Reading the parts of a request that the dispatcher needs: the path and query of the target,
// and the form fields of a body.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::server {

struct ParsedTarget {
    std::string path;  // percent-decoded
    std::map<std::string, std::string> query;
    // The query's names given more than once, each once, in byte order.
    std::vector<std::string> query_repeated;
};

// The target as origin form ("/a/b?x=1") or absolute form ("http://h/a"); none when it is
// neither or holds a broken %XX escape in its path.
std::optional<ParsedTarget> parse_target(std::string_view target);

// "a=1&b=2" into a map; the first occurrence of a key wins, and `repeated` (when given) gets
// the names given more than once. Broken escapes keep their text.
std::map<std::string, std::string> parse_query(std::string_view query,
                                               std::vector<std::string>* repeated = nullptr);

// The form fields of an urlencoded or multipart body (uploaded files by their field name).
// Other content types give no fields. A malformed multipart body gives the reason.
struct FormParse {
    std::map<std::string, std::string> fields;
    std::string error;  // empty on success
};
FormParse parse_form(std::string_view content_type, std::string_view body);

}  // namespace quillmesh::server
