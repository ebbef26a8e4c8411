// Black-box tests: every case runs the built update-log in a fresh HOME with
// a controlled environment, umask and limits, and checks the exact bytes it
// leaves in the log file, on standard output and on standard error.

#include <gtest/gtest.h>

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
#include <functional>
#include <map>
#include <optional>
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

namespace
{

// Root runs the program as this user, so that permissions count and no
// run can ever create /.log.
const uid_t UNPRIVILEGED = 65534;

// 2024-03-05 00:07:09 UTC, and what the program must make of it in UTC.
const char INSTANT[] = "1709597229";
const char STAMP[] = "Tue Mar 05 00:07:09 UTC 2024";
const char CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// A run that has not ended by then is killed, and its test fails.
const std::chrono::seconds RUN_LIMIT(10);

using Env = std::map<std::string, std::string>;

// Standard output: a pipe the test reads, a pipe whose reader has gone, or
// a device that is always full.
enum class Output { Read, ReaderGone, Full };

struct Invocation {
    Env env;
    mode_t mask = 022;
    rlim_t file_size_limit = RLIM_INFINITY;
    bool sigxfsz_ignored = true; // a write past the limit fails, not kills
    Output out = Output::Read;
    std::string etc_layer; // a directory laid over /etc for this run alone
    std::string program;   // empty: the update-log under test
    std::vector<std::string> args;
};

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

uid_t runner_uid()
{
    return geteuid() == 0 ? UNPRIVILEGED : geteuid();
}

gid_t runner_gid()
{
    return geteuid() == 0 ? UNPRIVILEGED : getegid();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

mode_t mode_of(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

bool exists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

time_t real_time()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// What the program must print for this instant under TZ=UTC0.
std::string utc_stamp(time_t instant)
{
    struct tm utc;
    char stamp[64];
    gmtime_r(&instant, &utc);
    strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S UTC %Y", &utc);
    return stamp;
}

std::string echo(const std::string &stamp, const std::string &log_path)
{
    return stamp + "\nWritten to file: " + log_path + "\n";
}

// Everything under a directory, with kinds, modes, link targets and
// contents: two equal snapshots mean the run changed nothing there.
std::string snapshot(const std::string &top)
{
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

[[noreturn]] void child_fails(const char *what)
{
    perror(what);
    _exit(127);
}

bool write_text(const char *path, const std::string &text)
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
void lay_over_etc(const std::string &layer)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        child_fails("laying over /etc: unshare");
    std::string uid_map =
        std::to_string(uid) + " " + std::to_string(uid) + " 1";
    std::string gid_map =
        std::to_string(gid) + " " + std::to_string(gid) + " 1";
    if (uid != 0 && !(write_text("/proc/self/setgroups", "deny") &&
                      write_text("/proc/self/uid_map", uid_map) &&
                      write_text("/proc/self/gid_map", gid_map)))
        child_fails("laying over /etc: mapping the user");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        child_fails("laying over /etc: making / private");
    std::string options = "lowerdir=" + layer + ":/etc";
    if (mount("overlay", "/etc", "overlay", MS_RDONLY, options.c_str()) != 0)
        child_fails("laying over /etc: mount");
}

class UpdateLogTest : public ::testing::Test
{
  public:              // table entries arrange their cases with these helpers
    std::string base_; // scratch for this case: bin/ and root/
    std::string root_; // the tree the program sees; its working directory
    std::string home_; // root_/home, owned by the user that runs the program

    void SetUp() override
    {
        char pattern[] = "/tmp/update-log-test.XXXXXX";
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

    void TearDown() override
    {
        // Undo the modes that lock out an unprivileged run of the suite.
        std::string command = "chmod -R u+rwx '" + base_ + "' 2>/dev/null; " +
                              "rm -rf '" + base_ + "'";
        if (!base_.empty() && system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << base_;
    }

    std::string binary() const
    {
        return base_ + "/bin/update-log";
    }

    std::string interposer() const
    {
        return base_ + "/bin/fake_sys.so";
    }

    // "@" at the start of a path stands for the root of the tree.
    std::string resolve(const std::string &path) const
    {
        return path[0] == '@' ? root_ + path.substr(1) : path;
    }

    std::string at(const std::string &relative) const
    {
        return root_ + "/" + relative;
    }

    std::string log_path() const
    {
        return home_ + "/.log/update.log";
    }

    // The fixture's files belong to the user that runs the program.
    void own(const std::string &path)
    {
        ASSERT_EQ(lchown(path.c_str(), runner_uid(), runner_gid()), 0)
            << path << ": " << strerror(errno);
    }

    void make_dir(const std::string &path, mode_t mode = 0755)
    {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0)
            << path << ": " << strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        own(path);
    }

    void write_file(const std::string &path, const std::string &bytes,
                    mode_t mode = 0644)
    {
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
            ASSERT_TRUE(out.good()) << path;
        }
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        own(path);
    }

    void make_link(const std::string &target, const std::string &path)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0)
            << path << ": " << strerror(errno);
        own(path);
    }

    // A directory whose path is exactly `length` bytes long.
    std::string deep_dir(size_t length)
    {
        std::string path = root_ + "/deep";
        make_dir(path);
        while (path.size() < length) {
            size_t room = length - path.size() - 1;
            size_t name = std::min<size_t>(room, 200);
            if (room - name == 1)
                name -= 1; // leave room for a slash and one more byte
            path += "/" + std::string(name, 'd');
            make_dir(path);
        }
        return path;
    }

    // The run sees this zone file as the system's /etc/localtime.
    void use_system_zone(Invocation &how, const std::string &zone_file)
    {
        ASSERT_TRUE(exists(zone_file))
            << zone_file << " is missing; Debian's tzdata holds it";
        how.etc_layer = base_ + "/etc";
        std::string localtime = how.etc_layer + "/localtime";
        // As open as the /etc it stands over, whatever the umask.
        ASSERT_EQ(mkdir(how.etc_layer.c_str(), 0755), 0) << strerror(errno);
        ASSERT_EQ(chmod(how.etc_layer.c_str(), 0755), 0);
        ASSERT_TRUE(fs::copy_file(zone_file, localtime));
        ASSERT_EQ(chmod(localtime.c_str(), 0644), 0);
    }

    // A run of the program at INSTANT in UTC, with nothing else set.
    Invocation invocation() const
    {
        Invocation how;
        how.env = {{"HOME", home_},
                   {"PATH", "/usr/bin:/bin"},
                   {"TZ", "UTC0"},
                   {"LD_PRELOAD", interposer()},
                   {"FAKE_CLOCK", INSTANT}};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char *value = getenv(name))
                how.env[name] = value;
        return how;
    }

