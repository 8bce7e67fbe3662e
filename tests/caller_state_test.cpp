// SPDX-License-Identifier: MIT
// The process state a caller hands over through execve (limits, timers,
// priority, signals, descriptors, working directory, cgroup) and what the
// run and its rebuild are left with: a root service's state, whatever the
// caller chose. Then the bounded wait for the lock, and an alias file that
// is no regular file.
// The cases marked ROOT ONLY run a set-user-ID root copy as the list
// account, or use a cgroup made for the test; elsewhere they say that they
// need root (and fail in CI).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kNotice = "Rebuilding alias database...\n";
const std::string kBefore = "postmaster: root\n# local lists follow\n";
constexpr rlim_t kInf = RLIM_INFINITY;
constexpr rlim_t kMiB = 1024 * 1024;

// What a root service starts with: the limits the run sets, by name.
struct LimitValue {
    const char *name;
    int resource;
    rlim_t soft, hard;
};
const LimitValue kRootService[] = {
    {"RLIMIT_CPU", RLIMIT_CPU, kInf, kInf},
    {"RLIMIT_FSIZE", RLIMIT_FSIZE, kInf, kInf},
    {"RLIMIT_CORE", RLIMIT_CORE, 0, 0},
    {"RLIMIT_DATA", RLIMIT_DATA, kInf, kInf},
    {"RLIMIT_AS", RLIMIT_AS, kInf, kInf},
    {"RLIMIT_RSS", RLIMIT_RSS, kInf, kInf},
    {"RLIMIT_STACK", RLIMIT_STACK, 8 * kMiB, kInf},
    {"RLIMIT_NOFILE", RLIMIT_NOFILE, 1024, 524288},
    {"RLIMIT_NPROC", RLIMIT_NPROC, kInf, kInf},
    {"RLIMIT_LOCKS", RLIMIT_LOCKS, kInf, kInf},
    {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK, 8 * kMiB, 8 * kMiB},
    {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING, kInf, kInf},
    {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE, 819200, 819200},
    {"RLIMIT_NICE", RLIMIT_NICE, 0, 0},
    {"RLIMIT_RTPRIO", RLIMIT_RTPRIO, 0, 0},
    {"RLIMIT_RTTIME", RLIMIT_RTTIME, kInf, kInf},
};

std::string Shown(rlim_t value) { return value == kInf ? "unlimited" : std::to_string(value); }

