// SPDX-License-Identifier: MIT
// The caller's cgroups, which execve does not leave: the run moves into
// init's, where the caller can neither freeze, throttle nor kill it.
#pragma once

// Out of the caller's cgroups into init's, in every hierarchy with a
// controller, v1 and v2, as the kernel's own tables say, however long
// their lines. Returns true once the run is in init's cgroup in each (or
// is not root, and so has nothing to guard); false, reported, when it
// cannot tell where it is or a move fails.
bool LeaveCallersCgroups();