    struct Child {
        pid_t pid;
        int out; // read ends of the program's standard output and error
        int err;
        std::chrono::steady_clock::time_point deadline;
    };

    // Starts the program; with a gate (a pipe), it waits until the gate
    // closes.
    Child spawn(const Invocation &how, const int *gate = nullptr)
    {
        std::vector<std::string> words = {how.program.empty() ? binary()
                                                              : how.program};
        words.insert(words.end(), how.args.begin(), how.args.end());
        std::vector<std::string> pairs;
        for (const auto &[name, value] : how.env)
            pairs.push_back(name + "=" + value);
        std::vector<char *> argv, envp;
        for (auto &word : words)
            argv.push_back(word.data());
        for (auto &pair : pairs)
            envp.push_back(pair.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        auto home = how.env.find("HOME");
        bool home_empty = home == how.env.end() || home->second.empty();
        // Pipes, not files: a file size limit must bind the log file only.
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return Child{-1, -1, -1, {}};
        if (how.out != Output::Read) { // gone before the program starts
            close(out[0]);
            out[0] = -1;
        }

        pid_t pid = fork();
        if (pid != 0) {
            close(out[1]);
            close(err[1]);
            auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
            return Child{pid, out[0], err[0], deadline};
        }

        int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int out_fd = how.out == Output::Full
                         ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                         : out[1];
        if (in_fd < 0 || out_fd < 0 || dup2(err[1], 2) < 0 ||
            dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0)
            child_fails("redirecting");
        if (gate) {
            char byte;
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
        signal(SIGXFSZ, how.sigxfsz_ignored ? SIG_IGN : SIG_DFL);
        // Whatever the suite was started with, as from a shell.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(root_.c_str()) != 0)
            child_fails("chdir");
        if (!how.etc_layer.empty())
            lay_over_etc(how.etc_layer);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED) != 0 ||
             setuid(UNPRIVILEGED) != 0))
            child_fails("dropping root");
        if (geteuid() == 0 && home_empty) {
            fputs("refusing to run as root without a HOME\n", stderr);
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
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

    // Gathers what the program prints until it ends, or kills it at its
    // deadline and fails the test.
    static Result collect(const Child &child)
    {
        Result result;
        if (child.pid < 0) { // kill(-1) would reach every process
            ADD_FAILURE() << "could not start the program";
            return result;
        }
        // Readable once the process has ended, even if it shut its pipes.
        // (Debian 12's <sys/pidfd.h> can't be used from C++.)
        int process = (int)syscall(SYS_pidfd_open, child.pid, 0);
        struct pollfd watched[] = {{child.out, POLLIN, 0},
                                   {child.err, POLLIN, 0},
                                   {process, POLLIN, 0}};
        while (watched[0].fd >= 0 || watched[1].fd >= 0 || watched[2].fd >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                child.deadline - std::chrono::steady_clock::now());
            int ready = left.count() > 0 ? poll(watched, 3, left.count()) : 0;
            if (ready == 0) {
                kill(child.pid, SIGKILL);
                ADD_FAILURE()
                    << "the program did not finish within " << RUN_LIMIT.count()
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
        if (waitpid(child.pid, &status, 0) != child.pid)
            return result;
        result.status =
            WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    Result run(const Invocation &how)
    {
        return collect(spawn(how));
    }

    // Starts all the runs at once and gathers them.
    std::vector<Result> run_together(const std::vector<Invocation> &runs)
    {
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0)
            return {};
        std::vector<Child> children;
        for (const Invocation &how : runs)
            children.push_back(spawn(how, gate));
        close(gate[0]);
        close(gate[1]);
        std::vector<Result> results;
        for (const Child &child : children)
            results.push_back(collect(child));
        return results;
    }
};

// A fixture for a table of cases, each named by its `name`.
template <typename Case>
class TableTest : public UpdateLogTest,
                  public ::testing::WithParamInterface<Case>
{
};

const auto case_name = [](const auto &info) {
    return std::string(info.param.name);
};

// A normal run against the real clock and the shipped binary alone.
TEST_F(UpdateLogTest, MainRoadWithTheRealClock)
{
    Invocation how = invocation();
    how.env.erase("LD_PRELOAD");
    how.env.erase("FAKE_CLOCK");

    // The program's own clock: time() reads a coarser one that lags it.
    time_t before = real_time();
    Result first = run(how);
    how.args = {"--help", "extra"}; // arguments are ignored
    Result second = run(how);
    time_t after = real_time();

    std::vector<std::string> possible;
    for (time_t instant = before; instant <= after; instant++)
        possible.push_back(utc_stamp(instant));
    std::string lines;
    for (const Result &result : {first, second}) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        std::string line = result.out.substr(0, result.out.find('\n'));
        EXPECT_NE(std::find(possible.begin(), possible.end(), line),
                  possible.end())
            << line;
        EXPECT_EQ(result.out, echo(line, log_path()));
        lines += line + "\n";
    }
    EXPECT_EQ(read_file(log_path()), lines);
    EXPECT_EQ(mode_of(home_ + "/.log"), 0755u);
    EXPECT_EQ(mode_of(log_path()), 0644u);
}

// A machine may lack the locale a test names, and then the C library falls
// back to C without a word; so one is built for the run, into a directory
// that LOCPATH names, and removed at exit. Built in place and never copied:
// a copy's end would remove the directory.
struct FrenchLocale {
    std::string dir;
    std::string error; // empty when built

