// SPDX-License-Identifier: MIT
// The agent's rebuild of the alias database, run as root once the alias
// file is closed.
#pragma once

// Runs SENDMAIL_CMD -bi as a child with its own standard output and
// error: pipes that we read while it runs, so that a caller's descriptor
// that takes no more (a full pipe, a terminal stopped with XOFF) can
// never stall a root rebuild that holds the agents' locks. What it wrote
// reaches the caller's standard output and error once it has ended, up
// to kRelayedBytes of each. A rebuild that could not start is reported;
// one that runs past REBUILD_TIMEOUT seconds is ended, with all it
// started in its process group, and reported.
struct RebuildResult {
    int status = 0; // the run's: the rebuild's own, 128 + its signal, or -1
    int signal = 0; // the signal that ended it, or 0
    int start_error = 0; // why it could not start, or 0
    bool ran_past = false; // it ran past REBUILD_TIMEOUT and was ended (status 75)
};
RebuildResult RunRebuild();

class AuditLine;

// A second line in the log when the rebuild failed (and sends it): the
// first one said what came of the alias file, before the rebuild started.
void LogRebuildFailure(AuditLine *audit, const RebuildResult &rebuild);

inline constexpr unsigned kRelayedBytes = 64 * 1024;