// Raising a hard limit takes CAP_SYS_RESOURCE (bit 24), which some
// containers withhold even from root.
bool CanRaiseHardLimits()
{
    std::string status = ReadFile("/proc/self/status");
    std::size_t at = status.find("\nCapEff:\t");
    unsigned long long caps = std::stoull(status.substr(at + 9, 16), nullptr, 16);
    return IsRoot() && (caps & (1ULL << 24)) != 0;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The cgroups the rebuild must be in, as the recorder writes them: as
// root, init's in every hierarchy with a controller (v1, and v2's "0::"),
// and the caller's (this test's) in a named one that has none; otherwise
// the caller's in all.
std::string ExpectedCgroups()
{
    std::vector<std::string> own = Lines(ReadFile("/proc/self/cgroup"));
    std::vector<std::string> inits = Lines(ReadFile("/proc/1/cgroup"));
    std::string expected;
    for (const std::string &line : own) {
        std::string hierarchy = line.substr(0, line.find(':', line.find(':') + 1) + 1);
        bool has_controller = hierarchy.find(":name=") == std::string::npos;
        std::string chosen = line;
        for (const std::string &init : inits) {
            if (IsRoot() && has_controller && init.rfind(hierarchy, 0) == 0)
                chosen = init;
        }
        expected += "cgroup " + chosen + "\n";
    }
    return expected;
}

// The CPUs a process of ours gets when it asks for every CPU there is.
std::string EveryCpu()
{
    int ends[2];
    if (pipe(ends) != 0)
        return "?";
    pid_t child = fork();
    if (child == 0) {
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(cpu, &all);
        sched_setaffinity(0, sizeof all, &all);
        std::string line = RecordLines(ReadFile("/proc/self/status"), "Cpus_allowed_list:");
        (void)!write(ends[1], line.data(), line.size());
        _exit(0);
    }
    close(ends[1]);
    std::string line;
    char buffer[256];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    waitpid(child, nullptr, 0);
    return line;
}

// The cgroup v2 hierarchy, if there is one.
std::string CgroupTwoMount()
{
    for (const char *mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs fs;
        if (statfs(mount, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC)
            return mount;
    }
    return "";
}

// The rebuild's record of its state, as it must be after any caller: the
// limits of a root service (as far as the caller's hard limits let a
// machine without CAP_SYS_RESOURCE go), no timer, normal priority, "/",
// init's cgroups (as root), OOM score 0, the default timer slack, the
// terminal's signals ignored and nothing else, nothing blocked or
// pending, every CPU, descriptors 0 to 2 only.
// A caller's lowered hard limit: {resource, hard}.
using HardLimit = std::optional<std::pair<int, rlim_t>>;

std::string CleanState(const HardLimit &lowered = std::nullopt)
{
    std::string state;
    bool raise = CanRaiseHardLimits();
    for (const LimitValue &limit : kRootService) {
        struct rlimit own;
        getrlimit(static_cast<__rlimit_resource>(limit.resource), &own);
        if (lowered && lowered->first == limit.resource)
            own.rlim_max = std::min(own.rlim_max, lowered->second);
        rlim_t soft = raise ? limit.soft : std::min(limit.soft, own.rlim_max);
        rlim_t hard = raise ? limit.hard : std::min(limit.hard, own.rlim_max);
        state += std::string("limit ") + limit.name + " " + Shown(soft) + " " + Shown(hard) + "\n";
    }
    state += "timer real off\ntimer virtual off\ntimer prof off\nnice 0\npolicy 0\n";
    state += "ioprio " + std::to_string(syscall(SYS_ioprio_get, 1, 0)) + "\n";
    state += "cwd /\n";
    state += ExpectedCgroups();
    state += "oom_score_adj 0\ntimerslack 50000\npersonality 0\nthp_disabled 0\n";
    state += "SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\nSigBlk:\t0000000000000000\n";
    // SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU
    state += "SigIgn:\t0000000000380007\n";
    state += EveryCpu();
    state += "fds 0 1 2\n";
    return state;
}

// The same parts of a record, in the same order.
std::string StateIn(const std::string &record)
{
    std::string state;
    for (const char *key :
         {"limit ", "timer ", "nice ", "policy ", "ioprio ", "cwd ", "cgroup ", "oom_score_adj ", "timerslack ",
          "personality ", "thp_disabled "})
        state += RecordLines(record, key);
    for (const char *key : {"SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "Cpus_allowed_list:"})
        state += RecordLines(record, key);
    std::string fds = "fds";
    std::istringstream in(record.substr(record.find("fds\n") + 4));
    for (std::string line; std::getline(in, line);)
        fds += " " + line.substr(0, line.find('='));
    return state + fds + "\n";
}

struct HostileCase {
    std::string label;
    std::function<void(RunOptions &)> set_up;
    // Refused as the caller's own user, where the program cannot undo it
    // without root: the message it must give then.
    std::string refused_without_root;
    // Limits that the sanitizers' own start-up cannot live with: checked
    // on the plain builds only.
    bool plain_builds_only = false;
    // A hard limit the caller lowered, which a machine without
    // CAP_SYS_RESOURCE leaves where the caller put it.
    HardLimit lowered_hard = std::nullopt;
    friend void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.label; }
};

struct rlimit Soft(int resource, rlim_t soft)
{
    struct rlimit own;
    getrlimit(static_cast<__rlimit_resource>(resource), &own);
    return {soft, own.rlim_max};
}

struct itimerval Every(long microseconds) { return {{0, microseconds}, {0, microseconds}}; }

// One case a limit of the table: the soft limit lowered (raised, for the
// core size), and the hard one where that leaves the run possible. A row
// that set the wrong resource, or one the kernel ignores, would show.
std::vector<HostileCase> OneLimitEach()
{
    struct Lowered {
        int resource;
        const char *name;
        rlim_t soft;
        bool plain_builds_only;
        std::optional<rlim_t> hard;  // for the limits the run need not lift
    };
    const Lowered lowered[] = {
        {RLIMIT_CPU, "Cpu", 1, false, std::nullopt},
        {RLIMIT_FSIZE, "Fsize", 40, false, std::nullopt},
        {RLIMIT_CORE, "Core", kInf, false, std::nullopt},
        {RLIMIT_DATA, "Data", 64 * kMiB, true, std::nullopt},
        {RLIMIT_AS, "As", 512 * kMiB, true, std::nullopt},
        {RLIMIT_RSS, "Rss", 1, false, 1},
        {RLIMIT_STACK, "Stack", 256 * 1024, false, 1 * kMiB},
        {RLIMIT_NOFILE, "Nofile", 8, false, 64},
        {RLIMIT_NPROC, "Nproc", 1, false, std::nullopt},
        {RLIMIT_LOCKS, "Locks", 0, false, 10},
        {RLIMIT_MEMLOCK, "Memlock", 0, false, 65536},
        {RLIMIT_SIGPENDING, "Sigpending", 0, false, 100},
        {RLIMIT_MSGQUEUE, "Msgqueue", 0, false, 1000},
        {RLIMIT_RTTIME, "Rttime", 1, false, 1000000},
        // RLIMIT_NICE and RLIMIT_RTPRIO: the run sets 0, the least there
        // is; a caller could only raise them, which takes root.
    };
    std::vector<HostileCase> cases;
    for (const Lowered &l : lowered) {
        HostileCase soft{std::string("Soft") + l.name,
                         [l](RunOptions &o) { o.limits = {{l.resource, Soft(l.resource, l.soft)}}; }, ""};
        soft.plain_builds_only = l.plain_builds_only;
        cases.push_back(soft);
        if (l.hard) {
            rlim_t hard = *l.hard;
            HostileCase lowered_hard{std::string("Hard") + l.name, [l, hard](RunOptions &o) {
                                         o.limits = {{l.resource, {std::min(l.soft, hard), hard}}};
                                     },
                                     ""};
            lowered_hard.lowered_hard = std::pair{l.resource, hard};
            cases.push_back(lowered_hard);
        }
    }
    return cases;
}

const HostileCase kHostileCases[] = {
    {"LoweredSoftLimits",
     [](RunOptions &o) {
         o.limits = {{RLIMIT_CPU, Soft(RLIMIT_CPU, 1)},        {RLIMIT_FSIZE, Soft(RLIMIT_FSIZE, 40)},
                     {RLIMIT_CORE, Soft(RLIMIT_CORE, 0)},      {RLIMIT_DATA, Soft(RLIMIT_DATA, 64 * kMiB)},
                     {RLIMIT_AS, Soft(RLIMIT_AS, 512 * kMiB)}, {RLIMIT_STACK, Soft(RLIMIT_STACK, 256 * 1024)},
                     {RLIMIT_NOFILE, Soft(RLIMIT_NOFILE, 8)},  {RLIMIT_LOCKS, Soft(RLIMIT_LOCKS, 0)},
                     {RLIMIT_MEMLOCK, Soft(RLIMIT_MEMLOCK, 0)}, {RLIMIT_SIGPENDING, Soft(RLIMIT_SIGPENDING, 0)},
                     {RLIMIT_MSGQUEUE, Soft(RLIMIT_MSGQUEUE, 0)}, {RLIMIT_RTTIME, Soft(RLIMIT_RTTIME, 1)}};
     },
     "", true},
    {"UnlimitedCoreFiles", [](RunOptions &o) { o.limits = {{RLIMIT_CORE, Soft(RLIMIT_CORE, kInf)}}; }, ""},
    {"ArmedTimers",
     [](RunOptions &o) {
         // Long enough to outlast the start-up before main, which nothing
         // can shorten; armed, they would show in the rebuild's record.
         o.timers = {{ITIMER_REAL, Every(200000)}, {ITIMER_VIRTUAL, Every(50000)}, {ITIMER_PROF, Every(50000)}};
     },
     ""},
    {"Nice19", [](RunOptions &o) { o.nice = 19; }, "alias-wrapper: setpriority: Permission denied\n"},
    // Leaving SCHED_IDLE takes root once RLIMIT_NICE is 0, as the run sets it.
    {"IdleScheduling", [](RunOptions &o) { o.scheduling_policy = SCHED_IDLE; },
     "alias-wrapper: sched_setscheduler: Operation not permitted\n"},
    {"BatchScheduling", [](RunOptions &o) { o.scheduling_policy = SCHED_BATCH; }, ""},
    {"IdleIoClass", [](RunOptions &o) { o.io_priority = 3 << 13; }, ""},
    {"IgnoredSignals",
     [](RunOptions &o) { o.ignored_signals = {SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGHUP, SIGPIPE}; }, ""},
    {"BlockedSignals",
     [](RunOptions &o) { o.blocked_signals = {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGCHLD, SIGUSR1, SIGRTMIN}; }, ""},
    {"PendingSignals", [](RunOptions &o) { o.pending_signals = {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGALRM}; },
     ""},
    // The real-time signals are reset too: a pending one would kill the
    // run between its block and its rebuild.
    {"IgnoredRealtimeSignals",
     [](RunOptions &o) { o.ignored_signals = {SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX}; }, ""},
    // The C library's own, which only the kernel sets: ignored across
    // exec unless put back.
    {"IgnoredLibrarySignals", [](RunOptions &o) { o.ignored_signals = {32, 33}; }, ""},
    {"BlockedRealtimeSignals", [](RunOptions &o) { o.blocked_signals = {SIGRTMIN, SIGRTMIN + 3, SIGRTMAX}; }, ""},
    {"PendingRealtimeSignals", [](RunOptions &o) { o.pending_signals = {SIGRTMIN, SIGRTMIN + 2, SIGRTMAX}; }, ""},
    {"OpenDescriptors", [](RunOptions &o) { o.extra_descriptors = 7; }, ""},
    {"OtherWorkingDirectory", [](RunOptions &o) { o.working_directory = "/tmp"; }, ""},
    // The kernel's first victim when memory runs short.
    {"OomScore1000", [](RunOptions &o) { o.oom_score_adj = 1000; }, ""},
    {"OneCpu", [](RunOptions &o) { o.cpus = std::vector<int>{0}; }, ""},
    {"TimerSlackFiveSeconds", [](RunOptions &o) { o.timer_slack = 5000000000UL; }, ""},
    // Set by the caller's parent before it forked the caller: the slack a
    // reset to "the default" would give.
    {"TimerSlackOfTheCallersParent", [](RunOptions &o) { o.parent_timer_slack = 5000000000UL; }, ""},
    // setarch linux32 --uname-2.6 -R: a rebuild that asks uname would see
    // another machine.
    {"Linux32Personality",
     [](RunOptions &o) {
         o.personality = static_cast<unsigned long>(PER_LINUX32) | UNAME26 | ADDR_NO_RANDOMIZE | SHORT_INODE | WHOLE_SECONDS;
     },
     ""},
    {"TransparentHugePagesDisabled", [](RunOptions &o) { o.transparent_huge_pages_disabled = true; }, ""},
};

// Runs program as the caller of options, in the hostile state of the
// case, and checks the whole outcome.
void ExpectForgotten(const Sandbox &box, const std::string &program, RunOptions options, const HostileCase &c)
{
#ifdef ALIAS_WRAPPER_SANITIZED
    if (c.plain_builds_only)
        GTEST_SKIP() << "the sanitizers' start-up needs more memory than this case leaves";
#endif
    WriteFile(box.AliasFile(), kBefore);
    c.set_up(options);

    RunResult run = RunProgram(program, options);

    bool unprivileged = !IsRoot() && !c.refused_without_root.empty();
    if (unprivileged) {
        EXPECT_EQ(run.ExitCode(), 71) << run.Describe();
        EXPECT_EQ(run.err, c.refused_without_root);
        EXPECT_EQ(box.Aliases(), kBefore);
        EXPECT_FALSE(box.RebuildRecord().has_value());
        return;
    }
    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", box.Dir() == kCallerState.sandbox
                                                                  ? kCallerState.wrapper
                                                                  : kSetUidState.wrapper));
    ASSERT_TRUE(box.RebuildRecord().has_value());
    EXPECT_EQ(StateIn(*box.RebuildRecord()), CleanState(c.lowered_hard));
}

class HostileCaller : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileCaller, LeavesNothingToTheRunOrTheRebuild)
{
    Sandbox box(kCallerState);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    ExpectForgotten(box, box.Program(), options, GetParam());
}