    FrenchLocale()
    {
        char pattern[] = "/tmp/update-log-locale.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = std::string("mkdtemp: ") + strerror(errno);
            return;
        }
        dir = pattern;
        // Readable to the unprivileged user whatever the suite's umask.
        chmod(pattern, 0755);
        std::string command = "umask 022 && localedef -i fr_FR -f UTF-8 '" +
                              dir + "/fr_FR.UTF-8' 2>&1";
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
        if (status != 0)
            error = command + " failed (exit status " +
                    std::to_string(WEXITSTATUS(status)) +
                    "); Debian's locales package holds its sources:\n" + said;
    }

    FrenchLocale(const FrenchLocale &) = delete;
    FrenchLocale &operator=(const FrenchLocale &) = delete;

    ~FrenchLocale()
    {
        std::error_code ignored;
        if (!dir.empty())
            fs::remove_all(dir, ignored);
    }
};

const FrenchLocale &french_locale()
{
    static const FrenchLocale built;
    return built;
}

struct StampCase {
    const char *name;
    const char *instant;           // seconds[.nanoseconds] since the epoch
    std::optional<std::string> tz; // none: TZ unset
    Env extra;
    std::string stamp;
    bool french_locale = false;        // the locale variables name a real one
    const char *system_zone = nullptr; // the system's /etc/localtime
};

