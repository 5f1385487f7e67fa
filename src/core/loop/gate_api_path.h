// Where a gh call goes: the path of a `gh api` call read as gh builds the URL from it, and a
// repository named as gh names one. The gate tests actions and targets on these readings only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::loop {

struct ApiPath {
    // Below the API root, decoded, without query, fragment, leading or trailing "/", and
    // without the root's own "api/v3" written again in front.
    std::string path;
    std::vector<std::string> segments;  // none for the API root
    bool graphql = false;  // the path is the one segment "graphql": the GraphQL endpoint
    // Why the gate cannot tell where the request goes; "" when it can. A scheme and host, an
    // empty, "." or ".." segment, an encoded "/", a broken escape and a placeholder gh fills
    // from the local repository (other than the owner and name after "repos") are refused.
    std::string refusal;
};
ApiPath read_api_path(std::string_view word);

// A placeholder segment ("{owner}" or "{repo}"): its text is only known to gh.
bool api_path_placeholder(std::string_view segment);

// A repository as gh reads one: OWNER/NAME on the default host, or HOST/OWNER/NAME. Both
// fields are "" when the text is neither (a URL included); `host` is "" for the default host.
struct GhRepoName {
    std::string host;
    std::string repo;
};
GhRepoName read_gh_repo_name(std::string_view text);

// A host name with an optional port, as gh must be given one: letters, digits, "." and "-",
// then ":" and digits. gh builds every URL from it, so anything more (a path, "?", "#") would
// move the request elsewhere.
bool gh_host_readable(std::string_view host);

}  // namespace quillmesh::core::loop
