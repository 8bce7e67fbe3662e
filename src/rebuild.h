// SPDX-License-Identifier: MIT
// The agent's rebuild of the alias database, run as root once the alias
// file is closed.
#pragma once

// Runs SENDMAIL_CMD -bi as a child with its own standard output and
// error: pipes that we read while it runs, so that a caller's descriptor
// that takes no more (a full pipe, a terminal stopped with XOFF) can
// never stall a root rebuild that holds the agents' locks. What it wrote
// reaches the caller's standard output and error once it has ended, up
// to kRelayedBytes of each. Returns its exit status, 128 + the signal
// that ended it, or -1 when it could not start (reported).
int RunRebuild();

inline constexpr unsigned kRelayedBytes = 64 * 1024;