void PrintTo(const StampCase &c, std::ostream *out)
{
    *out << c.name;
}

using StampTest = TableTest<StampCase>;

const char PARIS[] = "/usr/share/zoneinfo/Europe/Paris";
const std::string ZONE_74(74, 'Z');
const std::string ZONE_75(75, 'Z');

const StampCase STAMP_CASES[] = {
    {"Utc", INSTANT, "UTC0", {}, STAMP},
    {"LastNanosecondKeepsTheSecond", "1709597229.999999999", "UTC0", {}, STAMP},
    {"CentralEuropeanWinter", INSTANT, CET, {}, "Tue Mar 05 01:07:09 CET 2024"},
    {"CentralEuropeanSummer",
     "1719815400",
     CET,
     {},
     "Mon Jul 01 08:30:00 CEST 2024"},
    {"LocalNewYear", "1735687805", CET, {}, "Wed Jan 01 00:30:05 CET 2025"},
    {"RepeatedHourInSummerTime",
     "1729989000",
     CET,
     {},
     "Sun Oct 27 02:30:00 CEST 2024"},
    {"RepeatedHourInWinterTime",
     "1729992600",
     CET,
     {},
     "Sun Oct 27 02:30:00 CET 2024"},
    {"LocaleVariablesChangeNothing",
     "1719815400",
     CET,
     {{"LANG", "de_DE.UTF-8"},
      {"LC_ALL", "fr_FR.UTF-8"},
      {"LC_TIME", "C.UTF-8"}},
     "Mon Jul 01 08:30:00 CEST 2024"},
    {"RealFrenchLocaleChangesNothing",
     "1719815400",
     CET,
     {{"LC_ALL", "fr_FR.UTF-8"}},
     "Mon Jul 01 08:30:00 CEST 2024",
     true},
    // Years where the ISO week-numbering year is another.
    {"LastDaysOfDecemberInNextYearsFirstWeek",
     "1735560000",
     "UTC0",
     {},
     "Mon Dec 30 12:00:00 UTC 2024"},
    {"NewYearsDayInLastYearsLastWeek",
     "1672531200",
     "UTC0",
     {},
     "Sun Jan 01 00:00:00 UTC 2023"},
    {"LongestZoneThatFits",
     INSTANT,
     "<" + ZONE_74 + ">0",
     {},
     "Tue Mar 05 00:07:09 " + ZONE_74 + " 2024"},
    // TZ unset: the system's own zone, which the run sees as Paris's.
    {"SystemZoneInWinter",
     INSTANT,
     std::nullopt,
     {},
     "Tue Mar 05 01:07:09 CET 2024",
     false,
     PARIS},
    {"SystemZoneInSummer",
     "1719815400",
     std::nullopt,
     {},
     "Mon Jul 01 08:30:00 CEST 2024",
     false,
     PARIS},
    {"ZoneTooLongForTheStamp",
     INSTANT,
     "<" + ZONE_75 + ">0",
     {},
     "UNKNOWN_TIME"},
};