// ROOT ONLY: the installed form, a set-user-ID root copy started by the
// list account, which can set all of this for itself.
TEST_P(HostileCaller, SetUidCopyRunByTheListAccount)
{
    REQUIRE_ROOT();
    Sandbox box(kSetUidState);
    ASSERT_EQ(chmod(box.Dir().c_str(), 0755), 0);
    std::string program = box.CopyProgram(04755);
    RunOptions options;
    options.argv = {program, "test"};
    options.uid = kListUid;
    options.gid = kListGid;
    ExpectForgotten(box, program, options, GetParam());
}

std::vector<HostileCase> AllHostileCases()
{
    std::vector<HostileCase> cases(std::begin(kHostileCases), std::end(kHostileCases));
    for (const HostileCase &c : OneLimitEach())
        cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(States, HostileCaller, testing::ValuesIn(AllHostileCases()),
                         [](const testing::TestParamInfo<HostileCase> &info) { return info.param.label; });

struct HardLimitCase {
    int resource;
    const char *name;
    rlim_t hard;  // what the caller sets, soft and hard
    const char *lifted;  // the record's line after a machine that can raise it
};

// A hard limit that would cut the run or its rebuild short (CPU time, file
// size, data, address space, descriptors too few to start the rebuild, a
// stack too small for the scan) and that a machine without
// CAP_SYS_RESOURCE cannot raise refuses the run before anything is
// written; with it, it is lifted like a soft one.
TEST(HardLimits, AreLiftedOrTheRunIsRefused)
{
    const HardLimitCase cases[] = {
        {RLIMIT_CPU, "RLIMIT_CPU", 100000, "unlimited unlimited"},
        {RLIMIT_FSIZE, "RLIMIT_FSIZE", 100000, "unlimited unlimited"},
#ifndef ALIAS_WRAPPER_SANITIZED  // the sanitizers' runtimes map more than these allow
        // Enough to start and look up the accounts, too little for a rebuild.
        {RLIMIT_DATA, "RLIMIT_DATA", 8 * kMiB, "unlimited unlimited"},
        {RLIMIT_AS, "RLIMIT_AS", 256 * kMiB, "unlimited unlimited"},
#endif
        {RLIMIT_NOFILE, "RLIMIT_NOFILE", 8, "1024 524288"},
        // Enough to start, too little for the scan of the alias file.
        {RLIMIT_STACK, "RLIMIT_STACK", 128 * 1024, "8388608 unlimited"},
    };
    for (const HardLimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box(kCallerState);
        WriteFile(box.AliasFile(), kBefore);
        RunOptions options;
        options.argv = {box.Program(), "test"};
        options.limits = {{c.resource, {c.hard, c.hard}}};

        RunResult run = RunProgram(box.Program(), options);

        if (CanRaiseHardLimits()) {
            EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
            EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kCallerState.wrapper));
            EXPECT_EQ(RecordLines(box.RebuildRecord().value(), std::string("limit ") + c.name + " "),
                      std::string("limit ") + c.name + " " + c.lifted + "\n");
        } else {
            EXPECT_EQ(run.ExitCode(), 71) << run.Describe();
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err,
                      std::string("alias-wrapper: the caller's ") + c.name + " limit cannot be lifted: " +
                          "Operation not permitted\n");
            EXPECT_EQ(box.Aliases(), kBefore);
            EXPECT_FALSE(box.RebuildRecord().has_value());
        }
    }
}

