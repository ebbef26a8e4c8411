// Black-box tests: every case runs the built update-log in a fresh HOME with
// a controlled environment, umask and limits, and checks the exact bytes it
// leaves in the log file, on standard output and on standard error.

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char CET[] = "CET-1CEST,M3.5.0,M10.5.0/3";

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

// A normal run against the real clock and the shipped binary alone.
TEST_F(UpdateLogTest, MainRoadWithTheRealClock)
{
    Invocation how = invocation();
    how.env.erase("LD_PRELOAD");
    how.env.erase("FAKE_CLOCK");
    how.faked = "";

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
    // A zone the system lacks: UTC, labelled as date labels it.
    {"ZoneTheSystemLacks",
     INSTANT,
     "Nowhere/Zone",
     {},
     "Tue Mar 05 00:07:09 Nowhere 2024"},
    {"ZoneTheSystemLacksWithNoLabel",
     INSTANT,
     "Ab",
     {},
     "Tue Mar 05 00:07:09  2024"},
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
    set_clock(how, c.instant);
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
        probe.faked = "";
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
    void (*fault)(Invocation &);
    std::string err;
};

void PrintTo(const ClockCase &c, std::ostream *out)
{
    *out << c.name;
}

using ClockTest = TableTest<ClockCase>;

void clock_unreadable(Invocation &how)
{
    fail_clock(how, EINVAL);
}

// Some hundred billion years on: no year the calendar can hold.
void instant_beyond_the_calendar(Invocation &how)
{
    set_clock(how, "100000000000000000");
}

const ClockCase CLOCK_CASES[] = {
    {"ClockUnreadable", clock_unreadable, "clock_gettime: Invalid argument\n"},
    {"InstantBeyondTheCalendar", instant_beyond_the_calendar,
     "localtime_r: Value too large for defined data type\n"},
};

TEST_P(ClockTest, LogsUnknownTime)
{
    const ClockCase &c = GetParam();
    Invocation how = invocation();
    c.fault(how);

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
    // A run that read the clock would say so on standard error, and the
    // interposer would record it.
    how.env["FAKE_CLOCK_ERRNO"] = std::to_string(EINVAL);
    how.faked = "";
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
     [](UpdateLogTest &t, Invocation &how) {
         how.env["FAKE_MKDIR_RACE"] = "1";
         how.faked = "mkdir(" + t.home_ + "/.log, 0700) -> 0, just before " +
                     "the caller's\n" + how.faked;
     },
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
    how.faked += "write(3, 29) -> 10\n";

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
         how.faked += "write(3, 29) -> 0\n";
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

// True once the run sleeps in openat waiting for a FIFO's reader; false if
// it ends, or its deadline passes, first. Asked of the kernel, not guessed
// from a pause.
bool waits_for_a_reader(const UpdateLogTest::Child &child)
{
    std::string proc = "/proc/" + std::to_string(child.pid);
    while (std::chrono::steady_clock::now() < child.deadline) {
        siginfo_t ended = {};
        int options = WEXITED | WNOHANG | WNOWAIT; // collect reaps it
        if (waitid(P_PID, child.pid, &ended, options) != 0 || ended.si_pid)
            return false;
        if (atol(read_file(proc + "/syscall").c_str()) == SYS_openat &&
            read_file(proc + "/wchan") == "wait_for_partner")
            return true;
        usleep(1000);
    }
    return false;
}

// As `>>` in a shell: the run waits for a reader, then hands it the line.
TEST_F(UpdateLogTest, FifoLogWaitsForAReader)
{
    make_dir(home_ + "/.log");
    ASSERT_EQ(mkfifo(log_path().c_str(), 0644), 0) << strerror(errno);
    own(log_path());

    Child child = spawn(invocation());
    EXPECT_TRUE(waits_for_a_reader(child))
        << "the run never waited in open for a reader of the log";
    int reader = open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Result result = collect(child);
    // The run has ended: the line, if written, is in the pipe, and no
    // writer is left to wait for.
    std::string line;
    char chunk[256];
    for (ssize_t count; (count = read(reader, chunk, sizeof chunk)) > 0;)
        line.append(chunk, count);
    close(reader);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, echo(STAMP, log_path()));
    EXPECT_EQ(line, std::string(STAMP) + "\n");
}

// Runs started with standard descriptors closed, as `2>&-` in a script or a
// daemon leaves them: what the program would print there is lost, and never
// lands in the log, which may be given a closed descriptor's number.
struct ClosedCase {
    const char *name;
    std::vector<int> closed;
    void (*arrange)(Invocation &); // or none
    std::string err;
    std::string line; // what the log gains, without its newline; or nothing
};

void PrintTo(const ClosedCase &c, std::ostream *out)
{
    *out << c.name;
}

using ClosedTest = TableTest<ClosedCase>;

// Descriptors 0 to 2 are all there is, so the log can't move above them.
void no_descriptor_to_spare(Invocation &how)
{
    how.descriptor_limit = 3;
    how.faked = "";
}

const ClosedCase CLOSED_CASES[] = {
    {"StandardOutput", {1}, nullptr, "", STAMP},
    {"StandardErrorWhenTheClockFails",
     {2},
     clock_unreadable,
     "",
     "UNKNOWN_TIME"},
    {"StandardErrorWhenTheConversionFails",
     {2},
     instant_beyond_the_calendar,
     "",
     "UNKNOWN_TIME"},
    // `>&- 2>&-`, as a script silences a command: the log opens on 1, and
    // a copy at the lowest free number would sit on 2.
    {"StandardOutputAndErrorWhenTheClockFails",
     {1, 2},
     clock_unreadable,
     "",
     "UNKNOWN_TIME"},
    {"StandardInputAndErrorWhenTheConversionFails",
     {0, 2},
     instant_beyond_the_calendar,
     "",
     "UNKNOWN_TIME"},
    {"AllThreeWhenTheClockFails",
     {0, 1, 2},
     clock_unreadable,
     "",
     "UNKNOWN_TIME"},
    {"StandardOutputWithNoDescriptorToSpare",
     {1},
     no_descriptor_to_spare,
     OPEN_BANNER + "open: Too many open files\n",
     ""},
};

TEST_P(ClosedTest, KeepsWhatItPrintsOutOfTheLog)
{
    const ClosedCase &c = GetParam();
    Invocation how = invocation();
    log_with_one_line(*this);
    how.closed = c.closed;
    if (c.arrange)
        c.arrange(how);
#ifdef UPDATE_LOG_SANITIZED
    if (how.descriptor_limit != RLIM_INFINITY)
        GTEST_SKIP() << "the sanitizer runtime spins at start-up when it "
                        "has no descriptor above 2; the plain build runs this";
#endif

    Result result = run(how);

    bool out_closed =
        std::find(c.closed.begin(), c.closed.end(), 1) != c.closed.end();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, out_closed ? "" : echo(c.line, log_path()));
    EXPECT_EQ(read_file(log_path()),
              OLD_LINE + (c.line.empty() ? "" : c.line + "\n"));
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedTest, ::testing::ValuesIn(CLOSED_CASES),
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
            set_clock(how, std::to_string(atol(INSTANT) + i));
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
