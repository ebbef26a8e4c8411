// The harness of the black-box tests.

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Root's runs drop to UNPRIVILEGED before exec (see spawn), so fixtures must belong to that user.
// Otherwise the program runs as the suite's own effective user, and fixtures are owned by it.
uid_t runner_uid()
{
    return geteuid() == 0 ? UNPRIVILEGED : geteuid();
}

gid_t runner_gid()
{
    return geteuid() == 0 ? UNPRIVILEGED : getegid();
}

// A missing or unreadable file gives an empty string rather than an error. Tests rely on this to
// read an absent log as "".
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// lstat, so a symlink reports its own mode, not its target's. A missing path gives 0. Only the
// permission and special bits are kept: a directory's 040755 comes back as 0755.
mode_t mode_of(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// lstat again, so a dangling or looping link still counts as existing.
bool exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Everything under a directory, with kinds, modes, link targets and
// contents: two equal snapshots mean the run changed nothing there.
std::string snapshot(const std::string &top)
{
    // The walk does not follow symlinks, so a link's target is recorded but not entered. An error
    // while walking ends it quietly with what was gathered so far. Entries are sorted because
    // directory order is not fixed, and two runs over an unchanged tree must give equal text.
    std::vector<std::string> entries;
    std::error_code error;
    auto options = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(top, options, error);
         !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::string path = it->path().string();
        std::ostringstream entry;
        entry << path << " mode " << std::oct << mode_of(path);
        if (it->is_symlink())
            entry << " -> " << fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            entry << " [" << read_file(path) << "]";
        entries.push_back(entry.str());
    }
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const auto &entry : entries)
        all += entry + "\n";
    return all;
}

// _exit, not exit: the forked child must not run the parent's atexit handlers or flush its copies
// of the parent's stdio buffers.
[[noreturn]] static void child_fails(const char *what)
{
    perror(what);
    _exit(127);
}

// Files under /proc/self take each map in one write, so anything short of the whole text counts as
// failure.
static bool write_text(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return written;
}

// In a mount namespace of this process's own, made through a user namespace
// when not root. An overlay, not a bind mount on /etc/localtime: it also
// stands where that file is missing, and leaves alone the zone file that it
// may link to.
static void lay_over_etc(const std::string &layer)
{
    // The ids are read before unshare: once in a new user namespace, they read as unmapped until
    // the maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        child_fails("laying over /etc: unshare");
    std::string uid_map =
        std::to_string(uid) + " " + std::to_string(uid) + " 1";
    std::string gid_map =
        std::to_string(gid) + " " + std::to_string(gid) + " 1";
    // An unprivileged process must deny setgroups before it may write gid_map. Each map sends the
    // caller's id to itself, so files keep their owners inside.
    if (uid != 0 && !(write_text("/proc/self/setgroups", "deny") &&
                      write_text("/proc/self/uid_map", uid_map) &&
                      write_text("/proc/self/gid_map", gid_map)))
        child_fails("laying over /etc: mapping the user");
    // Mounts made from here on stay in this namespace and never propagate back to the suite's.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fails("laying over /etc: making / private");
    // The layer is named first, so its localtime hides /etc's. Every other file still shows
    // through from the real /etc.
    std::string options = "lowerdir=" + layer + ":/etc";
    if (mount("overlay", "/etc", "overlay", MS_RDONLY, options.c_str()) != 0)
        child_fails("laying over /etc: mount");
}

void UpdateLogTest::SetUp()
{
    char pattern[] = "/tmp/update-log-test.XXXXXX";
    // mkdtemp creates the directory with mode 0700. The chmod after it opens it so the
    // unprivileged runner can traverse it.
    ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
    base_ = pattern;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    // The build tree may sit where the unprivileged user can't reach.
    fs::create_directory(base_ + "/bin");
    ASSERT_EQ(chmod((base_ + "/bin").c_str(), 0755), 0); // any umask
    fs::copy_file(UPDATE_LOG_BINARY, binary());
    fs::copy_file(FAKE_SYS_LIBRARY, interposer());
    root_ = base_ + "/root";
    home_ = root_ + "/home";
    make_dir(root_);
    make_dir(home_);
}

