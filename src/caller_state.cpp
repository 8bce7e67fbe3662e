#include "caller_state.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "output.h"

namespace {

using Resource = decltype(RLIMIT_CPU);

struct LimitRule {
    Resource resource;
    const char *name;
    rlim_t soft;
    rlim_t hard;
    // Set for the limits that must be lifted: the message that refuses
    // the run when a hard limit is below it and cannot be raised.
    const char *refusal;
};

constexpr rlim_t kUnlimited = RLIM_INFINITY;
constexpr rlim_t kMiB = rlim_t {1024} * 1024;

// What a root service starts with, so that neither the append nor the
// rebuild, which rewrites the database every alias depends on, can be cut
// short by the caller's choice:
// - CPU time and file size unlimited: a rebuild killed by SIGXCPU or cut
//   by SIGXFSZ leaves a half-written database. These two must be lifted.
// - No core file: a root process's memory is not written anywhere.
// - Memory and processes as the machine allows: an allocation that fails
//   midway fails the rebuild.
// - The stack, descriptors and locked memory at the kernel's and the
//   service manager's defaults: 8 MiB of stack (an unlimited one changes
//   the memory layout), 1024 descriptors (select's limit) and 524288 at
//   most, 8 MiB of locked memory.
// - No raised priority to ask for: nice and real-time limits 0.
constexpr LimitRule kLimits[] = {
    {RLIMIT_CPU, "RLIMIT_CPU", kUnlimited, kUnlimited, "the caller's RLIMIT_CPU limit cannot be lifted"},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", kUnlimited, kUnlimited, "the caller's RLIMIT_FSIZE limit cannot be lifted"},
    {RLIMIT_CORE, "RLIMIT_CORE", 0, 0, nullptr},
    {RLIMIT_DATA, "RLIMIT_DATA", kUnlimited, kUnlimited, nullptr},
    {RLIMIT_AS, "RLIMIT_AS", kUnlimited, kUnlimited, nullptr},
    {RLIMIT_RSS, "RLIMIT_RSS", kUnlimited, kUnlimited, nullptr},
    {RLIMIT_STACK, "RLIMIT_STACK", 8 * kMiB, kUnlimited, nullptr},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", 1024, 524288, nullptr},
    {RLIMIT_NPROC, "RLIMIT_NPROC", kUnlimited, kUnlimited, nullptr},
    {RLIMIT_LOCKS, "RLIMIT_LOCKS", kUnlimited, kUnlimited, nullptr},
    {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK", 8 * kMiB, 8 * kMiB, nullptr},
    {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING", kUnlimited, kUnlimited, nullptr},
    {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE", 819200, 819200, nullptr},
    {RLIMIT_NICE, "RLIMIT_NICE", 0, 0, nullptr},
    {RLIMIT_RTPRIO, "RLIMIT_RTPRIO", 0, 0, nullptr},
    {RLIMIT_RTTIME, "RLIMIT_RTTIME", kUnlimited, kUnlimited, nullptr},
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
    if (rule.refusal != nullptr && reachable.rlim_cur != rule.soft) {
        ReportFailure(rule.refusal, refused);
        return false;
    }
    if (setrlimit(rule.resource, &reachable) != 0) {
        ReportFailure(rule.name, errno);
        return false;
    }
    return true;
}

bool SetAction(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    return sigemptyset(&action.sa_mask) == 0 && sigaction(signal, &action, nullptr) == 0;
}

// Every signal whose action can be set: not SIGKILL or SIGSTOP, nor the
// C library's own real-time signals below SIGRTMIN.
template<typename Step> bool ForEachSignal(Step step)
{
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP || (signal > SIGSYS && signal < SIGRTMIN)) {
            continue;
        }
        if (!step(signal)) {
            ReportFailure("sigaction", errno);
            return false;
        }
    }
    return true;
}

bool IsWriteSignal(int signal)
{
    return signal == SIGPIPE || signal == SIGXFSZ;
}

bool IsTerminalSignal(int signal)
{
    return signal == SIGHUP || signal == SIGINT || signal == SIGQUIT || signal == SIGTSTP || signal == SIGTTIN ||
        signal == SIGTTOU;
}

// The signals that may end a run until the lock is held: nothing has
// been written yet.
bool UnblockEndingSignals()
{
    sigset_t ending;
    if (sigemptyset(&ending) != 0 || sigaddset(&ending, SIGHUP) != 0 || sigaddset(&ending, SIGINT) != 0 ||
        sigaddset(&ending, SIGQUIT) != 0 || sigaddset(&ending, SIGTERM) != 0 ||
        sigprocmask(SIG_UNBLOCK, &ending, nullptr) != 0) {
        ReportFailure("sigprocmask", errno);
        return false;
    }
    return true;
}

bool BlockAllSignals()
{
    sigset_t all;
    if (sigfillset(&all) != 0 || sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
        ReportFailure("sigprocmask", errno);
        return false;
    }
    return true;
}

// Copies text after the used bytes of buffer; false if it does not fit.
bool Append(char *buffer, std::size_t size, std::size_t *used, const char *text, std::size_t length)
{
    if (length >= size - *used) {
        return false;
    }
    memcpy(buffer + *used, text, length);
    *used += length;
    buffer[*used] = '\0';
    return true;
}

// Where the cgroup v2 hierarchy is mounted: on its own, or beside the v1
// controllers. nullptr if neither.
const char *CgroupTwoMount()
{
    static constexpr const char *kMounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    for (const char *mount : kMounts) {
        struct statfs fs;
        if (statfs(mount, &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) {
            return mount;
        }
    }
    return nullptr;
}

// The cgroup v2 path of init, from the "0::<path>" line of /proc/1/cgroup,
// into path. False if there is none.
bool InitsCgroup(char *path, std::size_t size, std::size_t *length)
{
    char table[4096];
    int fd = open("/proc/1/cgroup", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = read(fd, table, sizeof table - 1);
    (void)close(fd);
    if (got <= 0) {
        return false;
    }
    table[got] = '\0';
    const char *line = table;
    while (strncmp(line, "0::", 3) != 0) {
        line = strchr(line, '\n');
        if (line == nullptr) {
            return false;
        }
        ++line;
    }
    line += 3;
    const char *end = strchr(line, '\n');
    if (end == nullptr) {
        return false; // cut short: not all of it fitted
    }
    return Append(path, size, length, line, static_cast<std::size_t>(end - line));
}

void WakeFromLockWait(int /*signal*/) { }

long long ElapsedNanoseconds(const struct timespec &since)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000LL + (now.tv_nsec - since.tv_nsec);
}

} // namespace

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

bool ResetSignals()
{
    // Held while the actions change, so that none runs half-set.
    if (!BlockAllSignals()) {
        return false;
    }
    // Setting a signal to be ignored discards it if it is pending.
    bool reset = ForEachSignal([](int signal) {
        return SetAction(signal, SIG_IGN) && SetAction(signal, IsWriteSignal(signal) ? SIG_IGN : SIG_DFL);
    });
    return reset && UnblockEndingSignals();
}

bool CloseInheritedDescriptors()
{
    if (close_range(3, ~0U, 0) == 0) {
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
    for (rlim_t fd = 3; fd < end; ++fd) {
        (void)close(static_cast<int>(fd)); // EBADF for most: nothing open there
    }
    return true;
}

void ClearEnvironment()
{
    (void)clearenv();
}

// A caller with a cgroup of its own (what a service manager delegates to
// each user) can freeze everything in it, or kill it all at once: a run
// frozen while it holds the lock stops every later run and the agents'
// rebuilds; one killed in mid-write leaves a torn block. In init's cgroup,
// which only root controls, the caller can do neither. Where there is no
// cgroup v2 hierarchy, or moving is refused, there is no cgroup of the
// caller's to escape from that we could leave: the run goes on.
void LeaveCallersCgroup()
{
    const char *mount = CgroupTwoMount();
    if (mount == nullptr) {
        return;
    }
    char procs[PATH_MAX];
    std::size_t used = 0;
    procs[0] = '\0';
    if (!Append(procs, sizeof procs, &used, mount, strlen(mount)) || !InitsCgroup(procs, sizeof procs, &used) ||
        !Append(procs, sizeof procs, &used, "/cgroup.procs", strlen("/cgroup.procs"))) {
        return;
    }
    int fd = open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // "0" is the writing process itself.
    (void)!write(fd, "0", 1);
    (void)close(fd);
}

bool RaiseSignalShield()
{
    return BlockAllSignals();
}

bool PrepareRebuildSignals()
{
    bool set =
        ForEachSignal([](int signal) { return SetAction(signal, IsTerminalSignal(signal) ? SIG_IGN : SIG_DFL); });
    sigset_t none;
    if (!set || sigemptyset(&none) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        ReportFailure("signals", errno);
        return false;
    }
    return true;
}

int LockWithin(int fd, unsigned seconds)
{
    struct timespec start;
    if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) {
        return errno;
    }
    // A tick that interrupts the wait (no SA_RESTART), rather than one
    // alarm: should a tick come just before flock starts to wait, the
    // next one still ends that wait.
    struct sigaction wake = {};
    wake.sa_handler = WakeFromLockWait;
    sigset_t alarm;
    const struct itimerval tick = {{0, 250000}, {0, 250000}};
    if (sigemptyset(&wake.sa_mask) != 0 || sigaction(SIGALRM, &wake, nullptr) != 0 || sigemptyset(&alarm) != 0 ||
        sigaddset(&alarm, SIGALRM) != 0 || setitimer(ITIMER_REAL, &tick, nullptr) != 0 ||
        sigprocmask(SIG_UNBLOCK, &alarm, nullptr) != 0) {
        return errno;
    }
    int error = 0;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
        if (ElapsedNanoseconds(start) >= static_cast<long long>(seconds) * 1000000000LL) {
            error = ETIMEDOUT;
            break;
        }
    }
    const struct itimerval off = {};
    if (setitimer(ITIMER_REAL, &off, nullptr) != 0 || sigprocmask(SIG_BLOCK, &alarm, nullptr) != 0 ||
        !SetAction(SIGALRM, SIG_DFL)) {
        return error != 0 ? error : errno;
    }
    return error;
}
