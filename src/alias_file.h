// SPDX-License-Identifier: MIT
// The alias file, from the open to the release: opened without waiting,
// checked to be a regular file, locked within LOCK_TIMEOUT of the start
// and checked to be still the file that the path names, read under the
// lock, appended to durably or cut back, released. Nothing here writes a
// message: every message of a run comes after the release.
#pragma once

#include <sys/types.h>
#include <time.h>

#include "alias_scan.h"

// How opening and locking the alias file ended.
struct LockedAliasFile {
    enum Outcome {
        kLocked, // fd is open on the file the path names, and locked
        kCannotOpen, // error is the open's
        kNotRegularFile, // a FIFO, a device or a directory is in its place
        kStillLocked, // someone held the lock past LOCK_TIMEOUT
        kLockFailed, // error is the failure of the lock or of its wait
    };
    Outcome outcome = kCannotOpen;
    int fd = -1;
    int error = 0;
};

// Whether a missing alias file is created (empty, mode 0644) or is an
// error.
enum class IfMissing { kCreate, kFail };

// Opens the alias file and waits, until LOCK_TIMEOUT seconds after start
// (by CLOCK_MONOTONIC), for its lock, until the file locked is the one
// the path names. While it waits, the signals that end a run do so at
// once. Every outcome but kLocked leaves the file closed.
LockedAliasFile OpenLockedAliasFile(const struct timespec &start, IfMissing if_missing);

// Under the lock: what the file already says about the list's addresses,
// and the size to append at (and to cut back to). Returns 0, or the errno
// value of the failure.
int ReadAliasFile(int fd, const char *name, AliasFileVerdict *verdict, off_t *size);

// Appends the whole block, durably, or leaves the file at original_size.
// Returns 0, or the errno value of the failure; *cut_back_error is that
// of a file that could not be cut back.
int AppendBlock(int fd, off_t original_size, const char *name, int *cut_back_error);

// Ends our hold on the alias file, and with it the lock. Every message of
// a run comes after this: a caller's descriptor that takes no more (a
// full pipe, a terminal stopped with XOFF) must never keep root holding
// the lock that every registration and the agent's own rebuild wait for.
// Returns 0, or the errno value of the close.
int ReleaseAliasFile(int fd);
