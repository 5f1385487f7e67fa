/*
 * Draws random numbers from the kernel, with a process-wide generator as the fallback, and spells
 * them as hex text.
 */
#include "core/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <random>

namespace quillmesh::core::base {

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    char* p = reinterpret_cast<char*>(&v);
    size_t got = 0;
    while (got < sizeof v) {
        ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
        if (n < 0) {
            // A signal may interrupt the call; the bytes already drawn are kept and the loop asks
            // for the rest.
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got == sizeof v) return v;
    // No getrandom: a generator seeded once from random_device.
    static auto& mu = *new std::mutex;  // never destroyed: threads draw while we exit
    static auto& gen = *new std::mt19937_64{std::random_device{}()};
    // Each draw changes the shared generator's state, so threads must take turns.
    std::lock_guard<std::mutex> lock(mu);
    return gen();
}

// Each draw gives up to 16 digits, lowest four bits first; 20 digits take two draws, and zero or
// fewer give "".
std::string random_hex(int digits) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    while (static_cast<int>(out.size()) < digits) {
        std::uint64_t v = random_u64();
        for (int i = 0; i < 16 && static_cast<int>(out.size()) < digits; ++i, v >>= 4)
            out += hex[v & 0xf];
    }
    return out;
}

}  // namespace quillmesh::core::base