void UpdateLogTest::TearDown()
{
    // Undo the modes that lock out an unprivileged run of the suite.
    std::string command = "chmod -R u+rwx '" + base_ + "' 2>/dev/null; " +
                          "rm -rf '" + base_ + "'";
    // An empty base_ means SetUp failed before mkdtemp; running the command then would target ''.
    if (!base_.empty() && system(command.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << base_;
}

std::string UpdateLogTest::binary() const
{
    return base_ + "/bin/update-log";
}

std::string UpdateLogTest::interposer() const
{
    return base_ + "/bin/fake_sys.so";
}

std::string UpdateLogTest::resolve(const std::string &path) const
{
    // Example: "@/home/.log" becomes root_ + "/home/.log". Paths without "@" are returned
    // unchanged, so relative paths stay relative.
    return path[0] == '@' ? root_ + path.substr(1) : path;
}

std::string UpdateLogTest::at(const std::string &relative) const
{
    return root_ + "/" + relative;
}

std::string UpdateLogTest::log_path() const
{
    return home_ + "/.log/update.log";
}

void UpdateLogTest::own(const std::string &path)
{
    ASSERT_EQ(lchown(path.c_str(), runner_uid(), runner_gid()), 0)
        << path << ": " << strerror(errno);
}

void UpdateLogTest::make_dir(const std::string &path, mode_t mode)
{
    // mkdir's mode is cut by the suite's umask, so chmod sets the exact mode afterwards.
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    own(path);
}

void UpdateLogTest::write_file(const std::string &path,
                               const std::string &bytes, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    own(path);
}

void UpdateLogTest::make_link(const std::string &target,
                              const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0)
        << path << ": " << strerror(errno);
    own(path);
}

std::string UpdateLogTest::deep_dir(size_t length)
{
    // Each step adds a slash and a name of at most 200 bytes, never more than the room left, so
    // the path ends exactly at length. This holds only if length exceeds root_/deep's own size.
    std::string path = root_ + "/deep";
    make_dir(path);
    while (path.size() < length) {
        size_t room = length - path.size() - 1;
        size_t name = std::min<size_t>(room, 200);
        // A leftover of exactly one byte would force an empty name next. Example: size 300, length
        // 502 gives room 201; the name shrinks to 199, reaching 500, and a final one-byte name
        // reaches 502.
        if (room - name == 1)
            name -= 1; // leave room for a slash and one more byte
        path += "/" + std::string(name, 'd');
        make_dir(path);
    }
    return path;
}

void UpdateLogTest::use_system_zone(Invocation &how,
                                    const std::string &zone_file)
{
    ASSERT_TRUE(exists(zone_file))
        << zone_file << " is missing; Debian's tzdata holds it";
    // The layer lives in the case's scratch, so TearDown removes it along with everything else.
    how.etc_layer = base_ + "/etc";
    std::string localtime = how.etc_layer + "/localtime";
    // As open as the /etc it stands over, whatever the umask.
    ASSERT_EQ(mkdir(how.etc_layer.c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(chmod(how.etc_layer.c_str(), 0755), 0);
    ASSERT_TRUE(fs::copy_file(zone_file, localtime));
    ASSERT_EQ(chmod(localtime.c_str(), 0644), 0);
}

Invocation UpdateLogTest::invocation() const
{
    Invocation how;
    // The environment is built from scratch: nothing from the suite leaks in except the sanitizer
    // options copied below.
    how.env = {{"HOME", home_},
               {"PATH", "/usr/bin:/bin"},
               {"TZ", "UTC0"},
               {"LD_PRELOAD", interposer()}};
    set_clock(how, INSTANT);
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(name))
            how.env[name] = value;
    return how;
}

UpdateLogTest::Child UpdateLogTest::spawn(const Invocation &how,
                                          const int *gate)
{
    std::vector<std::string> words = {how.program.empty() ? binary()
                                                          : how.program};
    words.insert(words.end(), how.args.begin(), how.args.end());
    std::vector<std::string> pairs;
    for (const auto &[name, value] : how.env)
        pairs.push_back(name + "=" + value);
    // A FIFO, not a file, so that a run's file-size limit binds its log
    // alone; opened here, so that the interposer's open never waits.
    std::string record_path = base_ + "/record." + std::to_string(runs_++);
    int record = -1;
    // The read end is opened non-blocking before the fork. Without a reader, the interposer's open
    // for writing would block. The chown lets a child that has dropped root open the 0600 FIFO.
    if (mkfifo(record_path.c_str(), 0600) == 0 &&
        chown(record_path.c_str(), runner_uid(), runner_gid()) == 0)
        record = open(record_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A pid of -1 tells collect that nothing started.
    if (record < 0)
        return Child{-1, -1, -1, {}, -1, {}};
    pairs.push_back("FAKE_RECORD=" + record_path);
    std::vector<char *> argv, envp;
    for (auto &word : words)
        argv.push_back(word.data());
    for (auto &pair : pairs)
        envp.push_back(pair.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    auto home = how.env.find("HOME");
    // Worked out before the fork, because the child only reads it after it may have dropped root.
    bool home_empty = home == how.env.end() || home->second.empty();
    // Pipes, not files: a file size limit must bind the log file only.
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close(record);
        return Child{-1, -1, -1, {}, -1, {}};
    }
    // With no reader left, the program's writes to standard output raise SIGPIPE.
    if (how.out != Output::Read) { // gone before the program starts
        close(out[0]);
        out[0] = -1;
    }

    pid_t pid = fork();
    // The parent closes the write ends so that its reads see end of file once the child and
    // anything it passed them to are gone.
    if (pid != 0) {
        close(out[1]);
        close(err[1]);
        auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
        return Child{pid, out[0], err[0], deadline, record, how.faked};
    }

    int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out_fd = how.out == Output::Full
                     ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                     : out[1];
    // dup2 clears close-on-exec on the copies, so only 0, 1 and 2 survive execve.
    if (in_fd < 0 || out_fd < 0 || dup2(err[1], 2) < 0 || dup2(in_fd, 0) < 0 ||
        dup2(out_fd, 1) < 0)
        child_fails("redirecting");
    if (gate) {
        char byte;
        // Each child drops its own copy of the gate's write end. The read then ends only when the
        // parent and every other child have closed theirs, which run_together does after the last
        // spawn.
        close(gate[1]);
        while (read(gate[0], &byte, 1) > 0)
            ;
        close(gate[0]);
    }
    umask(how.mask);
    struct rlimit no_core = {0, 0};
    struct rlimit file_size = {how.file_size_limit, how.file_size_limit};
    if (setrlimit(RLIMIT_CORE, &no_core) != 0 ||
        setrlimit(RLIMIT_FSIZE, &file_size) != 0)
        child_fails("setrlimit");
    // With the default action, a write past RLIMIT_FSIZE kills the process with SIGXFSZ instead of
    // failing with EFBIG.
    signal(SIGXFSZ, how.sigxfsz_ignored ? SIG_IGN : SIG_DFL);
    // Whatever the suite was started with, as from a shell.
    signal(SIGPIPE, SIG_DFL);
    // A relative HOME resolves against root_.
    if (chdir(root_.c_str()) != 0)
        child_fails("chdir");
    // The overlay is laid before dropping root, while this process still has the privilege to
    // mount.
    if (!how.etc_layer.empty())
        lay_over_etc(how.etc_layer);
    // Order matters: after setuid, the process could no longer change its groups or gid.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED) != 0 ||
         setuid(UNPRIVILEGED) != 0))
        child_fails("dropping root");
    if (geteuid() == 0 && home_empty) {
        fputs("refusing to run as root without a HOME\n", stderr);
        _exit(127);
    }
    // Only 0, 1 and 2 pass on, however the suite itself was started.
    if (close_range(3, ~0U, 0) != 0)
        child_fails("close_range");
    // Runs after close_range, so these standard descriptors start the program closed.
    for (int fd : how.closed)
        close(fd);
    struct rlimit descriptors = {how.descriptor_limit, how.descriptor_limit};
    // The descriptor limit is set last, once no setup step still needs spare descriptors.
    if (how.descriptor_limit != RLIM_INFINITY &&
        setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        child_fails("setrlimit");
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails.
    child_fails("execve");
}

// Reads what is there; at the end of the pipe, stops watching it.
static void read_some(struct pollfd &pipe, std::string &bytes)
{
    char chunk[4096];
    ssize_t count = read(pipe.fd, chunk, sizeof chunk);
    if (count > 0) {
        bytes.append(chunk, count);
    } else if (count == 0 || errno != EINTR) {
        close(pipe.fd);
        pipe.fd = -1; // poll skips it
    }
}

Result UpdateLogTest::collect(const Child &child)
{
    Result result;
    if (child.pid < 0) { // kill(-1) would reach every process
        ADD_FAILURE() << "could not start the program";
        return result;
    }
    // Readable once the process has ended, even if it shut its pipes.
    // (Debian 12's <sys/pidfd.h> can't be used from C++.)
    int process = (int)syscall(SYS_pidfd_open, child.pid, 0);
    struct pollfd watched[] = {
        {child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {process, POLLIN, 0}};
    while (watched[0].fd >= 0 || watched[1].fd >= 0 || watched[2].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            child.deadline - std::chrono::steady_clock::now());
        // The poll timeout is the time left before the deadline, in milliseconds. Once the
        // deadline has passed, it is treated as a timeout.
        int ready = left.count() > 0 ? poll(watched, 3, left.count()) : 0;
        if (ready == 0) {
            // The process is killed, not abandoned: waitpid below still reaps it.
            kill(child.pid, SIGKILL);
            ADD_FAILURE() << "the program did not finish within "
                          << RUN_LIMIT.count()
                          << " s; it had printed on standard output:\n"
                          << result.out << "\nand on standard error:\n"
                          << result.err;
            break;
        }
        if (ready < 0)
            continue; // EINTR
        if (watched[0].revents)
            read_some(watched[0], result.out);
        if (watched[1].revents)
            read_some(watched[1], result.err);
        if (watched[2].revents) {
            close(watched[2].fd);
            watched[2].fd = -1;
        }
    }
    for (const struct pollfd &left_open : watched)
        if (left_open.fd >= 0)
            close(left_open.fd);
    int status;
    bool ended = waitpid(child.pid, &status, 0) == child.pid;
    std::string faked;
    struct pollfd record = {child.record, POLLIN, 0};
    // The program has been reaped, so its writes are all in the FIFO. Reads continue until end of
    // file.
    while (record.fd >= 0) // every writer has gone: it reads to its end
        read_some(record, faked);
    EXPECT_EQ(faked, child.faked)
        << "the calls that the interposer's switches altered";
    if (!ended)
        return result;
    // Example: a run killed by SIGPIPE (13) reports 141.
    result.status =
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Result UpdateLogTest::run(const Invocation &how)
{
    return collect(spawn(how));
}

std::vector<Result>
UpdateLogTest::run_together(const std::vector<Invocation> &runs)
{
    int gate[2];
    // If the pipe cannot be made, nothing is started and the result is empty.
    if (pipe2(gate, O_CLOEXEC) != 0)
        return {};
    std::vector<Child> children;
    for (const Invocation &how : runs)
        children.push_back(spawn(how, gate));
    // Closing both ends here releases every child at once.
    close(gate[0]);
    close(gate[1]);
    std::vector<Result> results;
    for (const Child &child : children)
        results.push_back(collect(child));
    return results;
}

FrenchLocale::FrenchLocale()
{
    char pattern[] = "/tmp/update-log-locale.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir = pattern;
    // Readable to the unprivileged user whatever the suite's umask.
    chmod(pattern, 0755);
    // umask 022 keeps the built files readable by the unprivileged runner.
    std::string command = "umask 022 && localedef -i fr_FR -f UTF-8 '" + dir +
                          "/fr_FR.UTF-8' 2>&1";
    FILE *output = popen(command.c_str(), "r");
    if (output == nullptr) {
        error = std::string("popen: ") + strerror(errno);
        return;
    }
    std::string said;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, output))
        said += chunk;
    int status = pclose(output);
    // pclose gives a wait status, so the exit code is taken with WEXITSTATUS.
    if (status != 0)
        error = command + " failed (exit status " +
                std::to_string(WEXITSTATUS(status)) +
                "); Debian's locales package holds its sources:\n" + said;
}

FrenchLocale::~FrenchLocale()
{
    std::error_code ignored;
    if (!dir.empty())
        fs::remove_all(dir, ignored);
}

const FrenchLocale &french_locale()
{
    // Built once, on the first call only. The destructor at exit removes the directory.
    static const FrenchLocale built;
    return built;
}

void set_clock(Invocation &how, const std::string &instant)
{
    how.env["FAKE_CLOCK"] = instant;
    // Must match the interposer's "%lld.%09ld" output. "1709597229" is recorded as
    // "1709597229.000000000". A fractional instant must already have nine digits.
    bool whole = instant.find('.') == std::string::npos;
    how.faked = "clock_gettime(CLOCK_REALTIME) -> " + instant +
                (whole ? ".000000000" : "") + "\n";
}

void fail_clock(Invocation &how, int error)
{
    how.env["FAKE_CLOCK_ERRNO"] = std::to_string(error);
    // The errno is also set in the environment, so the interposer fails the clock with it and
    // records this line.
    how.faked = "clock_gettime(CLOCK_REALTIME) -> -1 errno " +
                std::to_string(error) + "\n";
}
