// Preloaded into the command callgrind counts: valgrind 3.19 does not know openat2 and answers
// ENOSYS, which would send the program down its slower walk that follows no link, a path it
// never takes natively. Here openat2 is handed to openat with the same flags and mode: the
// fixtures it serves hold no links, so the lookups find what the kernel would find. Every
// other call through syscall() goes on to the C library unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2) {
        const struct open_how* how = (const struct open_how*)a[2];
        return openat((int)a[0], (const char*)a[1], (int)how->flags, (mode_t)how->mode);
    }
    static long (*next)(long, ...);
    if (!next) next = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