TEST_P(StampTest, WritesAndEchoesTheLocalTime)
{
    const StampCase &c = GetParam();
    Invocation how = invocation();
    how.env["FAKE_CLOCK"] = c.instant;
    if (c.tz)
        how.env["TZ"] = *c.tz;
    else
        how.env.erase("TZ");
    if (c.system_zone) {
        ASSERT_NO_FATAL_FAILURE(use_system_zone(how, c.system_zone));
    }
    how.env.insert(c.extra.begin(), c.extra.end());
    if (c.french_locale) {
        const FrenchLocale &french = french_locale();
        ASSERT_EQ(french.error, "") << "could not build the French locale";
        how.env["LOCPATH"] = french.dir;
        // date, run just as the program is, proves that the locale takes.
        Invocation probe = how;
        probe.env.erase("LD_PRELOAD");
        probe.program = "/usr/bin/date";
        probe.args = {"-d", "@" + std::string(c.instant), "+%a %b"};
        ASSERT_EQ(run(probe).out, "lun. juil.\n")
            << "the French locale did not take";
    }

    Result result = run(how);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo(c.stamp, log_path()));
    EXPECT_EQ(read_file(log_path()), c.stamp + "\n");
}

INSTANTIATE_TEST_SUITE_P(Stamps, StampTest, ::testing::ValuesIn(STAMP_CASES),
                         case_name);

struct ClockCase {
    const char *name;
    Env fault;
    std::string err;
};

void PrintTo(const ClockCase &c, std::ostream *out)
{
    *out << c.name;
}

using ClockTest = TableTest<ClockCase>;

const ClockCase CLOCK_CASES[] = {
    {"ClockUnreadable",
     {{"FAKE_CLOCK_ERRNO", std::to_string(EINVAL)}},
     "clock_gettime: Invalid argument\n"},
    // Some hundred billion years on: no year the calendar can hold.
    {"InstantBeyondTheCalendar",
     {{"FAKE_CLOCK", "100000000000000000"}},
     "localtime_r: Value too large for defined data type\n"},
};

TEST_P(ClockTest, LogsUnknownTime)
{
    const ClockCase &c = GetParam();
    Invocation how = invocation();
    for (const auto &[name, value] : c.fault)
        how.env[name] = value;

    Result result = run(how);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, echo("UNKNOWN_TIME", log_path()));
    EXPECT_EQ(read_file(log_path()), "UNKNOWN_TIME\n");
}

INSTANTIATE_TEST_SUITE_P(Clock, ClockTest, ::testing::ValuesIn(CLOCK_CASES),
                         case_name);

// Runs that end before the log file is written: they must leave the tree
// exactly as they found it and print nothing on standard output.
struct RefusedCase {
    const char *name;
    std::function<void(UpdateLogTest &, Invocation &)> arrange;
    std::string err;
};

void PrintTo(const RefusedCase &c, std::ostream *out)
{
    *out << c.name;
}

using RefusedTest = TableTest<RefusedCase>;

const std::string DIR_BANNER = "  **** Failed to create .log directory ****\n";
const std::string OPEN_BANNER = "  **** Error opening file ****\n";

void set_home(Invocation &how, const std::string &home)
{
    how.env["HOME"] = home;
}

const RefusedCase REFUSED_CASES[] = {
    {"HomeUnset",
     [](UpdateLogTest &, Invocation &how) { how.env.erase("HOME"); },
     "  **** HOME environment variable not set ****\n"},
    {"HomeEmpty",
     [](UpdateLogTest &, Invocation &how) {
         ASSERT_FALSE(exists("/.log")) << "this machine has a /.log already";
         set_home(how, "");
     },
     DIR_BANNER + "mkdir: Permission denied\n"},
    {"HomeMissing",
     [](UpdateLogTest &t, Invocation &how) { set_home(how, t.at("missing")); },
     DIR_BANNER + "mkdir: No such file or directory\n"},
    {"HomeIsAFile",
     [](UpdateLogTest &t, Invocation &how) {
         t.write_file(t.at("file"), "x");
         set_home(how, t.at("file"));
     },
     DIR_BANNER + "mkdir: Not a directory\n"},
    {"HomeNotSearchable",
     [](UpdateLogTest &t, Invocation &) { chmod(t.home_.c_str(), 0); },
     DIR_BANNER + "mkdir: Permission denied\n"},
    // Too long to hold with "/.log": cutting it would log somewhere else.
    {"HomeTooLong",
     [](UpdateLogTest &t, Invocation &how) { set_home(how, t.deep_dir(507)); },
     DIR_BANNER + "mkdir: File name too long\n"},
    {"DanglingLink",
     [](UpdateLogTest &t, Invocation &) {
         t.make_link("nowhere", t.home_ + "/.log");
     },
     DIR_BANNER + "mkdir: File exists\n"},
    {"LoopingLink",
     [](UpdateLogTest &t, Invocation &) {
         t.make_link(".log", t.home_ + "/.log");
     },
     DIR_BANNER + "mkdir: File exists\n"},
    {"LogFileReadOnly",
     [](UpdateLogTest &t, Invocation &) {
         t.make_dir(t.home_ + "/.log");
         t.write_file(t.log_path(), "kept\n", 0444);
     },
     OPEN_BANNER + "open: Permission denied\n"},
    {"LogDirectoryReadOnly",
     [](UpdateLogTest &t, Invocation &) {
         t.make_dir(t.home_ + "/.log", 0555);
     },
     OPEN_BANNER + "open: Permission denied\n"},
    {"LogDirectoryIsAFile",
     [](UpdateLogTest &t, Invocation &) {
         t.write_file(t.home_ + "/.log", "");
     },
     OPEN_BANNER + "open: Not a directory\n"},
};

