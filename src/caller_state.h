// SPDX-License-Identifier: MIT
// The process state that execve carries from the caller into a
// set-user-ID program, and from us into the rebuild that runs as root:
// limits, timers, priority, OOM score, CPU affinity, timer slack,
// working directory, personality and environment; the signals are in signals.h, the
// cgroups in cgroups.h, the descriptors in caller_relay.h. Each step below forgets one part
// of it. Each returns true on success, or reports its failure once and
// returns false.
#pragma once

// A caller may start us with descriptor 0, 1 or 2 closed. Each gap is
// filled with /dev/null, so that the alias file can never take one of
// those numbers and our messages can never land in it. Reports nothing:
// there may be nowhere to report to.
bool OpenStandardDescriptors();

// Every resource limit set to what a root service has: CPU time, file
// size, data and address space unlimited (or the run is refused before
// anything is written, when a hard limit cannot be raised), no core files.
bool LiftLimits();
// The limits on descriptors and processes alone, as LiftLimits sets them:
// the relay needs its pipes, and a process, before the rest is lifted
// (caller_relay.h).
bool LiftLimitsForTheRelay();

// The run's own descriptors take the numbers below this one; the relay's
// take the first ones free from here.
inline constexpr int kRelayDescriptorFloor = 16;

// The three interval timers, which survive execve, disarmed.
bool DisarmTimers();

// Nice value 0, the normal scheduling policy and the normal I/O class.
bool ResetPriority();

// The caller's working directory is none of our business, nor the
// rebuild's: "/".
bool EnterRootDirectory();

// Descriptors first and up closed.
bool CloseDescriptorsFrom(int first);

// An empty environment for the rest of the run: name-service modules,
// the C library and the rebuild read variables.
void ClearEnvironment();

// The OOM score adjustment back to 0. Best effort: a failure is reported
// and the run goes on.
void ResetOomScore();

// Every CPU the machine lets us have; after the cgroups, whose cpuset
// bounds it.
bool ResetCpuAffinity();

// The kernel's default timer slack, not the caller's.
bool ResetTimerSlack();

// The execution domain of plain Linux: none of the caller's setarch
// flags (a 32-bit machine in uname, 2.6 version numbers, no address
// randomization, short inodes) reaches the rebuild.
bool ResetPersonality();

// Transparent huge pages allowed again, as for any process: the caller's
// PR_SET_THP_DISABLE is inherited across execve.
bool AllowTransparentHugePages();
