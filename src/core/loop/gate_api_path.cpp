#include "core/loop/gate_api_path.h"

#include <algorithm>
#include <cctype>

#include "core/base/strings.h"
#include "platform/text/decode.h"

namespace quillmesh::core::loop {

namespace {

// Bytes a server may read otherwise than the gate: controls, blanks, backslashes and
// anything outside ASCII.
bool unreadable_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7F || c == '\\';
}

}  // namespace

bool api_path_placeholder(std::string_view segment) {
    return segment == "{owner}" || segment == "{repo}";
}

ApiPath read_api_path(std::string_view word) {
    ApiPath out;
    auto refuse = [&](const std::string& why) {
        out = ApiPath{};
        out.refusal = "gh api path '" + base::escape_control_bytes(word) + "' " + why;
        return out;
    };
    // gh requests a word with a scheme as it stands, wherever it points.
    if (word.find("://") != std::string_view::npos)
        return refuse("names a scheme and host: the gate reads only paths below the API root");
    if (std::any_of(word.begin(), word.end(), unreadable_byte))
        return refuse("holds a byte the gate does not read in a path");
    // The URL's query and fragment choose no endpoint; gh drops one leading "/".
    std::string_view p = word.substr(0, word.find_first_of("?#"));
    if (p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    if (p.empty()) return out;
    const auto raw = base::split_exact(p, '/');
    std::vector<bool> placeholder;
    for (const std::string_view seg : raw) {
        if (seg.empty()) return refuse("has an empty segment");
        if (seg.find_first_of("{}") != std::string_view::npos) {
            if (!api_path_placeholder(seg))
                return refuse("holds a placeholder or brace the gate cannot read");
            out.segments.emplace_back(seg);
            placeholder.push_back(true);
            continue;
        }
        const auto decoded = platform::text::percent_decode(seg, false);
        if (!decoded) return refuse("holds a broken %XX escape");
        if (decoded->find('/') != std::string::npos) return refuse("holds an encoded '/'");
        if (std::any_of(decoded->begin(), decoded->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\'; }))
            return refuse("holds an encoded byte the gate does not read in a path");
        if (*decoded == "." || *decoded == "..") return refuse("has a '.' or '..' segment");
        out.segments.push_back(*decoded);
        placeholder.push_back(false);
    }
    // gh's own API root written again names the same endpoint below it.
    while (out.segments.size() >= 2 && !placeholder[0] && !placeholder[1] &&
           base::to_lower_ascii(out.segments[0]) == "api" &&
           base::to_lower_ascii(out.segments[1]) == "v3") {
        out.segments.erase(out.segments.begin(), out.segments.begin() + 2);
        placeholder.erase(placeholder.begin(), placeholder.begin() + 2);
    }
    // gh fills {owner} and {repo} from the local repository; only the repository's own place
    // can take them without changing what the path does.
    for (std::size_t i = 0; i < placeholder.size(); ++i)
        if (placeholder[i] && (i == 0 || i > 2 || out.segments[0] != "repos"))
            return refuse("holds a placeholder or brace the gate cannot read");
    for (const auto& seg : out.segments) out.path += (out.path.empty() ? "" : "/") + seg;
    // gh posts to the GraphQL endpoint for the one word "graphql", and on github.com its other
    // spellings reach the same endpoint; a longer path is a REST request whatever it ends in.
    out.graphql = out.segments.size() == 1 && base::to_lower_ascii(out.segments[0]) == "graphql";
    return out;
}

GhRepoName read_gh_repo_name(std::string_view text) {
    const auto parts = base::split_exact(text, '/');
    const bool readable = (parts.size() == 2 || parts.size() == 3) &&
                          std::none_of(parts.begin(), parts.end(), [](std::string_view p) {
                              return p.empty() || std::any_of(p.begin(), p.end(), unreadable_byte);
                          });
    if (!readable) return {};
    const std::string_view owner = parts[parts.size() - 2];
    const std::string_view name = parts[parts.size() - 1];
    if (owner.find_first_of(":@") != std::string_view::npos ||
        name.find_first_of(":@") != std::string_view::npos)
        return {};
    if (parts.size() == 2) return {"", std::string(text)};
    // Anything but a host (git@, ssh:) is a URL to gh.
    const std::string_view host = parts[0];
    if (!gh_host_readable(host)) return {};
    return {base::to_lower_ascii(host), std::string(owner) + "/" + std::string(name)};
}

bool gh_host_readable(std::string_view host) {
    const auto colon = host.find(':');
    const std::string_view name_part = host.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? "" : host.substr(colon + 1);
    return !name_part.empty() && std::all_of(name_part.begin(), name_part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
    }) && (colon == std::string_view::npos || (!port.empty() && base::all_ascii_digits(port)));
}

}  // namespace quillmesh::core::loop