TEST_P(RefusedTest, ReportsAndChangesNothing)
{
    const RefusedCase &c = GetParam();
    Invocation how = invocation();
    // A run that read the clock would say so on standard error.
    how.env["FAKE_CLOCK_ERRNO"] = std::to_string(EINVAL);
    c.arrange(*this, how);
    std::string before = snapshot(root_);

    Result result = run(how);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(snapshot(root_), before);
}

INSTANTIATE_TEST_SUITE_P(Refused, RefusedTest,
                         ::testing::ValuesIn(REFUSED_CASES), case_name);

// Runs that log: where the line lands, what the echo names, and the modes
// of what the run found or made.
struct AcceptedCase {
    const char *name;
    std::function<void(UpdateLogTest &, Invocation &)> arrange;
    std::string echoed; // "@" stands for the root of the tree
    std::string log_dir;
    mode_t dir_mode;
    mode_t file_mode;
};

void PrintTo(const AcceptedCase &c, std::ostream *out)
{
    *out << c.name;
}

using AcceptedTest = TableTest<AcceptedCase>;

void nothing(UpdateLogTest &, Invocation &)
{
}

const char ODD_HOME[] = "%s%n%x \xff";

const AcceptedCase ACCEPTED_CASES[] = {
    {"FreshHome", nothing, "@/home/.log/update.log", "@/home/.log", 0755, 0644},
    {"StrictUmask", [](UpdateLogTest &, Invocation &how) { how.mask = 077; },
     "@/home/.log/update.log", "@/home/.log", 0700, 0600},
    {"ExistingDirectoryKeepsItsMode",
     [](UpdateLogTest &t, Invocation &) {
         t.make_dir(t.home_ + "/.log", 0700);
     },
     "@/home/.log/update.log", "@/home/.log", 0700, 0644},
    {"LinkToADirectory",
     [](UpdateLogTest &t, Invocation &) {
         t.make_dir(t.at("elsewhere"), 0750);
         t.make_link("../elsewhere", t.home_ + "/.log");
     },
     "@/home/.log/update.log", "@/elsewhere", 0750, 0644},
    {"ReadOnlyDirectoryWithWritableLog",
     [](UpdateLogTest &t, Invocation &) {
         t.make_dir(t.home_ + "/.log");
         t.write_file(t.log_path(), "", 0664);
         chmod((t.home_ + "/.log").c_str(), 0555);
     },
     "@/home/.log/update.log", "@/home/.log", 0555, 0664},
    {"RelativeHome",
     [](UpdateLogTest &, Invocation &how) { set_home(how, "home"); },
     "home/.log/update.log", "@/home/.log", 0755, 0644},
    // Nothing masks the modes asked for: exactly these, not more.
    {"NoUmask", [](UpdateLogTest &, Invocation &how) { how.mask = 0; },
     "@/home/.log/update.log", "@/home/.log", 0755, 0644},
    // Opened for writing only: its user may write to it but not read it.
    {"WriteOnlyLog",
     [](UpdateLogTest &t, Invocation &) {
         t.make_dir(t.home_ + "/.log");
         t.write_file(t.log_path(), "", 0200);
     },
     "@/home/.log/update.log", "@/home/.log", 0755, 0200},
    // Taken byte for byte: never read as a format, never converted.
    {"PrintfDirectivesInHome",
     [](UpdateLogTest &t, Invocation &how) {
         t.make_dir(t.at(ODD_HOME));
         set_home(how, t.at(ODD_HOME));
     },
     std::string("@/") + ODD_HOME + "/.log/update.log",
     std::string("@/") + ODD_HOME + "/.log", 0755, 0644},
    {"HomeEndingInASlash",
     [](UpdateLogTest &t, Invocation &how) { set_home(how, t.home_ + "/"); },
     "@/home//.log/update.log", "@/home/.log", 0755, 0644},
    // Another run creates the directory (0700) between query and creation.
    {"DirectoryAppearsBeforeCreation",
     [](UpdateLogTest &, Invocation &how) { how.env["FAKE_MKDIR_RACE"] = "1"; },
     "@/home/.log/update.log", "@/home/.log", 0700, 0644},
};

