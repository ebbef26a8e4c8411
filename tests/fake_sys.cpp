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
// clang-format on

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

template <typename Function> static Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *now)
{
    if (clock == CLOCK_REALTIME) {
        if (const char *error = getenv("FAKE_CLOCK_ERRNO")) {
            errno = atoi(error);
            return -1;
        }
        if (const char *instant = getenv("FAKE_CLOCK")) {
            char *rest;
            now->tv_sec = strtoll(instant, &rest, 10);
            now->tv_nsec = *rest == '.' ? strtol(rest + 1, nullptr, 10) : 0;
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
    if (getenv("FAKE_MKDIR_RACE"))
        real_mkdir(path, 0700);
    return real_mkdir(path, mode);
}

extern "C" ssize_t write(int fd, const void *data, size_t count)
{
    if (fd > 2 && getenv("FAKE_ZERO_WRITE"))
        return 0;
    static bool shortened;
    const char *limit = getenv("FAKE_SHORT_WRITE");
    if (limit && fd > 2 && !shortened) {
        shortened = true;
        size_t most = strtoul(limit, nullptr, 10);
        if (count > most)
            count = most;
    }
    using Real = ssize_t (*)(int, const void *, size_t);
    return next_definition<Real>("write")(fd, data, count);
}
