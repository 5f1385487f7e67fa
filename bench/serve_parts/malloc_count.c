/* Counts the allocations a process makes between two signals, loaded with LD_PRELOAD:
   SIGUSR1 starts counting from zero, SIGUSR2 writes the count (decimal) to the file named by
   MALLOC_COUNT_OUT. Every call to malloc, calloc, realloc and the aligned forms is counted,
   which is also every operator new of the C++ library. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_long count;
static atomic_int on;
static int out_fd = -1;

static void note(void) {
    if (atomic_load_explicit(&on, memory_order_relaxed))
        atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
}

void* malloc(size_t n) {
    note();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    note();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    note();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    note();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    note();
    return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
    note();
    *p = __libc_memalign(a, n);
    return *p ? 0 : ENOMEM;
}

static void start(int sig) {
    (void)sig;
    atomic_store(&count, 0);
    atomic_store(&on, 1);
}

static void report(int sig) {
    (void)sig;
    atomic_store(&on, 0);
    char digits[32];
    int at = sizeof digits;
    long n = atomic_load(&count);
    digits[--at] = '\n';
    do {
        digits[--at] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0 && at > 0);
    if (out_fd >= 0) {
        (void)ftruncate(out_fd, 0);
        (void)pwrite(out_fd, digits + at, sizeof digits - at, 0);
    }
}

__attribute__((constructor)) static void init(void) {
    const char* out = getenv("MALLOC_COUNT_OUT");
    if (!out) return;
    out_fd = open(out, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = start;
    sigaction(SIGUSR1, &sa, NULL);
    sa.sa_handler = report;
    sigaction(SIGUSR2, &sa, NULL);
}