// CPU-time timers the caller armed, long enough to outlast the start-up
// before main, would fire while the run scans a large file under the
// lock: their signal waits, held, and would end the run between its block
// and its rebuild. Disarmed, they never fire. The list's name is one byte,
// the first of every key in the file: no line can be passed over by its
// first bytes, each is read to its colon, and the scan takes tens of
// milliseconds of CPU time.
TEST(Timers, ArmedCpuTimersCannotEndARunUnderTheLock)
{
#ifdef ALIAS_WRAPPER_SANITIZED
    GTEST_SKIP() << "the sanitizers' start-up takes more CPU time than the timers leave";
#endif
    Sandbox box(kCallerState);
    std::string file;
    file.reserve(15 * kMiB);
    char line[32];
    for (int n = 0; file.size() < 14 * kMiB; ++n) {
        std::snprintf(line, sizeof line, "l%07d-x: root\n", n);
        file += line;
    }
    WriteFile(box.AliasFile(), file);
    for (int timer : {ITIMER_VIRTUAL, ITIMER_PROF}) {
        SCOPED_TRACE(timer == ITIMER_PROF ? "ITIMER_PROF" : "ITIMER_VIRTUAL");
        WriteFile(box.AliasFile(), file);
        RemoveTree(box.Rebuild() + ".record");
        RunOptions options;
        options.argv = {box.Program(), "l"};
        options.timers = {{timer, {{0, 0}, {0, 8000}}}};

        RunResult run = RunProgram(box.Program(), options);

        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_TRUE(box.RebuildRecord().has_value()) << "the run ended before its rebuild";
        EXPECT_EQ(box.Aliases(), file + ExpectedBlock("l", kCallerState.wrapper));
    }
}

// A caller's file-size limit below the block, the old way to cut it,
// is lifted: the block lands whole.
TEST(HardLimits, SoftFileSizeLimitBelowTheBlockIsLifted)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.limits = {{RLIMIT_FSIZE, Soft(RLIMIT_FSIZE, kBefore.size() + 100)}};
    options.stderr_is_pipe = true;

    RunResult run = RunProgram(box.Program(), options);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kCallerState.wrapper));
}

TEST(Lock, IsWaitedForWithinTheBound)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    LockHolder holder(box.AliasFile());

    auto start = std::chrono::steady_clock::now();
    RunOptions options;
    options.argv = {box.Program(), "test"};
    Started child = StartProgram(box.Program(), options);
    // A run that waits without a bound is stopped here, not by ctest.
    bool ended = EndsWithin(child.pid, 10000);
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_TRUE(ended) << "still waiting for the lock after 10 seconds";
    EXPECT_EQ(run.ExitCode(), 75) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "alias-wrapper: " + box.AliasFile() + ": still locked after 2 seconds\n");
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 4.0);
    EXPECT_EQ(box.Aliases(), kBefore);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// Nothing is written while the run waits, so the signals that end a run
// end it at once, even when the caller ignored or blocked them.
TEST(Lock, EndingSignalsEndTheWaitAtOnce)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        Sandbox box(kCallerState);
        WriteFile(box.AliasFile(), kBefore);
        std::optional<LockHolder> holder(std::in_place, box.AliasFile());
        RunOptions options;
        options.argv = {box.Program(), "test"};
        options.ignored_signals = {SIGTERM, SIGHUP};
        options.blocked_signals = {SIGINT, SIGQUIT};

        Started child = StartProgram(box.Program(), options);
        ASSERT_TRUE(WaitsForALock(child.pid));
        ASSERT_EQ(kill(child.pid, signal), 0);
        bool ended = EndsWithin(child.pid, 1000);
        holder.reset();
        RunResult run = WaitFor(child);

        EXPECT_TRUE(ended) << "the signal did not end the wait at once";
        EXPECT_EQ(run.Signal(), signal) << run.Describe();
        EXPECT_EQ(box.Aliases(), kBefore);
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

// True when nobody holds a lock on the file: the test takes it at once.
bool LockIsFree(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

struct StalledOutputCase {
    std::string label;
    std::string before;  // the alias file
    // Under fail_call: the call that fails on the alias file's descriptor.
    std::string failing_call;
    int status;
    std::function<std::string(const Sandbox &)> err;
    friend void PrintTo(const StalledOutputCase &c, std::ostream *os) { *os << c.label; }
};

class StalledStandardError : public testing::TestWithParam<StalledOutputCase> {};

// A standard error that takes no more (a full pipe nobody reads, a
// terminal stopped with XOFF) keeps the run asleep in its message, but
// never with the lock held: every other run, and the agent's own rebuild,
// go on meanwhile. Once the caller reads, the message is whole.
TEST_P(StalledStandardError, StallsTheRunWithTheLockReleased)
{
    const StalledOutputCase &c = GetParam();
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), c.before);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    std::string program = box.Program();
    if (!c.failing_call.empty()) {
        options.argv = {kFailCall, c.failing_call, std::to_string(ENOSPC), "3", box.Program(), "test"};
        program = kFailCall;
    }
    options.stderr_room = 0;

    Started child = StartProgram(program, options);
    bool stalled = WaitsToWrite(child.pid);
    bool free = LockIsFree(box.AliasFile());
    RunResult run = WaitFor(child);

    EXPECT_TRUE(stalled) << "the run never wrote to its standard error";
    EXPECT_TRUE(free) << "the run holds the lock while it writes to the caller's standard error";
    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err(box));
    EXPECT_EQ(box.Aliases(), c.before);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, StalledStandardError,
    testing::Values(
        StalledOutputCase{"TakenName", kBefore + "Test-Request: root\n", "", 73,
                          [](const Sandbox &box) {
                              return "alias-wrapper: \"test\": the address \"test-request\" already receives mail "
                                     "here (an alias in " +
                                     box.AliasFile() + ", line 3)\n";
                          }},
        StalledOutputCase{"FailedWrite", kBefore, "writev", 74,
                          [](const Sandbox &box) {
                              return "alias-wrapper: " + box.AliasFile() + ": No space left on device\n" +
                                     FallbackNotice(box.Rebuild()) + ExpectedBlock("test", kCallerState.wrapper);
                          }}),
    [](const testing::TestParamInfo<StalledOutputCase> &info) { return info.param.label; });

