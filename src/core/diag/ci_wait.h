// `ci-wait`: polls a pull request's checks through the GitHub CLI until they pass, one fails,
// or the time runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillmesh::core::diag {

struct CiWaitOutcome {
    int32_t code = 0;  // 0 PASS, 1 FAIL, 2 TIMEOUT
    std::string output;
    // The repository or pull request was refused before anything ran; the caller answers
    // with its usage text (code 2).
    bool usage = false;
};

struct CiWaitSeams {
    // Sleeps between polls (never past the deadline); tests advance a fixed clock instead.
    std::function<void(std::chrono::nanoseconds)> pause;
};

CiWaitOutcome run_ci_wait(const std::string& repo, const std::string& pr, int32_t limit,
                          const CiWaitSeams& seams = {});
bool ci_has_word(std::string_view text, std::string_view word);
// One fetch of the listing, limited to `budget`; a killed or failed fetch lists nothing.
std::string ci_fetch_checks(const std::string& repo, const std::string& pr,
                            std::chrono::nanoseconds budget);

}  // namespace quillmesh::core::diag
