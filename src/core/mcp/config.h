// mcp-config.json: the user's record of the MCP providers set up on this machine. It holds
// variable names, never their values.
#pragma once

#include <string>

#include "core/base/file_lock.h"
#include "core/base/fs_service.h"
#include "core/mcp/mcp_types.h"
#include "platform/result.h"

namespace quillmesh::core::mcp {

// <config dir>/mcp-config.json; "" when there is no home to put it in.
std::string default_mcp_config_path();

// A missing, empty or undecodable file reads as no providers; a file that stands there but
// cannot be read (a FIFO, a directory, one over the cap) fails with its path and why.
Result<McpConfig> read_mcp_config(const std::string& path);

// As read_mcp_config, but never fails: for readers whose answer never fails on the file.
McpConfig load_mcp_config(const std::string& path);

// As read_mcp_config, but a file that cannot be decoded is an error too, so a writer does not
// replace the user's data with an empty configuration.
Result<McpConfig> load_mcp_config_for_update(const std::string& path);

// An exclusive lock on the configuration for one load-change-save pass, so setups and
// uninstalls running at once (API workers or several processes) lose no entry. It makes the
// configuration's directory first; when the lock cannot be taken the pass must not write.
class McpConfigLock {
  public:
    explicit McpConfigLock(const std::string& config_path);
    // The lock's error when it is not held.
    Status status() const { return lock_.status(); }

  private:
    base::FileLock lock_;
};

// The single-line file text: keys byte-ordered, no white space, one final line feed.
std::string mcp_config_text(const McpConfig& config);

// Writes the text through `fs.write_atomic`; the previous file stays on failure.
Status save_mcp_config(const std::string& path, const McpConfig& config,
                       const base::FsService& fs = {});

// JSON string escaping with every non-ASCII character as \u (surrogate pairs above U+FFFF,
// lowercase hex).
std::string escape_json_ascii(std::string_view text);

}  // namespace quillmesh::core::mcp
