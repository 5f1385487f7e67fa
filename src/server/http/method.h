// The request methods: one enumeration of 39 names, in the order the route declarations and
// request lines are mapped through.
#pragma once

#include <array>
#include <string_view>

namespace quillmesh::server {

// The values are left to count up from 0 because they double as indexes into method_names: GET is
// 0, PATCH is 24. A method inserted, removed or moved here needs the same change at the same place
// in that table, or each name after it maps to the wrong method. Giving an enumerator an explicit
// value would break the mapping as well.
enum class Method {
    GET,
    HEAD,
    POST,
    PUT,
    ACL,
    BASELINE_CONTROL,
    BIND,
    CHECKIN,
    CHECKOUT,
    CONNECT,
    COPY,
    // The underscore belongs to the enumerator alone; the table holds the word as DELETE.
    DELETE_,
    LABEL,
    LINK,
    LOCK,
    MERGE,
    MKACTIVITY,
    MKCALENDAR,
    MKCOL,
    MKREDIRECTREF,
    MKWORKSPACE,
    MOVE,
    OPTIONS,
    ORDERPATCH,
    PATCH,
    PRI,
    PROPFIND,
    PROPPATCH,
    REBIND,
    REPORT,
    SEARCH,
    TRACE,
    UNBIND,
    UNCHECKOUT,
    UNLINK,
    UNLOCK,
    UPDATE,
    UPDATEREDIRECTREF,
    // Index 38, the last of the table. The enumerators with an underscore inside the name, this
    // one and BASELINE_CONTROL, have a hyphen in their table word.
    VERSION_CONTROL,
};

// The size is written out, so a name too many fails to compile, but one too few does not: the last
// entry would be an empty view, which method_from_word would match with an empty word.
inline constexpr std::array<std::string_view, 39> method_names = {"GET",
                                                                  "HEAD",
                                                                  "POST",
                                                                  "PUT",
                                                                  "ACL",
                                                                  "BASELINE-CONTROL",
                                                                  "BIND",
                                                                  "CHECKIN",
                                                                  "CHECKOUT",
                                                                  "CONNECT",
                                                                  "COPY",
                                                                  "DELETE",
                                                                  "LABEL",
                                                                  "LINK",
                                                                  "LOCK",
                                                                  "MERGE",
                                                                  "MKACTIVITY",
                                                                  "MKCALENDAR",
                                                                  "MKCOL",
                                                                  "MKREDIRECTREF",
                                                                  "MKWORKSPACE",
                                                                  "MOVE",
                                                                  "OPTIONS",
                                                                  "ORDERPATCH",
                                                                  "PATCH",
                                                                  "PRI",
                                                                  "PROPFIND",
                                                                  "PROPPATCH",
                                                                  "REBIND",
                                                                  "REPORT",
                                                                  "SEARCH",
                                                                  "TRACE",
                                                                  "UNBIND",
                                                                  "UNCHECKOUT",
                                                                  "UNLINK",
                                                                  "UNLOCK",
                                                                  "UPDATE",
                                                                  "UPDATEREDIRECTREF",
                                                                  "VERSION-CONTROL"};

// Exact, case-sensitive; any other word is GET.
inline Method method_from_word(std::string_view word) {
    // The position of the match is the enumerator's value: "PUT" is found at 3 and becomes
    // Method::PUT.
    for (std::size_t i = 0; i < method_names.size(); ++i)
        if (method_names[i] == word) return static_cast<Method>(i);
    // Reached by "post" or an empty word too, so a result of GET does not prove that GET was asked
    // for. A caller that has to tell them apart needs the word itself, which Ctx keeps in
    // method_word.
    return Method::GET;
}

// Indexes without a bounds check, so m has to be one of the enumerators and not a number cast from
// elsewhere.
inline std::string_view method_name(Method m) {
    return method_names[static_cast<std::size_t>(m)];
}

}  // namespace quillmesh::server
