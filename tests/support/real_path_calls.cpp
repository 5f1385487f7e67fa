/*
 * Interposes realpath to count its calls: each call raises an atomic counter, then goes to the
 * next definition, which dlsym looks up once.
 */
#include "real_path_calls.h"

#include <dlfcn.h>

#include <atomic>

namespace {

std::atomic<long> calls{0};

}  // namespace

extern "C" char* realpath(const char* path, char* resolved) noexcept {
    using Realpath = char* (*)(const char*, char*);
    static const auto next = reinterpret_cast<Realpath>(::dlsym(RTLD_NEXT, "realpath"));
    calls.fetch_add(1);
    return next(path, resolved);
}

namespace quillmesh::testing {

long real_path_calls() {
    return calls.load();
}

}  // namespace quillmesh::testing
