// Loaded with LD_PRELOAD by the tests, to provoke what a black box can't.
// clang-format off
//   FAKE_CLOCK=SECONDS[.NANOSECONDS]  the real-time clock reads this instant
//   FAKE_CLOCK_ERRNO=N                reading the real-time clock fails with
//                                     errno N
//   FAKE_MKDIR_RACE=1                 someone else creates the directory
//                                     (mode 0700) just before each mkdir
//   FAKE_SHORT_WRITE=N                the first write to a file writes at
//                                     most N bytes
//   FAKE_ZERO_WRITE=1                 every write to a file takes no bytes
//   FAKE_RECORD=PATH                  each call that a switch altered adds
//                                     a line to this file: what was asked
//                                     and what it gave
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

template <typename Function> static Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Write = ssize_t (*)(int, const void *, size_t);

// A test reads the record to tell a fake that acted from one that was
// never reached, or reached under another name.
static void record(const char *format, ...)
{
    const char *path = getenv("FAKE_RECORD");
    if (path == nullptr)
        return;
    int saved_errno = errno;
    char line[4096];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    size_t size = length > 0 ? std::min<size_t>(length, sizeof line - 1) : 0;
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)next_definition<Write>("write")(fd, line, size);
        (void)close(fd);
    }
    errno = saved_errno;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *now)
{
    if (clock == CLOCK_REALTIME) {
        if (const char *error = getenv("FAKE_CLOCK_ERRNO")) {
            errno = atoi(error);
            record("clock_gettime(CLOCK_REALTIME) -> -1 errno %d\n", errno);
            return -1;
        }
        if (const char *instant = getenv("FAKE_CLOCK")) {
            char *rest;
            now->tv_sec = strtoll(instant, &rest, 10);
            now->tv_nsec = *rest == '.' ? strtol(rest + 1, nullptr, 10) : 0;
            record("clock_gettime(CLOCK_REALTIME) -> %lld.%09ld\n",
                   (long long)now->tv_sec, now->tv_nsec);
            return 0;
        }
    }
    using Real = int (*)(clockid_t, struct timespec *);
    return next_definition<Real>("clock_gettime")(clock, now);
}

extern "C" int mkdir(const char *path, mode_t mode)
{
    using Real = int (*)(const char *, mode_t);
    Real real_mkdir = next_definition<Real>("mkdir");
    if (getenv("FAKE_MKDIR_RACE")) {
        int raced = real_mkdir(path, 0700);
        record("mkdir(%s, 0700) -> %d, just before the caller's\n", path,
               raced);
    }
    return real_mkdir(path, mode);
}

extern "C" ssize_t write(int fd, const void *data, size_t count)
{
    if (fd > 2 && getenv("FAKE_ZERO_WRITE")) {
        ssize_t taken = 0;
        record("write(%d, %zu) -> %zd\n", fd, count, taken);
        return taken;
    }
    Write real_write = next_definition<Write>("write");
    static bool shortened;
    const char *limit = getenv("FAKE_SHORT_WRITE");
    if (limit && fd > 2 && !shortened) {
        shortened = true;
        size_t most = strtoul(limit, nullptr, 10);
        ssize_t written = real_write(fd, data, count > most ? most : count);
        record("write(%d, %zu) -> %zd\n", fd, count, written);
        return written;
    }
    return real_write(fd, data, count);
}