// The run's own descriptors, not only the rebuild's: a caller that holds
// an flock on the alias file through a descriptor it passes on must not
// make the run wait for itself.
TEST(Descriptors, ALockTheCallerPassesOnIsNotTheRuns)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.extra_descriptors = 2;
    options.locked_file = box.AliasFile();
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunProgram(box.Program(), options);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kCallerState.wrapper));
}

// A FIFO in the alias file's place that someone holds locked: refused at
// once, not after the wait for its lock.
TEST(NotRegular, ALockedFifoIsRefusedBeforeAnyWait)
{
    Sandbox box(kCallerState);
    ASSERT_EQ(mkfifo(box.AliasFile().c_str(), 0644), 0);
    LockHolder holder(box.AliasFile());
    auto start = std::chrono::steady_clock::now();
    RunResult run = RunProgram(box.Program(), {box.Program(), "test"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
    EXPECT_LT(took, 1.0) << "the run waited for the FIFO's lock";
}

struct NeverReadCase {
    std::string label;
    std::string before;  // the alias file
    bool stdout_full;    // else standard error is
    int status;
    bool rebuilt;
    friend void PrintTo(const NeverReadCase &c, std::ostream *os) { *os << c.label; }
};

class NeverRead : public testing::TestWithParam<NeverReadCase> {};

// A caller that leaves a full pipe as standard output or error and never
// reads it: the run gives up on what it had to say after LOCK_TIMEOUT (2 s
// here), drops it, and ends with the status it would have had. The
// notice never waits, so the rebuild starts at once.
TEST_P(NeverRead, TheRunEndsWithinTheBound)
{
    const NeverReadCase &c = GetParam();
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), c.before);
    WriteFile(box.Rebuild() + ".output", "100 10");
    RunOptions options;
    options.argv = {box.Program(), "test"};
    (c.stdout_full ? options.stdout_room : options.stderr_room) = 0;

    auto start = std::chrono::steady_clock::now();
    Started child = StartProgram(box.Program(), options);
    bool rebuilt_at_once = false;
    for (int i = 0; i < 100 && !rebuilt_at_once; ++i) {
        rebuilt_at_once = box.RebuildRecord().has_value();
        usleep(10000);
    }
    bool ended = EndsWithin(child.pid, 5000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);

    ASSERT_TRUE(ended) << "the run still waited for the caller after 5 s";
    EXPECT_GE(took, 1.9) << "the run did not wait for the caller at all";
    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    EXPECT_EQ(rebuilt_at_once, c.rebuilt) << "the rebuild waited for the caller's standard output";
    EXPECT_EQ(c.stdout_full ? run.out : run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Callers, NeverRead,
    testing::Values(NeverReadCase{"RefusedWithAFullStandardError", kBefore + "Test-Request: root\n", false, 73, false},
                    NeverReadCase{"RegisteredWithAFullStandardError", kBefore, false, 0, true},
                    NeverReadCase{"RegisteredWithAFullStandardOutput", kBefore, true, 0, true}),
    [](const testing::TestParamInfo<NeverReadCase> &info) { return info.param.label; });

// Root's SIGTERM ends a run that waits for the caller to read its
// message, as it ends one that waits for the lock.
TEST(NeverRead, SigtermEndsTheWait)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore + "Test-Request: root\n");
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.stderr_room = 0;

    Started child = StartProgram(box.Program(), options);
    ASSERT_TRUE(WaitsToWrite(child.pid));
    kill(child.pid, SIGTERM);
    bool ended = EndsWithin(child.pid, 1000);
    if (!ended)
        kill(child.pid, SIGKILL);
    RunResult run = WaitFor(child);

    EXPECT_TRUE(ended) << "SIGTERM did not end the wait";
    EXPECT_EQ(run.Signal(), SIGTERM) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + "Test-Request: root\n");
}

// The notice's write to a standard output whose reader has gone raises
// SIGPIPE while every signal is held; it is discarded, and the rebuild
// runs and gives the run its status.
TEST(BrokenPipe, OnStandardOutputDoesNotEndTheRunBeforeTheRebuild)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    box.SetRebuildStatus(3);
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.stdout_reader_gone = true;

    RunResult run = RunProgram(box.Program(), options);

    EXPECT_EQ(run.ExitCode(), 3) << run.Describe();
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kCallerState.wrapper));
    ASSERT_TRUE(box.RebuildRecord().has_value());
    EXPECT_EQ(RecordLines(*box.RebuildRecord(), "SigPnd:"), "SigPnd:\t0000000000000000\n");
}

// The rebuild prints while it holds the agent's locks (sendmail's summary
// line). A caller's standard output with room for the notice and no more
// cannot stall it: it ends, its locks free, while the run waits to pass
// its output on. 64 KiB of each is kept; the rest is counted.
TEST(RebuildOutput, CannotStallTheRebuildAndReachesTheCallerAfterIt)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    WriteFile(box.Rebuild() + ".output", "100000 10");
    RunOptions options;
    options.argv = {box.Program(), "test"};
    options.stdout_room = kNotice.size();

    Started child = StartProgram(box.Program(), options);
    bool stalled = WaitsToWrite(child.pid);
    bool rebuilt = box.RebuildRecord().has_value();
    bool free = LockIsFree(box.AliasFile());
    RunResult run = WaitFor(child);

    EXPECT_TRUE(stalled) << "the run never waited for the caller to read";
    EXPECT_TRUE(rebuilt) << "the rebuild had not ended while the caller did not read";
    EXPECT_TRUE(free) << "the rebuild's lock was still held while the caller did not read";
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe().substr(0, 500);
    EXPECT_EQ(run.out, kNotice + std::string(65536, 'o'));
    EXPECT_EQ(run.err, "alias-wrapper: " + box.Rebuild() + ": 34464 more bytes of its standard output were dropped\n" +
                           std::string(10, 'e'));
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kCallerState.wrapper));
}

