// SPDX-License-Identifier: MIT
#include "alias_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "alias_block.h"
#include "alias_scan.h"
#include "settings.h"
#include "signals.h"

namespace {

void WakeFromLockWait(int /*signal*/) { }

long long ElapsedNanoseconds(const struct timespec &since)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000000LL + (now.tv_nsec - since.tv_nsec);
}

// Waits for an exclusive flock on fd until seconds after start (by
// CLOCK_MONOTONIC). While it waits, the signals that end a run do so at
// once. Returns 0, ETIMEDOUT, or the errno value of the flock that failed.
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

// A FIFO or a device in the alias file's place must neither block the
// run (the open does not wait) nor take the block.
bool IsRegularFile(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// True while the path still names the file that fd is open on, following
// a symbolic link as the open did. An administrator who replaces the
// alias file (a copy edited, then renamed over it) while we wait for its
// lock has left us a file that no agent will ever read again.
bool StillTheAliasFile(int fd)
{
    struct stat open_file;
    struct stat named;
    return fstat(fd, &open_file) == 0 && stat(ALIAS_FILE, &named) == 0 && open_file.st_dev == named.st_dev &&
        open_file.st_ino == named.st_ino;
}

// Cuts the file back to what it was before our write; a reader must never
// be left with half a block. Returns 0, or the errno value of the failure,
// told once the lock is released.
int RestoreSize(int fd, off_t original_size)
{
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size == original_size) {
        return 0;
    }
    if (ftruncate(fd, original_size) != 0 || fsync(fd) != 0) {
        return errno;
    }
    return 0;
}

} // namespace

LockedAliasFile OpenLockedAliasFile(const struct timespec &start, IfMissing if_missing)
{
    const int create = if_missing == IfMissing::kCreate ? O_CREAT : 0;
    for (;;) {
        int fd = open(ALIAS_FILE, O_RDWR | O_APPEND | create | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
        if (fd < 0) {
            return {LockedAliasFile::kCannotOpen, -1, errno};
        }
        if (!IsRegularFile(fd)) {
            (void)close(fd);
            return {LockedAliasFile::kNotRegularFile, -1, 0};
        }
        // Overlapping runs take turns, and so do we and an agent that
        // rebuilds its database under the same lock; but a lock that
        // anyone who can read the file may hold must not keep us for ever.
        int error = LockWithin(fd, start, LOCK_TIMEOUT);
        if (error != 0) {
            (void)close(fd);
            return {error == ETIMEDOUT ? LockedAliasFile::kStillLocked : LockedAliasFile::kLockFailed, -1, error};
        }
        if (StillTheAliasFile(fd)) {
            return {LockedAliasFile::kLocked, fd, 0};
        }
        (void)close(fd); // replaced while we waited: the new file, from the start
    }
}

int ReadAliasFile(int fd, const char *name, AliasFileVerdict *verdict, off_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    *size = st.st_size;
    return ScanAliasFile(fd, st.st_size, name, verdict);
}

int AppendBlock(int fd, off_t original_size, const char *name, int *cut_back_error)
{
    int error = WriteListAliases(fd, name);
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (error != 0) {
        *cut_back_error = RestoreSize(fd, original_size);
    }
    return error;
}

int ReleaseAliasFile(int fd)
{
    return close(fd) == 0 ? 0 : errno;
}
