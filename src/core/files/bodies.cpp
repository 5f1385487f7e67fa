// The JSON answers of the file routes.
#include "core/files/files.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::files {

namespace json = platform::json;

// Members appear in the order of the calls, and `nodes` is written even when empty:
// `{"ok":true,"root":".","nodes":[]}`. The tree goes out as one flat array, in which `path` and
// `depth` place each node.
std::string to_json(const WorkspaceFileListResponse& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).member("root", body.root).key("nodes").begin_array();
    for (const auto& n : body.nodes)
        w.begin_object()
            .member("name", n.name)
            .member("path", n.path)
            .member("kind", n.kind)
            .member("size", n.size)
            .member("depth", n.depth)
            .member("masked", n.masked)
            .end_object();
    w.end_array().end_object();
    return w.take();
}

// Every member is written whatever the outcome. A masked file of 120 bytes gives an empty
// `content`, `size` 120 and `masked` true, so a reader must check the flags before taking the file
// for empty.
std::string to_json(const WorkspaceFileReadResponse& body) {
    json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("path", body.path)
        .member("name", body.name)
        .member("content", body.content)
        .member("size", body.size)
        .member("binary", body.binary)
        .member("truncated", body.truncated)
        .member("masked", body.masked)
        .end_object();
    return w.take();
}

// `query` is the trimmed text as it was asked, not the lower-cased form used for matching.
std::string to_json(const WorkspaceFileSearchResponse& body) {
    json::Writer w;
    w.begin_object().member("ok", body.ok).member("query", body.query).key("hits").begin_array();
    for (const auto& h : body.hits)
        w.begin_object()
            .member("path", h.path)
            .member("line", h.line)
            .member("snippet", h.snippet)
            .end_object();
    w.end_array().end_object();
    return w.take();
}

// `ok` is copied from the struct, where it starts out true.
std::string to_json(const WorkspaceFileWriteResponse& body) {
    json::Writer w;
    w.begin_object()
        .member("ok", body.ok)
        .member("message", body.message)
        .member("path", body.path)
        .end_object();
    return w.take();
}

}  // namespace quillmesh::core::files
