// SPDX-License-Identifier: MIT
#include "caller_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "caller_state.h"
#include "output.h"
#include "settings.h"
#include "signals.h"

namespace {

// Room for all that a run writes (the refusal of the longest argument
// the kernel passes, escaped, is about 512 KiB), so that a relay that is
// slow to start drops none of it. Where the kernel refuses so much, the
// pipe keeps its default size.
constexpr int kPipeBytes = 1 << 20;

// What the run gives its relay beyond LOCK_TIMEOUT, in milliseconds.
constexpr long long kMoment = 500;

// The two pipes between the run and its relay, as the relay holds them.
struct RelayPipes {
    int records = -1; // what the run sends: the relay reads here
    int records_in = -1; // the relay's own writing end, until the run has one
    int done = -1; // the relay writes a byte here once it has passed on all
};

// In the relay: the caller's user and group IDs, real, effective and
// saved alike. The groups are the caller's already: a set-user-ID run
// keeps them.
bool BecomeTheCaller(uid_t caller)
{
    const gid_t group = getgid();
    if (setresgid(group, group, group) != 0 || setresuid(caller, caller, caller) != 0) {
        return false;
    }
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    return getresuid(&real, &effective, &saved) == 0 && real == caller && effective == caller && saved == caller;
}

// In the relay, before the run has greeted it: whether the run has ended
// (the relay's parent is another process then).
bool RunHasEnded(pid_t run)
{
    return getppid() != run;
}

// Waits until the relay's pipe has something, or the run has ended
// before it greeted the relay. Returns false in that case.
bool WaitForTheRun(int records, pid_t run)
{
    for (;;) {
        struct pollfd polled = {records, POLLIN, 0};
        const int ready = poll(&polled, 1, 50);
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (RunHasEnded(run)) {
            return false;
        }
    }
}

// The records in buffer[0..held) that are whole, passed on to the
// caller; returns how many bytes they took, or -1 for a record that the
// run cannot have sent.
std::ptrdiff_t PassOnRecords(const unsigned char *buffer, std::size_t held, RelayPipes *pipes)
{
    std::size_t at = 0;
    while (held - at >= kRelayHeader) {
        const unsigned fd = buffer[at];
        const std::size_t length = buffer[at + 2] | static_cast<std::size_t>(buffer[at + 3]) << 8;
        if (fd > 2 || buffer[at + 1] != 0 || length > kLongestRelayRecord - kRelayHeader) {
            return -1;
        }
        if (held - at < kRelayHeader + length) {
            break;
        }
        if (fd == 0) {
            // The run has its own end now: ours goes, so that the pipe
            // ends when the run's does.
            if (pipes->records_in >= 0) {
                (void)close(pipes->records_in);
                pipes->records_in = -1;
            }
        } else {
            struct iovec piece = Piece(reinterpret_cast<const char *>(buffer + at + kRelayHeader), length);
            (void)WriteToCaller(static_cast<int>(fd), &piece, 1);
        }
        at += kRelayHeader + length;
    }
    return static_cast<std::ptrdiff_t>(at);
}

// The caller's descriptors from 3 up are nothing to the relay: closed,
// so that what they hold (a lock, the writing end of a pipe whose reader
// waits for its end) is not held for the run's time.
void CloseAllButTheRelays(const RelayPipes &pipes)
{
    const int low = pipes.records < pipes.done ? pipes.records : pipes.done;
    const int high = pipes.records < pipes.done ? pipes.done : pipes.records;
    if (low > 3) {
        (void)close_range(3, static_cast<unsigned>(low - 1), 0);
    }
    if (high > low + 1) {
        (void)close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    }
    (void)close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

void ReportRunEndedUngreeted()
{
    struct iovec line[] = {Piece(kProgramName), Piece(": the run ended before it could pass on its messages\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// The relay: passes on what the run sends until the run's end of the
// pipe closes, as the caller, with the caller's own descriptors. It waits
// on them as long as WriteToCaller does; the run does not wait for it.
[[noreturn]] void RelayToTheCaller(RelayPipes pipes, pid_t run, uid_t caller)
{
    // A reader that went away must not end the relay while the run still
    // sends: the run would get SIGPIPE in mid-sentence.
    (void)SetAction(SIGPIPE, SIG_IGN);
    (void)SetAction(SIGXFSZ, SIG_IGN);
    // Nor may the caller's terminal end it before it has the caller's
    // descriptors to itself: the run would close them.
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
        (void)SetAction(signal, SIG_IGN);
    }
    if (!WaitForTheRun(pipes.records, run)) {
        if (BecomeTheCaller(caller)) {
            ReportRunEndedUngreeted();
        }
        _exit(EX_OSERR);
    }
    if (!BecomeTheCaller(caller)) {
        _exit(EX_OSERR);
    }
    CloseAllButTheRelays(pipes);
    pipes.records_in = -1;
    unsigned char buffer[2 * kLongestRelayRecord];
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = read(pipes.records, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
        const std::ptrdiff_t used = PassOnRecords(buffer, held, &pipes);
        if (used < 0) {
            break;
        }
        memmove(buffer, buffer + used, held - static_cast<std::size_t>(used));
        held -= static_cast<std::size_t>(used);
    }
    // All is passed on: the run may end. Closing the caller's descriptors
    // (at the exit) is for the relay alone to wait on.
    (void)!write(pipes.done, "", 1);
    _exit(0);
}

// The run leaves the descriptor table it shares with the relay for a new
// one that holds nothing: the old one stays the relay's, and none of it
// is closed here.
bool LeaveTheCallersDescriptors()
{
    if (close_range(0, ~0U, CLOSE_RANGE_UNSHARE) == 0) {
        return true;
    }
    // Before Linux 5.9: a copy, closed here (a FUSE file's close waits for
    // its file system).
    return errno == EINVAL && unshare(CLONE_FILES) == 0 && CloseDescriptorsFrom(0);
}

// /dev/null as descriptors 0, 1 and 2, in place of whatever is there.
bool OpenNullAsStandardDescriptors()
{
    const int null = open("/dev/null", O_RDWR | O_NOCTTY);
    if (null < 0) {
        return false;
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null && dup2(null, fd) != fd) {
            return false;
        }
    }
    return null <= 2 || close(null) == 0;
}

// One of the relay's pipes, opened anew in the run's own table: through
// /proc, as the relay's descriptor fd.
int OpenRelayPipe(pid_t relay, int fd, int flags)
{
    const UnsignedDecimal pid = FormatUnsigned(static_cast<std::uint64_t>(relay));
    const UnsignedDecimal number = FormatUnsigned(static_cast<std::uint64_t>(fd));
    char path[sizeof "/proc/" + sizeof pid.digits + sizeof "/fd/" + sizeof number.digits] = "/proc/";
    std::size_t length = sizeof "/proc/" - 1;
    memcpy(path + length, pid.digits, pid.length);
    length += pid.length;
    memcpy(path + length, "/fd/", sizeof "/fd/" - 1);
    length += sizeof "/fd/" - 1;
    memcpy(path + length, number.digits, number.length + 1); // with its NUL
    return open(path, flags | O_NONBLOCK | O_CLOEXEC);
}

// A copy of fd at kRelayDescriptorFloor or above, out of the way of the
// run's own; -1 where fd is -1 or cannot be copied. fd itself is left
// for /dev/null to take its place.
int MovedUp(int fd)
{
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, kRelayDescriptorFloor);
}

// Whether the real user ID is the caller's, so that the caller may signal
// the run, and a relay started now: root's, for the time it takes.
bool HoldOffTheCallersSignals(uid_t caller)
{
    return geteuid() != 0 || caller == 0 || setresuid(0, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0;
}

bool GiveBackTheRealUid(uid_t caller)
{
    return geteuid() != 0 || setresuid(caller, static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0;
}

} // namespace

bool CallerRelay::Start()
{
    // The caller's limits may leave no room for the relay's pipes, or for
    // the relay (where the run is not root, which the process limit binds).
    if (!LiftLimitsForTheRelay()) {
        return false;
    }
    // The caller may signal a process whose real user ID is its own: not
    // the relay before it has taken over the caller's descriptors, since
    // if it ended then, the run would close them itself.
    const uid_t caller = getuid();
    if (!HoldOffTheCallersSignals(caller)) {
        ReportFailure("setresuid", errno);
        return false;
    }
    const bool started = StartWithTheCallersSignalsHeldOff(caller);
    // Whatever came of it: the caller check reads the real user ID.
    return GiveBackTheRealUid(caller) && started;
}

bool CallerRelay::StartWithTheCallersSignalsHeldOff(uid_t caller)
{
    int records[2];
    int done[2];
    if (pipe2(records, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
        ReportFailure("pipe2", errno);
        return false;
    }
    (void)fcntl(records[0], F_SETPIPE_SZ, kPipeBytes);
    const pid_t run = getpid();
    // The relay shares the descriptor table, the caller's; once the run
    // has left it for a new one, the relay is its only holder.
    const long relay = syscall(SYS_clone, CLONE_FILES | SIGCHLD, 0, 0, 0, 0);
    if (relay < 0) {
        ReportFailure("clone", errno);
        return false;
    }
    if (relay == 0) {
        RelayToTheCaller({records[0], records[1], done[1]}, run, caller);
    }
    relay_ = static_cast<pid_t>(relay);
    // Nothing can be told to the caller from here on but through the
    // relay, which says so when the run ends before it is greeted.
    if (!LeaveTheCallersDescriptors()) {
        return false;
    }
    // The new table is empty: these take 0, 1 and 2 at first.
    pipe_ = MovedUp(OpenRelayPipe(relay_, records[0], O_WRONLY));
    done_ = MovedUp(OpenRelayPipe(relay_, done[0], O_RDONLY));
    relay_ended_ = MovedUp(static_cast<int>(syscall(SYS_pidfd_open, relay_, 0))); // -1 before Linux 5.3
    if (pipe_ < 0 || done_ < 0 || !OpenNullAsStandardDescriptors()) {
        return false;
    }
    SendCallerOutputThrough(pipe_);
    greeted_ = SendRelayGreeting() == 0;
    return greeted_;
}

CallerRelay::~CallerRelay()
{
    // A relay that was never greeted sees the run end, and says so.
    if (!greeted_) {
        return;
    }
    SendCallerOutputThrough(-1);
    if (pipe_ >= 0) {
        (void)close(pipe_);
    }
    // Until the relay has passed on all, or LOCK_TIMEOUT (and a moment, in
    // which a relay that has just given up on one descriptor passes on
    // what is left for the other) has passed; root's
    // SIGTERM ends the wait, unless it came while the rebuild ran, when
    // all was held: the run's status is the rebuild's then.
    sigset_t waiting;
    sigset_t pending;
    const bool can_wait = done_ >= 0 && sigprocmask(SIG_BLOCK, nullptr, &waiting) == 0 && sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGTERM) == 1 || sigdelset(&waiting, SIGTERM) == 0);
    bool relay_finished = false;
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + LOCK_TIMEOUT * 1000LL + kMoment;
    while (can_wait && !relay_finished) {
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0) {
            break;
        }
        const struct timespec timeout = {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        struct pollfd polled[2] = {{done_, POLLIN, 0}, {relay_ended_, POLLIN, 0}};
        const int ready = ppoll(polled, 2, &timeout, &waiting);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        relay_finished = ready > 0;
    }
    if (!relay_finished) {
        (void)kill(relay_, SIGKILL); // what it holds is dropped
    }
    // Reaped if it has ended; an exit that waits on the caller's files is
    // not waited for.
    (void)waitpid(relay_, nullptr, WNOHANG);
}
