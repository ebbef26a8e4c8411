// The harness of the black-box tests: it starts the built update-log in a
// scratch root as an unprivileged user, bounded in time, with its
// descriptors, signals, limits, zone and locale set, and gathers what it
// printed and what it left on disk.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

// Root runs the program as this user, so that permissions count and no
// run can ever create /.log.
const uid_t UNPRIVILEGED = 65534;

// 2024-03-05 00:07:09 UTC, and what the program must make of it in UTC.
const char INSTANT[] = "1709597229";
const char STAMP[] = "Tue Mar 05 00:07:09 UTC 2024";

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
    rlim_t descriptor_limit = RLIM_INFINITY; // infinity: the suite's own
    bool sigxfsz_ignored = true; // a write past the limit fails, not kills
    Output out = Output::Read;
    std::vector<int> closed; // standard descriptors it starts without
    std::string etc_layer;   // a directory laid over /etc for this run alone
    std::string program;     // empty: the update-log under test
    std::vector<std::string> args;
    // What the interposer must record of this run: one line for each call
    // that its switches altered, so that a fake that never acted fails.
    std::string faked;
};

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

uid_t runner_uid();
gid_t runner_gid();
std::string read_file(const std::string &path);
mode_t mode_of(const std::string &path);
bool exists(const std::string &path);

// Everything under a directory, with kinds, modes, link targets and
// contents: two equal snapshots mean the run changed nothing there.
std::string snapshot(const std::string &top);

class UpdateLogTest : public ::testing::Test
{
  public:              // table entries arrange their cases with these helpers
    std::string base_; // scratch for this case: bin/ and root/
    std::string root_; // the tree the program sees; its working directory
    std::string home_; // root_/home, owned by the user that runs the program
    int runs_ = 0;     // names each run's record

    void SetUp() override;

    void TearDown() override;

    std::string binary() const;

    std::string interposer() const;

    // "@" at the start of a path stands for the root of the tree.
    std::string resolve(const std::string &path) const;

    std::string at(const std::string &relative) const;

    std::string log_path() const;

    // The fixture's files belong to the user that runs the program.
    void own(const std::string &path);

    void make_dir(const std::string &path, mode_t mode = 0755);

    void write_file(const std::string &path, const std::string &bytes,
                    mode_t mode = 0644);

    void make_link(const std::string &target, const std::string &path);

    // A directory whose path is exactly `length` bytes long.
    std::string deep_dir(size_t length);

    // The run sees this zone file as the system's /etc/localtime.
    void use_system_zone(Invocation &how, const std::string &zone_file);

    // A run of the program at INSTANT in UTC, with nothing else set.
    Invocation invocation() const;

    struct Child {
        pid_t pid;
        int out; // read ends of the program's standard output and error
        int err;
        std::chrono::steady_clock::time_point deadline;
        int record;        // read end of where the interposer records
        std::string faked; // and what it must record
    };

    // Starts the program; with a gate (a pipe), it waits until the gate
    // closes.
    Child spawn(const Invocation &how, const int *gate = nullptr);

    // Gathers what the program prints until it ends, or kills it at its
    // deadline and fails the test.
    static Result collect(const Child &child);

    Result run(const Invocation &how);

    // Starts all the runs at once and gathers them.
    std::vector<Result> run_together(const std::vector<Invocation> &runs);
};

// The fake clock reads this instant, SECONDS[.NANOSECONDS] with nine digits
// of nanoseconds, or fails with this errno.
void set_clock(Invocation &how, const std::string &instant);
void fail_clock(Invocation &how, int error);

// A fixture for a table of cases, each named by its `name`.
template <typename Case>
class TableTest : public UpdateLogTest,
                  public ::testing::WithParamInterface<Case>
{
};

const auto case_name = [](const auto &info) {
    return std::string(info.param.name);
};

// A machine may lack the locale a test names, and then the C library falls
// back to C without a word; so one is built for the run, into a directory
// that LOCPATH names, and removed at exit. Built in place and never copied:
// a copy's end would remove the directory.
struct FrenchLocale {
    std::string dir;
    std::string error; // empty when built

    FrenchLocale();

    FrenchLocale(const FrenchLocale &) = delete;
    FrenchLocale &operator=(const FrenchLocale &) = delete;

    ~FrenchLocale();
};

const FrenchLocale &french_locale();
