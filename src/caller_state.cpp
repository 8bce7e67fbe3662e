// SPDX-License-Identifier: MIT
#include "caller_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "output.h"

namespace {

using Resource = decltype(RLIMIT_CPU);

struct LimitRule {
    Resource resource;
    const char *name;
    rlim_t soft;
    rlim_t hard;
    // Set for the limits that must reach at least minimum: the message
    // that refuses the run when a hard limit is below it and cannot be
    // raised.
    const char *refusal;
    rlim_t minimum;
};

constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr rlim_t kMiB = rlim_t {1024} * 1024;
// The run's own descriptors at their most: the three standard ones, the
// three pipes and the pidfd of the rebuild, and room for the name
// service's and the loader's, below kRelayDescriptorFloor; then the
// caller's relay's three.
constexpr rlim_t kDescriptorsNeeded = kRelayDescriptorFloor + 3;
// The stack the run needs at its deepest, the scan's buffer of the alias
// file and the name service's lookups (measured: a run dies of SIGSEGV
// below about 150 KiB, on an empty file too), with room to spare.
constexpr rlim_t kStackNeeded = 512 * rlim_t {1024};

// What a root service starts with, so that neither the append nor the
// rebuild, which rewrites the database every alias depends on, can be cut
// short by the caller's choice:
// - CPU time, file size, data and address space unlimited: a rebuild
//   killed by SIGXCPU, cut by SIGXFSZ or refused memory midway leaves a
//   half-written database (and the lookups crash on a small data limit).
//   These four must be lifted, or the run is refused.
// - No core file: a root process's memory is not written anywhere.
// - Processes, locks and pending signals as the machine allows.
// - The stack, descriptors and locked memory at the kernel's and the
//   service manager's defaults: 8 MiB of stack (an unlimited one changes
//   the memory layout), 1024 descriptors (select's limit) and 524288 at
//   most, 8 MiB of locked memory. Below 16 descriptors the rebuild cannot
//   be started after the block is in, and below 512 KiB of stack the run
//   could die midway: refused.
// - No raised priority to ask for: nice and real-time limits 0.
constexpr LimitRule kLimits[] = {
    {RLIMIT_CPU, "RLIMIT_CPU", kUnlimited, kUnlimited, "the caller's RLIMIT_CPU limit cannot be lifted", kUnlimited},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", kUnlimited, kUnlimited, "the caller's RLIMIT_FSIZE limit cannot be lifted",
        kUnlimited},
    {RLIMIT_CORE, "RLIMIT_CORE", 0, 0, nullptr, 0},
    {RLIMIT_DATA, "RLIMIT_DATA", kUnlimited, kUnlimited, "the caller's RLIMIT_DATA limit cannot be lifted", kUnlimited},
    {RLIMIT_AS, "RLIMIT_AS", kUnlimited, kUnlimited, "the caller's RLIMIT_AS limit cannot be lifted", kUnlimited},
    {RLIMIT_RSS, "RLIMIT_RSS", kUnlimited, kUnlimited, nullptr, 0},
    {RLIMIT_STACK, "RLIMIT_STACK", 8 * kMiB, kUnlimited, "the caller's RLIMIT_STACK limit cannot be lifted",
        kStackNeeded},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", 1024, 524288, "the caller's RLIMIT_NOFILE limit cannot be lifted",
        kDescriptorsNeeded},
    {RLIMIT_NPROC, "RLIMIT_NPROC", kUnlimited, kUnlimited, nullptr, 0},
    {RLIMIT_LOCKS, "RLIMIT_LOCKS", kUnlimited, kUnlimited, nullptr, 0},
    {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK", 8 * kMiB, 8 * kMiB, nullptr, 0},
    {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING", kUnlimited, kUnlimited, nullptr, 0},
    {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE", 819200, 819200, nullptr, 0},
    {RLIMIT_NICE, "RLIMIT_NICE", 0, 0, nullptr, 0},
    {RLIMIT_RTPRIO, "RLIMIT_RTPRIO", 0, 0, nullptr, 0},
    {RLIMIT_RTTIME, "RLIMIT_RTTIME", kUnlimited, kUnlimited, nullptr, 0},
};

rlim_t AtMost(rlim_t value, rlim_t ceiling)
{
    return value < ceiling ? value : ceiling;
}

bool ApplyLimit(const LimitRule &rule)
{
    const struct rlimit wanted = {rule.soft, rule.hard};
    if (setrlimit(rule.resource, &wanted) == 0) {
        return true;
    }
    // Raising a hard limit takes CAP_SYS_RESOURCE, which some containers
    // withhold even from root: go as far as the hard limit allows.
    const int refused = errno;
    struct rlimit now;
    if (getrlimit(rule.resource, &now) != 0) {
        ReportFailure(rule.name, errno);
        return false;
    }
    const struct rlimit reachable = {AtMost(rule.soft, now.rlim_max), AtMost(rule.hard, now.rlim_max)};
    if (rule.refusal != nullptr && reachable.rlim_cur < rule.minimum) {
        ReportFailure(rule.refusal, refused);
        return false;
    }
    if (setrlimit(rule.resource, &reachable) != 0) {
        ReportFailure(rule.name, errno);
        return false;
    }
    return true;
}

} // namespace

bool OpenStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        if (errno != EBADF) {
            return false;
        }
        // open returns the lowest free number, which is fd itself.
        if (open("/dev/null", O_RDWR | O_NOCTTY) != fd) {
            return false;
        }
    }
    return true;
}

