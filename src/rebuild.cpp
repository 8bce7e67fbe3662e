// SPDX-License-Identifier: MIT
#include "rebuild.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "audit.h"
#include "caller_state.h"
#include "output.h"
#include "settings.h"
#include "signals.h"

namespace {

// The whole environment of the rebuild, which runs as root.
constexpr char kRebuildPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The child's descriptor that tells us why it could not start: closed by
// the exec, written to if the exec fails.
constexpr int kReportDescriptor = 3;

// A rebuild past REBUILD_TIMEOUT gets SIGTERM, and this long after it,
// SIGKILL: its whole process group, whatever it started there.
constexpr long long kKillAfterMilliseconds = 2000;

struct timespec After(long long milliseconds)
{
    struct timespec at;
    (void)clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += static_cast<time_t>(milliseconds / 1000);
    at.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

// What is left until deadline, in whole milliseconds rounded up: 0 once
// it has passed.
int MillisecondsUntil(const struct timespec &deadline)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000LL +
        (deadline.tv_nsec - now.tv_nsec + 999999L) / 1000000L;
    if (left <= 0) {
        return 0;
    }
    return left > 1000000000LL ? 1000000000 : static_cast<int>(left);
}

// What the rebuild writes to one of its descriptors, as far as it is kept.
struct Capture {
    int fd = -1; // our end of its pipe; -1 once the pipe is at its end
    const char *name = "";
    char kept[kRelayedBytes] = {};
    std::size_t length = 0;
    std::uint64_t dropped = 0;
};

enum class Read { kMore, kNothingNow, kEnd };

Read ReadSome(Capture *capture)
{
    char spill[4096];
    const bool full = capture->length == sizeof capture->kept;
    char *into = full ? spill : capture->kept + capture->length;
    const std::size_t room = full ? sizeof spill : sizeof capture->kept - capture->length;
    ssize_t got = read(capture->fd, into, room);
    if (got < 0 && errno == EINTR) {
        return Read::kMore;
    }
    if (got < 0 && errno == EAGAIN) {
        return Read::kNothingNow;
    }
    if (got <= 0) {
        (void)close(capture->fd);
        capture->fd = -1;
        return Read::kEnd;
    }
    if (full) {
        capture->dropped += static_cast<std::uint64_t>(got);
    } else {
        capture->length += static_cast<std::size_t>(got);
    }
    return Read::kMore;
}

// Once the rebuild has ended: what is left in the pipes, without waiting
// for a descendant of it that may still hold them open.
void TakeWhatIsLeft(Capture *capture)
{
    if (capture->fd < 0) {
        return;
    }
    if (fcntl(capture->fd, F_SETFL, O_NONBLOCK) == 0) {
        Read read = Read::kMore;
        while (read == Read::kMore) {
            read = ReadSome(capture);
        }
    }
    if (capture->fd >= 0) {
        (void)close(capture->fd);
        capture->fd = -1;
    }
}

// Reads both pipes until they end, or until the rebuild has ended (which
// the pidfd tells, where the kernel has one). Returns false when deadline
// came first.
bool Collect(Capture (&captures)[2], int pidfd, const struct timespec &deadline)
{
    bool in_time = true;
    while (captures[0].fd >= 0 || captures[1].fd >= 0) {
        struct pollfd polled[3] = {};
        nfds_t count = 0;
        for (const Capture &capture : captures) {
            polled[count++] = {capture.fd, POLLIN, 0}; // poll passes over a negative fd
        }
        if (pidfd >= 0) {
            polled[count++] = {pidfd, POLLIN, 0};
        }
        const int ready = poll(polled, count, MillisecondsUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // closing our ends stops a rebuild that writes on
        }
        if (ready == 0) {
            in_time = false;
            break;
        }
        if (pidfd >= 0 && polled[2].revents != 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (polled[i].revents != 0) {
                (void)ReadSome(&captures[i]);
            }
        }
    }
    for (Capture &capture : captures) {
        TakeWhatIsLeft(&capture);
    }
    return in_time;
}

// Whether the child has ended (it is not reaped here).
bool HasEnded(pid_t child)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// A rebuild that ran past its time: SIGTERM to its process group, and
// SIGKILL if it has not ended kKillAfterMilliseconds later. A rebuild
// that never ends would keep the run, and its run slot, for ever.
void EndRebuild(pid_t child)
{
    (void)kill(-child, SIGTERM);
    const struct timespec deadline = After(kKillAfterMilliseconds);
    while (!HasEnded(child) && MillisecondsUntil(deadline) > 0) {
        const struct timespec tick = {0, 20 * 1000000L};
        (void)nanosleep(&tick, nullptr);
    }
    if (!HasEnded(child)) {
        (void)kill(-child, SIGKILL);
    }
}

void ReportRanPast()
{
    const UnsignedDecimal seconds = FormatUnsigned(REBUILD_TIMEOUT);
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(SENDMAIL_CMD, sizeof SENDMAIL_CMD - 1),
        Piece(" -bi: ran past "), Piece(seconds.digits, seconds.length), Piece(" s, ended\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// What the rebuild wrote, to the caller's descriptor fd, and how much of
// it was not kept.
void PassOn(int fd, Capture *capture)
{
    struct iovec kept[] = {Piece(capture->kept, capture->length)};
    (void)WriteToCaller(fd, kept, 1);
    if (capture->dropped == 0) {
        return;
    }
    UnsignedDecimal bytes = FormatUnsigned(capture->dropped);
    struct iovec line[] = {Piece(kProgramName), Piece(": "), Piece(SENDMAIL_CMD, sizeof SENDMAIL_CMD - 1), Piece(": "),
        Piece(bytes.digits, bytes.length), Piece(" more bytes of its standard "), Piece(capture->name),
        Piece(" were dropped\n")};
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}

// In the child: the standard output and error become the pipes, the
// signal state and descriptors the rebuild's own, and then the program
// itself. Never returns; a failure is told through kReportDescriptor.
[[noreturn]] void BecomeRebuild(int out, int err, int report)
{
    // A process group of its own, so that a rebuild past its time is ended
    // with all it started.
    if (setpgid(0, 0) == 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2 &&
        (report == kReportDescriptor || dup3(report, kReportDescriptor, O_CLOEXEC) == kReportDescriptor) &&
        PrepareRebuildSignals() && CloseDescriptorsFrom(kReportDescriptor + 1)) {
        char *const argv[] = {const_cast<char *>(SENDMAIL_CMD), const_cast<char *>("-bi"), nullptr};
        char *const envp[] = {const_cast<char *>(kRebuildPath), nullptr};
        execve(SENDMAIL_CMD, argv, envp);
    }
    int error = errno;
    (void)!write(kReportDescriptor, &error, sizeof error);
    _exit(127);
}

RebuildResult CannotStart(int error)
{
    ReportFailure(SENDMAIL_CMD, error);
    return {-1, 0, error};
}

} // namespace

RebuildResult RunRebuild()
{
    int out[2];
    int err[2];
    int report[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        return CannotStart(errno);
    }
    pid_t child = fork();
    if (child < 0) {
        return CannotStart(errno);
    }
    if (child == 0) {
        BecomeRebuild(out[1], err[1], report[1]);
    }
    // Here too, so that the group is there before the deadline can come;
    // once the child has run execve, it is its own already.
    (void)setpgid(child, child);
    const struct timespec deadline = After(static_cast<long long>(REBUILD_TIMEOUT) * 1000LL);
    (void)close(out[1]);
    (void)close(err[1]);
    (void)close(report[1]);

    // Nothing comes through until the exec has closed the child's end, or
    // has failed.
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    (void)close(report[0]);
    if (got != static_cast<ssize_t>(sizeof exec_error)) {
        exec_error = 0;
    }

    Capture captures[2];
    captures[0].fd = out[0];
    captures[0].name = "output";
    captures[1].fd = err[0];
    captures[1].name = "error";
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0)); // -1 before Linux 5.3: the pipes tell
    const bool in_time = Collect(captures, pidfd, deadline);
    if (pidfd >= 0) {
        (void)close(pidfd);
    }
    if (!in_time) {
        EndRebuild(child);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return CannotStart(errno);
        }
    }

    MarkRunStage("after the rebuild ended");
    PassOn(1, &captures[0]);
    PassOn(2, &captures[1]);
    if (exec_error != 0) {
        return CannotStart(exec_error);
    }
    if (!in_time) {
        ReportRanPast();
        return {EX_TEMPFAIL, 0, 0, true};
    }
    if (WIFSIGNALED(status)) {
        return {128 + WTERMSIG(status), WTERMSIG(status), 0};
    }
    return {WEXITSTATUS(status), 0, 0};
}

void LogRebuildFailure(AuditLine *audit, const RebuildResult &rebuild)
{
    if (rebuild.ran_past) {
        char digits[21];
        audit->Outcome(
            "failed", SENDMAIL_CMD, " -bi: ran past ", AuditLine::Number(REBUILD_TIMEOUT, digits), " s, ended");
    } else if (rebuild.start_error != 0) {
        audit->Outcome("failed", SENDMAIL_CMD, " -bi: could not start: ", strerror(rebuild.start_error));
    } else if (rebuild.signal != 0) {
        char name[24];
        audit->Outcome("failed", SENDMAIL_CMD, " -bi: ended by ", AuditLine::SignalName(rebuild.signal, name));
    } else {
        char digits[21];
        audit->Outcome("failed", SENDMAIL_CMD, " -bi: exited with status ",
            AuditLine::Number(static_cast<unsigned>(rebuild.status), digits));
    }
    audit->Send();
}
