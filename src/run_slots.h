// SPDX-License-Identifier: MIT
// A bound on the runs of this build that are under way at once. Each run
// is a root process, out of the caller's cgroups and limits, that may
// wait LOCK_TIMEOUT for the lock and for the caller: without a bound, a
// caller that holds the lock itself (any reader of the alias file can) and
// starts runs in a loop would have as many root processes as it can exec.
#pragma once

// How many runs may be past the caller check at once.
inline constexpr int kMostRunsAtOnce = 16;

// How taking a place among them ended.
enum class RunSlot {
    kTaken, // held until the run ends
    kAllTaken, // kMostRunsAtOnce others are under way
    kFailed, // reported
};

// Takes one of kMostRunsAtOnce places, named after ALIAS_FILE, as an
// abstract socket address that the kernel frees when the run ends however
// it ends. The socket is close-on-exec, and the rebuild never holds it.
RunSlot TakeRunSlot();
