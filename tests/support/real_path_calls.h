// Counting the calls to realpath(3) in this process, so a test can show that a reader resolves
// a root once instead of every path below it. The realpath defined beside the counter takes the
// C library's place in a test binary that uses the counter, and hands every call on to it.
#pragma once

namespace quillmesh::testing {

// The calls made so far, by every thread.
long real_path_calls();

}  // namespace quillmesh::testing
