// The process state that execve carries from the caller into a
// set-user-ID program, and from us into the rebuild that runs as root:
// limits, timers, priority, working directory, signals, descriptors,
// environment and cgroup. Each step below forgets one part of it. Each
// returns true on success, or reports its failure once and returns false.
#pragma once

// Every resource limit set to what a root service has: CPU time and file
// size unlimited (or the run is refused before anything is written, when
// a hard limit cannot be raised), no core files.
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

// An empty environment for the rest of the run: name-service modules,
// the C library and the rebuild read variables.
void ClearEnvironment();

// Out of the caller's cgroup, where one is writable, into init's. Best
// effort: where that is impossible the run goes on.
void LeaveCallersCgroup();

// Every signal held, until the rebuild takes over: once the lock is held,
// nothing from the caller's terminal may end the run midway.
bool RaiseSignalShield();

// The signal state the rebuild starts with: an empty mask, every action
// the default, except that the terminal's signals are ignored, so that
// the caller's terminal can neither stop nor interrupt a root rebuild that
// holds the agents' locks. Root can still end it with SIGTERM.
bool PrepareRebuildSignals();

// Waits for an exclusive flock on fd for at most seconds. While it waits,
// the signals that end a run do so at once. Returns 0, ETIMEDOUT, or the
// errno value of the flock that failed.
int LockWithin(int fd, unsigned seconds);