// An administrator replaces the alias file (a copy edited, then renamed
// over it) while a run waits for the lock on the old one: the block goes
// into the file the path names, not into the one that is gone.
TEST(Lock, AFileReplacedDuringTheWaitGetsTheBlock)
{
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    const std::string edited = kBefore + "edited: root\n";
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());
    RunOptions options;
    options.argv = {box.Program(), "test"};
    Started child = StartProgram(box.Program(), options);
    ASSERT_TRUE(WaitsForALock(child.pid));
    WriteFile(box.AliasFile() + ".new", edited);
    ASSERT_EQ(rename((box.AliasFile() + ".new").c_str(), box.AliasFile().c_str()), 0);
    holder.reset();

    RunResult run = WaitFor(child);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), edited + ExpectedBlock("test", kCallerState.wrapper));
    EXPECT_TRUE(box.RebuildRecord().has_value());
}

struct AccountDatabaseCase {
    std::string label;
    std::size_t comment;  // bytes of one account's comment field
    std::string name;
    int status;
    std::string err;
    friend void PrintTo(const AccountDatabaseCase &c, std::ostream *os) { *os << c.label; }
};

class AccountDatabase : public testing::TestWithParam<AccountDatabaseCase> {};

// ROOT ONLY. The account database staged in a private mount namespace,
// read through the files module alone. One line longer than any small
// buffer (a 20,000-byte comment) does not refuse every run: the lookups
// still answer, for every name. A line that no buffer of the run's holds
// (2 MiB) makes the name service fail for real: the run cannot tell
// whether the address is an account, says so, and writes nothing (75),
// neither taking the failure for "no such account" nor for a taken one.
TEST_P(AccountDatabase, AnswersOrTheRunWaitsForBetterTimes)
{
    REQUIRE_ROOT();
    const AccountDatabaseCase &c = GetParam();
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    WriteFile(box.Dir() + "/passwd", ReadFile("/etc/passwd") + "longcomment:x:4242:4242:" +
                                         std::string(c.comment, 'c') + ":/nonexistent:/usr/sbin/nologin\n");
    WriteFile(box.Dir() + "/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n");
    RunOptions options;
    options.argv = {box.Program(), c.name};
    options.bind_mounts = {{box.Dir() + "/passwd", "/etc/passwd"}, {box.Dir() + "/nsswitch.conf", "/etc/nsswitch.conf"}};

    RunResult run = RunProgram(box.Program(), options);

    EXPECT_EQ(run.ExitCode(), c.status) << run.Describe();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(box.Aliases(), c.status == 0 ? kBefore + ExpectedBlock(c.name, kCallerState.wrapper) : kBefore);
    EXPECT_EQ(box.RebuildRecord().has_value(), c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AccountDatabase,
    testing::Values(
        AccountDatabaseCase{"LongLineFreeName", 20000, "test", 0, ""},
        AccountDatabaseCase{"LongLineItsOwnAccount", 20000, "longcomment", 73,
                            "alias-wrapper: \"longcomment\": the address \"longcomment\" already receives mail "
                            "here (a local account)\n"},
        AccountDatabaseCase{"LineNoBufferHolds", 2 * 1024 * 1024, "test", 75,
                            "alias-wrapper: cannot tell whether \"test\" is a local account: Numerical result out "
                            "of range\n"}),
    [](const testing::TestParamInfo<AccountDatabaseCase> &info) { return info.param.label; });

struct NotRegularCase {
    std::string label;
    std::function<void(const std::string &)> make;
    friend void PrintTo(const NotRegularCase &c, std::ostream *os) { *os << c.label; }
};

class NotARegularFile : public testing::TestWithParam<NotRegularCase> {};

// A FIFO (which would block an open for writing until a reader comes) or
// a device in the alias file's place: refused at once, nothing written.
TEST_P(NotARegularFile, IsRefusedWithoutWaiting)
{
    Sandbox box(kCallerState);
    GetParam().make(box.AliasFile());

    auto start = std::chrono::steady_clock::now();
    RunResult run = RunProgram(box.Program(), {box.Program(), "test"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "alias-wrapper: " + box.AliasFile() + ": not a regular file\n" +
                           FallbackNotice(box.Rebuild()) + ExpectedBlock("test", kCallerState.wrapper));
    EXPECT_LT(took, 1.0);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularFile,
    testing::Values(NotRegularCase{"Fifo", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
                    NotRegularCase{"LinkToADevice",
                                   [](const std::string &path) { ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); }},
                    NotRegularCase{"LinkToAFullDevice",
                                   [](const std::string &path) { ASSERT_EQ(symlink("/dev/full", path.c_str()), 0); }}),
    [](const testing::TestParamInfo<NotRegularCase> &info) { return info.param.label; });

// Where the v1 hierarchy with this controller is mounted, if it is.
std::string CgroupOneMount(const std::string &controller)
{
    std::istringstream mounts(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;)
            field.push_back(f);
        auto dash = std::find(field.begin(), field.end(), "-");
        if (dash == field.end() || dash + 3 >= field.end() || *(dash + 1) != "cgroup" || field[3] != "/")
            continue;
        if (("," + *(dash + 3) + ",").find("," + controller + ",") != std::string::npos)
            return field[4];
    }
    return "";
}

// How a cgroup of the caller's is frozen and thawed, in one hierarchy.
struct Freezer {
    std::vector<const char *> files;  // what the caller owns in its cgroup
    const char *control;
    const char *frozen, *thawed;
};

// A cgroup of the test's own under mount, made for the caller, depth
// directories deep: one deep enough (40 names of 250 bytes) has a path
// longer than PATH_MAX, which the kernel's tables show cut to 4095 bytes,
// so that its line there is longer than a page. Removed when destroyed,
// deepest first.
class TestCgroup {
public:
    TestCgroup(const std::string &mount, int depth)
    {
        std::string path = mount;
        for (int level = 0; level < depth; ++level) {
            std::string name = "alias-wrapper-test-" + std::to_string(getpid()) + "-" + std::to_string(level);
            if (depth > 1)
                name += std::string(250 - name.size(), 'c');
            int parent = OpenLongPath(path, O_PATH | O_DIRECTORY);
            EXPECT_GE(parent, 0) << std::strerror(errno);
            EXPECT_EQ(mkdirat(parent, name.c_str(), 0755), 0) << std::strerror(errno);
            close(parent);
            path += "/" + name;
            levels_.push_back(path);
        }
    }
    ~TestCgroup()
    {
        for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
            std::size_t slash = level->rfind('/');
            int parent = OpenLongPath(level->substr(0, slash), O_PATH | O_DIRECTORY);
            unlinkat(parent, level->substr(slash + 1).c_str(), AT_REMOVEDIR);
            close(parent);
        }
    }
    TestCgroup(const TestCgroup &) = delete;
    TestCgroup &operator=(const TestCgroup &) = delete;

    const std::string &Path() const { return levels_.back(); }

    void Write(const std::string &file, const std::string &bytes) const
    {
        int fd = OpenLongPath(Path() + file, O_WRONLY);
        ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << file;
        close(fd);
    }
    void GiveToTheListAccount(const std::string &file) const
    {
        int fd = OpenLongPath(Path() + file, file.empty() ? O_RDONLY | O_DIRECTORY : O_RDONLY);
        ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
        EXPECT_EQ(fchown(fd, kListUid, kListGid), 0) << file;
        close(fd);
    }

private:
    std::vector<std::string> levels_;
};

