// SPDX-License-Identifier: MIT
// The signal rules of a run: what the caller set is forgotten, the
// signals that end a run do so only until the lock is held, everything is
// held from then until the rebuild has ended, and the rebuild starts with
// its own state. A signal that ends a run leaves a line in the system log
// first. Each step returns true on success, or reports its failure once
// and returns false, unless it says otherwise.
#pragma once

class AuditLine;

// What the log line of a run that a signal ends says of where the run
// stood: "before the alias file was changed" from ResetSignals on, then
// "before the rebuild started", "after the rebuild ended".
void MarkRunStage(const char *stage);

// Sets the action of signal to handler, with an empty mask and no flags.
bool SetAction(int signal, void (*handler)(int));

// Every signal back to its default action, whatever the caller ignored or
// left pending, with all but the signals that end a run blocked.
// SIGPIPE and SIGXFSZ are ignored: a failed write is an error we handle.
// The signals that end a run (SIGHUP, SIGINT, SIGQUIT, SIGTERM) first send
// run's line, saying that the alias file was not changed, and then end it
// as their default action does.
bool ResetSignals(const AuditLine *run);

// Every signal held, until the rebuild has ended: once the lock is held,
// nothing from the caller's terminal may end the run midway. Returns 0,
// or the errno value of the failure, which is not reported here: the
// caller releases the lock first.
int RaiseSignalShield();

// Just before the rebuild starts: a signal that root sent while all were
// held ends the run now, with a second line in the log that says the
// rebuild did not start; the terminal's, and the SIGPIPE or SIGXFSZ of one
// of our own writes, are discarded and ignored from now on. Then every
// signal is held again, while the rebuild runs.
bool ActOnPendingSignals();

// The signal state the rebuild starts with: an empty mask, every action
// the default, except that the terminal's signals are ignored, so that
// the caller's terminal can neither stop nor interrupt a root rebuild that
// holds the agents' locks. Root can still end it with SIGTERM.
bool PrepareRebuildSignals();
