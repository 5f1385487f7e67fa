// Guards for tests that change process-wide state: environment variables and the current
// directory. Each restores what it changed when it goes out of scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace quillmesh::testing {

class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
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

    // Points HOME, USERPROFILE and the XDG directories into `home`, so per-user files the
    // code under test writes (configuration, locks) stay in the test's own tree.
    void sandbox_home(const std::string& home) {
        set("HOME", home);
        set("USERPROFILE", home);
        set("XDG_CONFIG_HOME", home + "/.config");
        set("XDG_DATA_HOME", home + "/.local/share");
        set("XDG_CACHE_HOME", home + "/.cache");
        // What a program keeps for the session's time goes below the home's cache instead.
        unset("XDG_RUNTIME_DIR");
    }

  private:
    // Only the first change of a name records it, so the value from before the guard returns.
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class CwdGuard {
  public:
    // Throws when the directory cannot be entered, which fails the test that asked.
    explicit CwdGuard(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    ~CwdGuard() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }

  private:
    std::filesystem::path old_;
};

}  // namespace quillmesh::testing
