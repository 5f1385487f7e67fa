#include "server/runtime/real_paths.h"

#include <optional>

namespace quillmesh::server {

namespace {

constexpr std::size_t kMostSpellings = 64;

}  // namespace

void RealPaths::resolve_own(const std::string& spelling) {
    // Only a spelling that is its own real path (the usual one, found from the working folder)
    // is taken without a look: one through a link may be pointed elsewhere while the server
    // runs, and is checked as any other.
    const std::string real = of(spelling);
    if (!real.empty() && real == spelling) own_spelling_ = spelling;
}

std::string RealPaths::of(const std::string& spelling) {
    using core::base::directory_identity;
    if (!own_spelling_.empty() && spelling == own_spelling_) return own_spelling_;
    const auto now = directory_identity(spelling);
    if (!now) return "";
    std::optional<Known> seen;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (auto it = known_.find(spelling); it != known_.end()) seen = it->second;
    }
    // A spelling that is not its real path also needs that path to be there still: the
    // folder may have moved, and the spelling been pointed at its new place.
    if (seen && seen->folder == *now &&
        (seen->real == spelling || directory_identity(seen->real) == now))
        return std::move(seen->real);
    std::string real = core::base::real_path(spelling);
    // Kept only when the spelling still led to the folder resolved.
    if (real.empty() || directory_identity(real) != now) return real;
    std::lock_guard<std::mutex> hold(lock_);
    if (known_.size() >= kMostSpellings) known_.clear();
    known_.insert_or_assign(spelling, Known{real, *now});
    return real;
}

}  // namespace quillmesh::server