TEST_P(AcceptedTest, LogsOneLine)
{
    const AcceptedCase &c = GetParam();
    Invocation how = invocation();
    c.arrange(*this, how);

    Result result = run(how);

    std::string log_dir = resolve(c.log_dir);
    std::string log_file = log_dir + "/update.log";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo(STAMP, resolve(c.echoed)));
    EXPECT_EQ(mode_of(log_dir), c.dir_mode);
    EXPECT_EQ(mode_of(log_file), c.file_mode);
    // An unprivileged suite could not read a write-only log otherwise.
    chmod(log_file.c_str(), c.file_mode | S_IRUSR);
    EXPECT_EQ(read_file(log_file), std::string(STAMP) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Accepted, AcceptedTest,
                         ::testing::ValuesIn(ACCEPTED_CASES), case_name);

TEST_F(UpdateLogTest, LongestHomeIsUsedWhole)
{
    std::string home = deep_dir(506);
    Invocation how = invocation();
    set_home(how, home);

    Result result = run(how);

    std::string path = home + "/.log/update.log";
    ASSERT_EQ(path.size(), 522u);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo(STAMP, path));
    EXPECT_EQ(read_file(path), std::string(STAMP) + "\n");
}

// An earlier time after a later one, and a last line without its newline:
// the run appends right after the last byte and keeps the file's mode.
TEST_F(UpdateLogTest, AppendsToAnExistingLog)
{
    const std::string old = "Sat Jan 01 00:00:00 UTC 2050\npartial";
    make_dir(home_ + "/.log");
    write_file(log_path(), old, 0640);

    Result result = run(invocation());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo(STAMP, log_path()));
    EXPECT_EQ(read_file(log_path()), old + STAMP + "\n");
    EXPECT_EQ(mode_of(log_path()), 0640u);
}

TEST_F(UpdateLogTest, TwoRunsInOneSecondLogTwoLines)
{
    EXPECT_EQ(run(invocation()).out, echo(STAMP, log_path()));
    EXPECT_EQ(run(invocation()).out, echo(STAMP, log_path()));
    EXPECT_EQ(read_file(log_path()), std::string(STAMP) + "\n" + STAMP + "\n");
}

TEST_F(UpdateLogTest, FailedWriteIsReportedAndStillEchoed)
{
    make_dir(home_ + "/.log");
    make_link("/dev/full", log_path());

    Result result = run(invocation());

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "write: No space left on device\n");
    EXPECT_EQ(result.out, echo(STAMP, log_path()));
    EXPECT_EQ(fs::read_symlink(log_path()), "/dev/full");
}

TEST_F(UpdateLogTest, ShortWriteIsFinished)
{
    Invocation how = invocation();
    how.env["FAKE_SHORT_WRITE"] = "10";

    Result result = run(how);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo(STAMP, log_path()));
    EXPECT_EQ(read_file(log_path()), std::string(STAMP) + "\n");
}

const std::string OLD_LINE = "Mon Mar 04 00:00:00 UTC 2024\n";

void log_with_one_line(UpdateLogTest &t)
{
    t.make_dir(t.home_ + "/.log");
    t.write_file(t.log_path(), OLD_LINE);
}