bool LiftLimitsForTheRelay()
{
    return ApplyLimit(*std::ranges::find(kLimits, RLIMIT_NOFILE, &LimitRule::resource)) &&
        ApplyLimit(*std::ranges::find(kLimits, RLIMIT_NPROC, &LimitRule::resource));
}

bool LiftLimits()
{
    // In order; the first failure has been reported and ends the run.
    return std::ranges::all_of(kLimits, ApplyLimit);
}

bool DisarmTimers()
{
    static constexpr decltype(ITIMER_REAL) kTimers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
    const struct itimerval off = {};
    for (auto timer : kTimers) {
        if (setitimer(timer, &off, nullptr) != 0) {
            ReportFailure("setitimer", errno);
            return false;
        }
    }
    return true;
}

bool ResetPriority()
{
    if (setpriority(PRIO_PROCESS, 0, 0) != 0) {
        ReportFailure("setpriority", errno);
        return false;
    }
    const struct sched_param normal = {};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0) {
        ReportFailure("sched_setscheduler", errno);
        return false;
    }
    // IOPRIO_WHO_PROCESS, this process, IOPRIO_CLASS_NONE: the I/O
    // priority follows the nice value again, whatever class the caller
    // chose (an idle class would starve the fsync that holds the lock).
    if (syscall(SYS_ioprio_set, 1, 0, 0) != 0) {
        ReportFailure("ioprio_set", errno);
        return false;
    }
    return true;
}

bool EnterRootDirectory()
{
    if (chdir("/") != 0) {
        ReportFailure("chdir /", errno);
        return false;
    }
    return true;
}

bool CloseDescriptorsFrom(int first)
{
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return true;
    }
    if (errno != ENOSYS) {
        ReportFailure("close_range", errno);
        return false;
    }
    // A kernel without close_range: every number the caller could have
    // used. A caller can lower its limit below a descriptor it holds, so
    // go at least as far as the kernel's default ceiling.
    struct rlimit files;
    rlim_t end = 1U << 20;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max != kUnlimited && files.rlim_max > end) {
        end = files.rlim_max;
    }
    for (auto fd = static_cast<rlim_t>(first); fd < end; ++fd) {
        (void)close(static_cast<int>(fd)); // EBADF for most: nothing open there
    }
    return true;
}

void ClearEnvironment()
{
    (void)clearenv();
}

// A caller that raised its own OOM score makes the kernel kill the run,
// or the rebuild, first when memory runs short: in mid-write or
// mid-rebuild. Lowering it back to 0 takes no capability when the caller
// raised it.
void ResetOomScore()
{
    int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ReportFailure("/proc/self/oom_score_adj", errno);
        return;
    }
    if (write(fd, "0", 1) != 1) {
        ReportFailure("/proc/self/oom_score_adj", errno);
    }
    (void)close(fd);
}

bool ResetCpuAffinity()
{
    // Every CPU there can be; the kernel keeps those this cgroup allows.
    unsigned char every[1024];
    memset(every, 0xff, sizeof every);
    if (sched_setaffinity(0, sizeof every, reinterpret_cast<cpu_set_t *>(every)) != 0) {
        ReportFailure("sched_setaffinity", errno);
        return false;
    }
    return true;
}

bool ResetTimerSlack()
{
    // The kernel's own default, 50 microseconds: PR_SET_TIMERSLACK with 0
    // would give the "default" the caller's parent had when it forked.
    constexpr unsigned long kDefaultSlackNanoseconds = 50000;
    if (prctl(PR_SET_TIMERSLACK, kDefaultSlackNanoseconds, 0, 0, 0) != 0) {
        ReportFailure("prctl PR_SET_TIMERSLACK", errno);
        return false;
    }
    return true;
}

bool ResetPersonality()
{
    if (personality(PER_LINUX) == -1) {
        ReportFailure("personality", errno);
        return false;
    }
    return true;
}

bool AllowTransparentHugePages()
{
    if (prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) != 0) {
        ReportFailure("prctl PR_SET_THP_DISABLE", errno);
        return false;
    }
    return true;
}
