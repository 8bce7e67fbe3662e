// SPDX-License-Identifier: MIT
// The process state that execve carries from the caller into a
// set-user-ID program, and from us into the rebuild that runs as root:
// limits, timers, priority, OOM score, CPU affinity, timer slack,
// working directory, signals, descriptors, environment and cgroups. Each
// step below forgets one part of it. Each returns true on success, or
// reports its failure once and returns false.
#pragma once

#include <time.h>

// Every resource limit set to what a root service has: CPU time, file
// size, data and address space unlimited (or the run is refused before
// anything is written, when a hard limit cannot be raised), no core files.
bool LiftLimits();

// The three interval timers, which survive execve, disarmed.
bool DisarmTimers();

// Nice value 0, the normal scheduling policy and the normal I/O class.
bool ResetPriority();

// The caller's working directory is none of our business, nor the
// rebuild's: "/".
bool EnterRootDirectory();

// Every signal back to its default action, whatever the caller ignored or
// left pending, with all but the signals that end a run blocked.
// SIGPIPE and SIGXFSZ are ignored: a failed write is an error we handle.
bool ResetSignals();

// Descriptors 3 and up closed: ours are opened later, with O_CLOEXEC.
bool CloseInheritedDescriptors();
bool CloseDescriptorsFrom(int first);

// An empty environment for the rest of the run: name-service modules,
// the C library and the rebuild read variables.
void ClearEnvironment();

// Out of the caller's cgroups into init's, in every mounted hierarchy
// with a controller, v1 and v2. Best effort: where that is impossible the
// run goes on.
void LeaveCallersCgroups();

// The OOM score adjustment back to 0. Best effort: a failure is reported
// and the run goes on.
void ResetOomScore();

// Every CPU the machine lets us have; after the cgroups, whose cpuset
// bounds it.
bool ResetCpuAffinity();

// The kernel's default timer slack, not the caller's.
bool ResetTimerSlack();

// Every signal held, until the rebuild has ended: once the lock is held,
// nothing from the caller's terminal may end the run midway. Returns 0,
// or the errno value of the failure, which is not reported here: the
// caller releases the lock first.
int RaiseSignalShield();

// Just before the rebuild starts: a signal that root sent while all were
// held ends the run now; the terminal's, and the SIGPIPE or SIGXFSZ of
// one of our own writes, are discarded and ignored from now on. Then
// every signal is held again, while the rebuild runs.
bool ActOnPendingSignals();

// The signal state the rebuild starts with: an empty mask, every action
// the default, except that the terminal's signals are ignored, so that
// the caller's terminal can neither stop nor interrupt a root rebuild that
// holds the agents' locks. Root can still end it with SIGTERM.
bool PrepareRebuildSignals();

// Waits for an exclusive flock on fd until seconds after start (by
// CLOCK_MONOTONIC). While it waits, the signals that end a run do so at
// once. Returns 0, ETIMEDOUT, or the errno value of the flock that failed.
int LockWithin(int fd, const struct timespec &start, unsigned seconds);
