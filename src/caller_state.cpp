// SPDX-License-Identifier: MIT
#include "caller_state.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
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
// service's and the loader's.
constexpr rlim_t kDescriptorsNeeded = 16;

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
//   be started after the block is in: refused.
// - No raised priority to ask for: nice and real-time limits 0.
constexpr LimitRule kLimits[] = {
    {RLIMIT_CPU, "RLIMIT_CPU", kUnlimited, kUnlimited, "the caller's RLIMIT_CPU limit cannot be lifted", kUnlimited},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", kUnlimited, kUnlimited, "the caller's RLIMIT_FSIZE limit cannot be lifted",
        kUnlimited},
    {RLIMIT_CORE, "RLIMIT_CORE", 0, 0, nullptr, 0},
    {RLIMIT_DATA, "RLIMIT_DATA", kUnlimited, kUnlimited, "the caller's RLIMIT_DATA limit cannot be lifted", kUnlimited},
    {RLIMIT_AS, "RLIMIT_AS", kUnlimited, kUnlimited, "the caller's RLIMIT_AS limit cannot be lifted", kUnlimited},
    {RLIMIT_RSS, "RLIMIT_RSS", kUnlimited, kUnlimited, nullptr, 0},
    {RLIMIT_STACK, "RLIMIT_STACK", 8 * kMiB, kUnlimited, nullptr, 0},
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

// Reads a file a line at a time through a buffer of a fixed size; a line
// longer than the buffer is passed over.
class LineReader {
public:
    explicit LineReader(int fd)
        : fd_(fd)
    {
    }

    // The next whole line, without its line feed; false at the end.
    bool Next(const char **line, std::size_t *length)
    {
        for (;;) {
            const char *begin = buffer_ + start_;
            const auto *feed = static_cast<const char *>(memchr(begin, '\n', end_ - start_));
            if (feed != nullptr) {
                start_ += static_cast<std::size_t>(feed - begin) + 1;
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                *line = begin;
                *length = static_cast<std::size_t>(feed - begin);
                return true;
            }
            if (start_ == 0 && end_ == sizeof buffer_) {
                skipping_ = true; // too long: dropped up to its line feed
                end_ = 0;
            }
            memmove(buffer_, buffer_ + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            ssize_t got;
            do {
                got = read(fd_, buffer_ + end_, sizeof buffer_ - end_);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                return false; // a last line without a line feed is cut short
            }
            end_ += static_cast<std::size_t>(got);
        }
    }

private:
    int fd_;
    char buffer_[8192] = {};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool skipping_ = false;
};

// A view of bytes that need not end in a NUL.
struct Text {
    const char *bytes = nullptr;
    std::size_t length = 0;

    bool operator==(const Text &other) const
    {
        return length == other.length && memcmp(bytes, other.bytes, length) == 0;
    }
};

// Field number index (from 0) of a line of fields separated by separator.
Text Field(Text line, char separator, int index)
{
    std::size_t at = 0;
    for (; index > 0; --index) {
        const auto *next = static_cast<const char *>(memchr(line.bytes + at, separator, line.length - at));
        if (next == nullptr) {
            return {};
        }
        at = static_cast<std::size_t>(next - line.bytes) + 1;
    }
    const auto *end = static_cast<const char *>(memchr(line.bytes + at, separator, line.length - at));
    return {line.bytes + at, end == nullptr ? line.length - at : static_cast<std::size_t>(end - line.bytes) - at};
}

// True when every item of the comma-separated list wanted is an item of
// the comma-separated list of options.
bool HasEveryItem(Text options, Text wanted)
{
    for (int i = 0;; ++i) {
        Text item = Field(wanted, ',', i);
        if (item.bytes == nullptr) {
            return i > 0;
        }
        bool found = false;
        for (int j = 0; !found; ++j) {
            Text option = Field(options, ',', j);
            if (option.bytes == nullptr) {
                return false;
            }
            found = option == item;
        }
    }
}

// Init's cgroup in the hierarchy that a mount of type cgroup or cgroup2
// with these super options shows, from init's table ("N:controllers:path"
// lines). False for a hierarchy without a controller, where nothing can
// be frozen, limited or killed.
bool InitsPathIn(Text table, Text type, Text super_options, Text *path, Text *whole_line)
{
    const bool unified = type == Text {"cgroup2", 7};
    for (int i = 0;; ++i) {
        Text line = Field(table, '\n', i);
        if (line.bytes == nullptr) {
            return false;
        }
        Text controllers = Field(line, ':', 1);
        if (controllers.bytes == nullptr) {
            continue;
        }
        bool matches = unified ? Field(line, ':', 0) == Text {"0", 1} && controllers.length == 0
                               : controllers.length > 0 && strncmp(controllers.bytes, "name=", 5) != 0 &&
                HasEveryItem(super_options, controllers);
        if (matches) {
            *whole_line = line;
            // The path is the rest of the line, colons and all.
            const char *begin = controllers.bytes + controllers.length + 1;
            *path = {begin, line.length - static_cast<std::size_t>(begin - line.bytes)};
            return path->length > 0 && path->bytes[0] == '/';
        }
    }
}

bool HasLine(Text table, Text wanted)
{
    for (int i = 0;; ++i) {
        Text line = Field(table, '\n', i);
        if (line.bytes == nullptr) {
            return false;
        }
        if (line == wanted) {
            return true;
        }
    }
}

// A process's table of cgroups ("N:controllers:path" lines) from path
// into buffer; false unless all of it fitted.
bool ReadCgroupTable(const char *path, char *buffer, std::size_t size, Text *table)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = read(fd, buffer, size);
    (void)close(fd);
    if (got <= 0 || buffer[got - 1] != '\n') {
        return false; // cut short: not all of it fitted
    }
    *table = {buffer, static_cast<std::size_t>(got)};
    return true;
}