// The caller owns a cgroup in the hierarchy mounted at mount (as a
// service manager delegates one to each user, or a container has one)
// and freezes it while the run waits for the lock: the run has left it,
// goes on when the lock comes free, and its rebuild is in init's cgroup
// of every hierarchy with a controller.
void ExpectFreezingLeavesTheRunGoing(const std::string &mount, const Freezer &freezer, int depth)
{
    Sandbox box(kSetUidState);
    ASSERT_EQ(chmod(box.Dir().c_str(), 0755), 0);
    WriteFile(box.AliasFile(), kBefore);
    std::string program = box.CopyProgram(04755);
    TestCgroup cgroup(mount, depth);
    ASSERT_FALSE(testing::Test::HasFailure());
    for (const char *file : freezer.files)
        cgroup.GiveToTheListAccount(file);

    RunOptions options;
    options.argv = {program, "test"};
    options.uid = kListUid;
    options.gid = kListGid;
    options.cgroups = {cgroup.Path()};
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());
    Started child = StartProgram(program, options);
    ASSERT_TRUE(WaitsForALock(child.pid));
    cgroup.Write(freezer.control, freezer.frozen);
    holder.reset();

    bool ended = EndsWithin(child.pid, 5000);
    cgroup.Write(freezer.control, freezer.thawed);
    RunResult run = WaitFor(child);

    EXPECT_TRUE(ended) << "the run was frozen with the caller's cgroup";
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kSetUidState.wrapper));
    ASSERT_TRUE(box.RebuildRecord().has_value());
    EXPECT_EQ(RecordLines(box.RebuildRecord().value(), "cgroup "), ExpectedCgroups());
}

const Freezer kFreezerTwo = {{"", "/cgroup.procs", "/cgroup.freeze"}, "/cgroup.freeze", "1\n", "0\n"};
const Freezer kFreezerOne = {{"", "/cgroup.procs", "/tasks", "/freezer.state"}, "/freezer.state", "FROZEN\n", "THAWED\n"};

std::string RequireCgroupTwo()
{
    std::string mount = CgroupTwoMount();
    if (mount.empty()) {
        if (std::getenv("CI") != nullptr)
            ADD_FAILURE() << "no cgroup v2 hierarchy on this machine";
    }
    return mount;
}

// ROOT ONLY. In the unified hierarchy (v2), in a cgroup just below its
// top, and in one whose path is over 10,000 bytes long.
TEST(Cgroup, FreezingTheCallersCgroupDoesNotStopTheRun)
{
    REQUIRE_ROOT();
    std::string mount = RequireCgroupTwo();
    if (mount.empty())
        GTEST_SKIP() << "needs a cgroup v2 hierarchy";
    for (int depth : {1, 40}) {
        SCOPED_TRACE(depth);
        ExpectFreezingLeavesTheRunGoing(mount, kFreezerTwo, depth);
    }
}

// ROOT ONLY. The caller kills everything in its v2 cgroup (cgroup.kill)
// while the run waits for the lock, in a cgroup just below the top and in
// one whose path is over 10,000 bytes long: the run has left it, and
// appends its whole block once the lock is free.
TEST(Cgroup, KillingTheCallersCgroupDoesNotKillTheRun)
{
    REQUIRE_ROOT();
    std::string mount = RequireCgroupTwo();
    if (mount.empty())
        GTEST_SKIP() << "needs a cgroup v2 hierarchy";
    for (int depth : {1, 40}) {
        SCOPED_TRACE(depth);
        Sandbox box(kSetUidState);
        ASSERT_EQ(chmod(box.Dir().c_str(), 0755), 0);
        WriteFile(box.AliasFile(), kBefore);
        std::string program = box.CopyProgram(04755);
        TestCgroup cgroup(mount, depth);
        ASSERT_FALSE(testing::Test::HasFailure());
        for (const char *file : {"", "/cgroup.procs", "/cgroup.kill"})
            cgroup.GiveToTheListAccount(file);
        RunOptions options;
        options.argv = {program, "test"};
        options.uid = kListUid;
        options.gid = kListGid;
        options.cgroups = {cgroup.Path()};
        std::optional<LockHolder> holder(std::in_place, box.AliasFile());
        Started child = StartProgram(program, options);
        ASSERT_TRUE(WaitsForALock(child.pid));
        cgroup.Write("/cgroup.kill", "1\n");
        usleep(100000);
        holder.reset();
        RunResult run = WaitFor(child);

        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kSetUidState.wrapper));
    }
}

