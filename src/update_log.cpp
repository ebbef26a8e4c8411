// update-log: append the current local time as one line to
// $HOME/.log/update.log, then echo the line and the file's path.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const unsigned long LOG_DIR_SIZE = 512;
static const unsigned long LOG_PATH_SIZE = 600;
static const unsigned long STAMP_SIZE = 100;
static const unsigned long LINE_SIZE = 128;

static const char UNKNOWN_TIME[] = "UNKNOWN_TIME";
static const char STAMP_FORMAT[] = "%a %b %d %H:%M:%S %Z %Y";
static const char MKDIR_BANNER[] =
    "  **** Failed to create .log directory ****\n";

// The banner must not disturb errno: the line after it reports the
// failed call, not the banner's own write.
static void report_failure(const char *banner, const char *label)
{
    int saved_errno = errno;
    fputs(banner, stderr);
    errno = saved_errno;
    perror(label);
}

static bool ensure_log_directory(char *log_dir, unsigned long capacity)
{
    const char *home = getenv("HOME");
    if (home == nullptr) {
        fputs("  **** HOME environment variable not set ****\n", stderr);
        return false;
    }

    // A cut path would name a directory the user never asked for.
    int length = snprintf(log_dir, capacity, "%s/.log", home);
    if (length < 0 || (unsigned long)length >= capacity) {
        errno = ENAMETOOLONG;
        report_failure(MKDIR_BANNER, "mkdir");
        return false;
    }

    struct stat status;
    if (stat(log_dir, &status) == 0)
        return true;
    if (mkdir(log_dir, 0755) == 0)
        return true;

    // Another run may have created it since the query: that is success.
    int mkdir_errno = errno;
    if (mkdir_errno == EEXIST && stat(log_dir, &status) == 0)
        return true;
    errno = mkdir_errno;
    report_failure(MKDIR_BANNER, "mkdir");
    return false;
}

// Started with a standard descriptor closed, the program gets its number
// from open, and what it prints there would land in the log. Moved above 2,
// the log leaves that number closed, and what is printed there is lost.
static int above_standard_descriptors(int fd)
{
    if (fd == -1 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    (void)close(fd);
    // No descriptor above 2 to be had; a limit of 3 or less gives EINVAL.
    if (moved == -1)
        errno = EMFILE;
    return moved;
}

static void get_current_time(char *stamp, unsigned long capacity)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) == -1) {
        perror("clock_gettime");
        strncpy(stamp, UNKNOWN_TIME, capacity);
        return;
    }

    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == nullptr) {
        perror("localtime_r");
        strncpy(stamp, UNKNOWN_TIME, capacity);
        return;
    }

    // Only an absurdly long zone abbreviation overflows the buffer.
    if (strftime(stamp, capacity, STAMP_FORMAT, &local) == 0)
        strncpy(stamp, UNKNOWN_TIME, capacity);
}

// The first write carries the whole line, so concurrent appends on an
// O_APPEND descriptor stay whole; the loop only finishes a short write.
static void write_line(int fd, const char *line, size_t length)
{
    size_t written = 0;
    while (written < length) {
        ssize_t count = write(fd, line + written, length - written);
        if (count == -1 && errno == EINTR)
            continue;
        // A write that takes nothing would never advance: the file is as
        // good as full.
        if (count == 0)
            errno = ENOSPC;
        if (count <= 0) {
            perror("write");
            return;
        }
        written += (size_t)count;
    }
}

static void write_update_log()
{
    char log_dir[LOG_DIR_SIZE];
    if (!ensure_log_directory(log_dir, sizeof log_dir))
        return;

    char log_path[LOG_PATH_SIZE];
    snprintf(log_path, sizeof log_path, "%s/update.log", log_dir);

    int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    fd = above_standard_descriptors(fd);
    if (fd == -1) {
        report_failure("  **** Error opening file ****\n", "open");
        return;
    }

    char stamp[STAMP_SIZE];
    get_current_time(stamp, sizeof stamp);

    char line[LINE_SIZE];
    int length = snprintf(line, sizeof line, "%s\n", stamp);
    write_line(fd, line, (size_t)length);
    (void)close(fd);

    fputs(line, stdout);
    fputs("Written to file: ", stdout);
    fputs(log_path, stdout);
    fputs("\n", stdout);
}

int main()
{
    write_update_log();
    return 0;
}