// The size limit lets ten bytes of the line through, then refuses the rest.
void room_for_ten_bytes(UpdateLogTest &t, Invocation &how)
{
    log_with_one_line(t);
    how.file_size_limit = OLD_LINE.size() + 10;
}

TEST_F(UpdateLogTest, ShortWriteThatCannotBeFinishedIsReported)
{
    Invocation how = invocation();
    room_for_ten_bytes(*this, how);

    Result result = run(how);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "write: File too large\n");
    EXPECT_EQ(result.out, echo(STAMP, log_path()));
    EXPECT_EQ(read_file(log_path()),
              OLD_LINE + std::string(STAMP).substr(0, 10));
}

// Runs that meet a fault in writing the line or printing the echo: what the
// log keeps, what each stream shows and how the run ends.
struct FaultCase {
    const char *name;
    std::function<void(UpdateLogTest &, Invocation &)> arrange;
    int status;
    bool echoed; // the echo on standard output, or nothing
    std::string err;
    std::string log;
};

void PrintTo(const FaultCase &c, std::ostream *out)
{
    *out << c.name;
}

using FaultTest = TableTest<FaultCase>;

const FaultCase FAULT_CASES[] = {
    {"WriteTakesNothing",
     [](UpdateLogTest &t, Invocation &how) {
         log_with_one_line(t);
         how.env["FAKE_ZERO_WRITE"] = "1";
     },
     0, true, "write: No space left on device\n", OLD_LINE},
    {"FileSizeLimitKills",
     [](UpdateLogTest &t, Invocation &how) {
         room_for_ten_bytes(t, how);
         how.sigxfsz_ignored = false;
     },
     128 + SIGXFSZ, false, "", OLD_LINE + std::string(STAMP).substr(0, 10)},
    // The line is logged before the echo can meet the closed pipe.
    {"StandardOutputReaderGone",
     [](UpdateLogTest &, Invocation &how) { how.out = Output::ReaderGone; },
     128 + SIGPIPE, false, "", std::string(STAMP) + "\n"},
    // A failure on standard output is neither reported nor in the status.
    {"StandardOutputFull",
     [](UpdateLogTest &, Invocation &how) { how.out = Output::Full; }, 0, false,
     "", std::string(STAMP) + "\n"},
};

TEST_P(FaultTest, EndsAsPromised)
{
    const FaultCase &c = GetParam();
    Invocation how = invocation();
    c.arrange(*this, how);

    Result result = run(how);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, c.echoed ? echo(STAMP, log_path()) : "");
    EXPECT_EQ(read_file(log_path()), c.log);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(FAULT_CASES),
                         case_name);

// Runs started together, each with its own second, so that a split or lost
// line shows in the file.
std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

void run_rounds(UpdateLogTest &t, int rounds, bool fresh_home)
{
    const int together = 8;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string home = t.home_;
        if (fresh_home) {
            home = t.at("home" + std::to_string(round));
            t.make_dir(home);
        }
        std::string path = home + "/.log/update.log";
        std::string before = read_file(path); // empty when absent
        std::vector<Invocation> runs;
        std::string expected = before;
        for (int i = 0; i < together; i++) {
            Invocation how = t.invocation();
            set_home(how, home);
            how.env["FAKE_CLOCK"] = std::to_string(atol(INSTANT) + i);
            runs.push_back(how);
            expected += utc_stamp(atol(INSTANT) + i) + "\n";
        }

        std::vector<Result> results = t.run_together(runs);

        for (int i = 0; i < together; i++) {
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(results[i].out, echo(utc_stamp(atol(INSTANT) + i), path));
        }
        std::string after = read_file(path);
        ASSERT_EQ(after.substr(0, before.size()), before);
        ASSERT_EQ(after.size(), expected.size());
        ASSERT_EQ(sorted_lines(after), sorted_lines(expected));
    }
}

TEST_F(UpdateLogTest, SimultaneousFirstRunsAllLog)
{
    run_rounds(*this, 20, true);
}

TEST_F(UpdateLogTest, SimultaneousRunsAppendWholeLines)
{
    run_rounds(*this, 50, false);
}

} // namespace