// Joins init's cgroup in the hierarchy mounted as one line of mountinfo
// says: "<id> <parent> <dev> <root> <mount point> <options> [tags] -
// <type> <source> <super options>". Where we are in it already (our own
// table, own, has init's line), nothing is written: a move takes the
// kernel's cgroup-wide lock.
void JoinInitsCgroup(Text table, Text own, Text mount)
{
    Text root = Field(mount, ' ', 3);
    Text point = Field(mount, ' ', 4);
    if (root.bytes == nullptr || point.bytes == nullptr) {
        return;
    }
    Text type;
    Text super_options;
    for (int i = 6;; ++i) {
        Text field = Field(mount, ' ', i);
        if (field.bytes == nullptr) {
            return;
        }
        if (field == Text {"-", 1}) {
            type = Field(mount, ' ', i + 1);
            super_options = Field(mount, ' ', i + 3);
            break;
        }
    }
    Text path;
    Text inits_line;
    if (type.bytes == nullptr || super_options.bytes == nullptr ||
        !InitsPathIn(table, type, super_options, &path, &inits_line) || HasLine(own, inits_line)) {
        return;
    }
    // A mount of part of the hierarchy shows init's cgroup only when it is
    // under the mount's root; names with escapes (\040) are passed over.
    const bool whole = root == Text {"/", 1};
    if (!whole &&
        (path.length < root.length || memcmp(path.bytes, root.bytes, root.length) != 0 ||
            (path.length > root.length && path.bytes[root.length] != '/'))) {
        return;
    }
    if (memchr(point.bytes, '\\', point.length) != nullptr || memchr(path.bytes, '\\', path.length) != nullptr) {
        return;
    }
    if (!whole) {
        path.bytes += root.length;
        path.length -= root.length;
    }
    char procs[PATH_MAX];
    std::size_t used = 0;
    if (!Append(procs, sizeof procs, &used, point.bytes, point.length) ||
        !Append(procs, sizeof procs, &used, path.bytes, path.length) ||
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

bool CloseInheritedDescriptors()
{
    return CloseDescriptorsFrom(3);
}

void ClearEnvironment()
{
    (void)clearenv();
}

// A caller with a cgroup of its own (what a service manager delegates to
// each user, or a container) can freeze everything in it, throttle it,
// or kill it all at once: a run frozen while it holds the lock stops
// every later run and the agents' rebuilds; a rebuild throttled or killed
// midway leaves a truncated database; a run killed in mid-write leaves a
// torn block. In init's cgroup, which only root controls, the caller can
// do none of it, in the unified hierarchy (v2) or in any of the v1
// hierarchies with a controller. Where a hierarchy cannot be read or
// moving is refused, there is no cgroup of the caller's that we could
// leave: the run goes on.
void LeaveCallersCgroups()
{
    char table[4096];
    char own[4096];
    Text inits;
    Text ours;
    if (!ReadCgroupTable("/proc/1/cgroup", table, sizeof table, &inits) ||
        !ReadCgroupTable("/proc/self/cgroup", own, sizeof own, &ours)) {
        return;
    }
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    LineReader mounts(fd);
    const char *line = nullptr;
    std::size_t length = 0;
    while (mounts.Next(&line, &length)) {
        JoinInitsCgroup(inits, ours, {line, length});
    }
    (void)close(fd);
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

int RaiseSignalShield()
{
    sigset_t all;
    if (sigfillset(&all) != 0 || sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
        return errno;
    }
    return 0;
}

bool ActOnPendingSignals()
{
    // Ignoring a pending signal discards it: the terminal's, and the
    // SIGPIPE or SIGXFSZ that a write of ours raised while all was held.
    bool set = ForEachSignal([](int signal) {
        return SetAction(signal, IsTerminalSignal(signal) || IsWriteSignal(signal) ? SIG_IGN : SIG_DFL);
    });
    if (!set) {
        return false;
    }
    // What is left pending was sent by root, and ends the run here.
    sigset_t none;
    if (sigemptyset(&none) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0) {
        ReportFailure("sigprocmask", errno);
        return false;
    }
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

int LockWithin(int fd, const struct timespec &start, unsigned seconds)
{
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
