// Helpers for tests that change process-wide state: environment variables and the current
// directory. Each restores what it changed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/base/text.h"

namespace quillmesh::testing {

class EnvGuard {
  public:
    // A name that was not set before is unset again, not set to an empty value, since the two
    // differ for code that checks for null.
    ~EnvGuard() {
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
        // Only the first touch of a name is recorded. Otherwise a second set() would save the
        // test's own value as the old one.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class CwdGuard {
  public:
    // The old directory is read before the change. A failed change aborts, since the test would go
    // on writing in the wrong directory.
    explicit CwdGuard(const std::string& dir) : old_(core::base::current_dir()) {
        if (::chdir(dir.c_str()) != 0) std::abort();
    }
    ~CwdGuard() { (void)::chdir(old_.c_str()); }

  private:
    std::string old_;
};

}  // namespace quillmesh::testing
