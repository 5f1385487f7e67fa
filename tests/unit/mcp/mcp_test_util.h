// Helpers for the MCP tests: environment changes that undo themselves, and the fixture root.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quillmesh::testing {

class McpEnv {
  public:
    ~McpEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string mcp_fixture_root() {
    return std::string(QUILLMESH_FIXTURES) + "/mcp/root";
}

}  // namespace quillmesh::testing
