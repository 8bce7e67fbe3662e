// SPDX-License-Identifier: MIT
// The caller's relay: everything a run writes for its caller reaches the
// caller's standard output and error through a process that runs as the
// caller (its real user and group IDs, its groups, no privilege), fed by
// a pipe whose writes never wait. Whatever the caller's descriptors are
// (a terminal that takes no more, a file on a FUSE file system that never
// answers, a reader that stopped), only the relay waits on them, never a
// root process: not to write, and not to close them, which on such a file
// waits for the file system too.
#pragma once

#include <sys/types.h>

class CallerRelay {
public:
    CallerRelay() = default;
    CallerRelay(const CallerRelay &) = delete;
    CallerRelay &operator=(const CallerRelay &) = delete;

    // Starts the relay with the descriptor table the caller handed over,
    // and leaves the run a new table of its own: /dev/null as standard
    // input, output and error, and the relay's pipe. Nothing the caller
    // opened is left to the run, nor reaches the rebuild. A failure is
    // told to the caller where it still can be, and returns false.
    bool Start();

    // Gives the relay LOCK_TIMEOUT seconds at most to pass on the rest,
    // and then ends it: what it could not pass on by then is dropped.
    // Root's SIGTERM ends the wait.
    ~CallerRelay();

private:
    bool StartWithTheCallersSignalsHeldOff(uid_t caller);

    pid_t relay_ = -1;
    int pipe_ = -1; // where the run sends its records
    int done_ = -1; // readable once the relay has passed on all
    int relay_ended_ = -1; // a pidfd of the relay, or -1
    bool greeted_ = false; // the relay knows the run's end of the pipe
};