// ROOT ONLY. In a v1 hierarchy, with the freezer controller.
TEST(Cgroup, FreezingTheCallersV1CgroupDoesNotStopTheRun)
{
    REQUIRE_ROOT();
    std::string mount = CgroupOneMount("freezer");
    if (mount.empty()) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "no v1 freezer hierarchy on this machine";
        GTEST_SKIP() << "needs a cgroup v1 freezer hierarchy";
    }
    for (int depth : {1, 40}) {
        SCOPED_TRACE(depth);
        ExpectFreezingLeavesTheRunGoing(mount, kFreezerOne, depth);
    }
}

// ROOT ONLY. The list account holds the lock (any reader of the alias
// file can) and starts runs: 16 of them wait as root, and every other one
// ends at once with 75 and nothing done, however many it starts. Once
// the lock is free the 16 go on, and a new run finds a place again.
TEST(RunsAtOnce, AreBoundedForAnUnprivilegedCaller)
{
    REQUIRE_ROOT();
    Sandbox box(kSetUidState);
    ASSERT_EQ(chmod(box.Dir().c_str(), 0755), 0);
    WriteFile(box.AliasFile(), kBefore);
    std::string program = box.CopyProgram(04755);
    RunOptions options;
    options.argv = {program, "test"};
    options.uid = kListUid;
    options.gid = kListGid;
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());
    std::vector<Started> waiting;
    for (int i = 0; i < 16; ++i) {
        waiting.push_back(StartProgram(program, options));
        ASSERT_TRUE(WaitsForALock(waiting.back().pid)) << "run " << i;
    }

    auto start = std::chrono::steady_clock::now();
    std::vector<RunResult> crowded;
    for (int i = 0; i < 3; ++i)
        crowded.push_back(RunProgram(program, options));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    holder.reset();
    std::vector<RunResult> went_on;
    for (const Started &child : waiting)
        went_on.push_back(WaitFor(child));
    RunResult after = RunProgram(program, options);

    for (const RunResult &run : crowded) {
        EXPECT_EQ(run.ExitCode(), 75) << run.Describe();
        EXPECT_EQ(run.err, "alias-wrapper: 16 runs are under way already: try again later\n");
    }
    EXPECT_LT(took, 1.0) << "a run beyond the bound waited";
    for (const RunResult &run : went_on)
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(after.ExitCode(), 0) << after.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kSetUidState.wrapper));
}

// ROOT ONLY. A caller in a cgroup of its own, in a mount namespace where
// every cgroup mount is covered (an empty directory bound over
// /sys/fs/cgroup), as in a chroot that has none: the run leaves the
// caller's cgroups through mounts of its own that nobody sees, and goes
// on.
TEST(Cgroup, ACgroupWhoseMountIsCoveredIsLeftThroughAMountOfItsOwn)
{
    REQUIRE_ROOT();
    std::string mount = RequireCgroupTwo();
    if (mount.empty())
        GTEST_SKIP() << "needs a cgroup v2 hierarchy";
    Sandbox box(kSetUidState);
    ASSERT_EQ(chmod(box.Dir().c_str(), 0755), 0);
    WriteFile(box.AliasFile(), kBefore);
    MakeDirs(box.Dir() + "/empty");
    std::string program = box.CopyProgram(04755);
    TestCgroup cgroup(mount, 1);

    RunOptions options;
    options.argv = {program, "test"};
    options.uid = kListUid;
    options.gid = kListGid;
    options.cgroups = {cgroup.Path()};
    // Every hierarchy's mount, v1 ones too where there are any (on this
    // kind of machine the test itself runs in a v1 cgroup of its own).
    options.bind_mounts = {{box.Dir() + "/empty", "/sys/fs/cgroup"}};
    RunResult run = RunProgram(program, options);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kSetUidState.wrapper));
    ASSERT_TRUE(box.RebuildRecord().has_value());
    EXPECT_EQ(RecordLines(box.RebuildRecord().value(), "cgroup "), ExpectedCgroups());
}

// ROOT ONLY. Where the mounts show init's cgroups, they are what the run
// leaves by: with no mount of its own allowed (fsopen refused), a caller
// in a v2 cgroup of its own and, where the machine has one, a v1 freezer
// cgroup of its own still gets a run that goes on from init's cgroups.
TEST(Cgroup, TheMountsThatShowInitsCgroupsAreWhatTheRunLeavesBy)
{
    REQUIRE_ROOT();
    std::string two = RequireCgroupTwo();
    if (two.empty())
        GTEST_SKIP() << "needs a cgroup v2 hierarchy";
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    TestCgroup unified(two, 1);
    RunOptions options;
    options.cgroups = {unified.Path()};
    std::optional<TestCgroup> freezer;
    const std::string one = CgroupOneMount("freezer");
    if (!one.empty()) {
        freezer.emplace(one, 1);
        options.cgroups.push_back(freezer->Path());
    }
    options.argv = {kFailCall, "fsopen", std::to_string(EPERM), "-1", box.Program(), "test"};

    RunResult run = RunProgram(kFailCall, options);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kCallerState.wrapper));
    ASSERT_TRUE(box.RebuildRecord().has_value());
    EXPECT_EQ(RecordLines(box.RebuildRecord().value(), "cgroup "), ExpectedCgroups());
}

// ROOT ONLY. The same, where no mount of its own can be made either
// (fsopen refused, as where the run lacks CAP_SYS_ADMIN): the run cannot
// leave the caller's cgroup, and so goes no further.
TEST(Cgroup, ACgroupThatCannotBeLeftRefusesTheRun)
{
    REQUIRE_ROOT();
    std::string mount = RequireCgroupTwo();
    if (mount.empty())
        GTEST_SKIP() << "needs a cgroup v2 hierarchy";
    Sandbox box(kCallerState);
    WriteFile(box.AliasFile(), kBefore);
    MakeDirs(box.Dir() + "/empty");
    TestCgroup cgroup(mount, 1);

    RunOptions options;
    options.argv = {kFailCall, "fsopen", std::to_string(EPERM), "-1", box.Program(), "test"};
    options.cgroups = {cgroup.Path()};
    options.bind_mounts = {{box.Dir() + "/empty", mount}};
    RunResult run = RunProgram(kFailCall, options);

    EXPECT_EQ(run.ExitCode(), 71) << run.Describe();
    EXPECT_EQ(run.err, "alias-wrapper: the caller's cgroup in the unified hierarchy: No such file or directory\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(box.Aliases(), kBefore);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

}  // namespace
