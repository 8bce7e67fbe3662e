// SPDX-License-Identifier: MIT
// Running alias-wrapper as a real process, the way a caller would: with
// its own argument vector, environment, identity, umask, limits and
// standard descriptors, and everything it wrote captured.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct RunOptions {
    // The whole argument vector, element 0 included; empty means none at all.
    std::vector<std::string> argv;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C"};
    // As root only: the identity the child takes before it starts the program.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::vector<gid_t> groups;
    std::optional<mode_t> umask;
    std::optional<rlim_t> file_size_limit;
    std::optional<rlim_t> open_files_limit;
    // Standard descriptors the caller leaves closed.
    bool close_stdin = false, close_stdout = false, close_stderr = false;
    // Standard output or error is a pipe rather than a file: what a buffer
    // left unflushed at exec would lose, and what no file-size limit cuts.
    bool stdout_is_pipe = false;
    bool stderr_is_pipe = false;
    // A pipe (implied) filled before the start so that only this many
    // bytes fit until the test reads it, which WaitFor does: a reader
    // that has stopped reading.
    std::optional<std::size_t> stdout_room, stderr_room;
    // A descriptor of the test's own (a terminal, a file on a file system
    // of its own) as both standard output and error; nothing of them is
    // captured.
    std::optional<int> output_descriptor;
    // A descriptor of the test's own that the caller passes on as its
    // descriptor 3.
    std::optional<int> passed_descriptor;
    // Standard output a pipe whose reader has gone: a write raises SIGPIPE.
    bool stdout_reader_gone = false;
    // Signals the caller holds (blocked) when it starts the program.
    std::vector<int> blocked_signals;
    // Signals the caller ignores, and those it leaves pending (it blocks
    // them and sends them to itself just before the exec).
    std::vector<int> ignored_signals;
    std::vector<int> pending_signals;
    // Further limits, as {resource, {soft, hard}}, set after the others.
    std::vector<std::pair<int, struct rlimit>> limits;
    // Interval timers armed just before the exec, as {which, value}.
    std::vector<std::pair<int, struct itimerval>> timers;
    std::optional<int> nice;
    std::optional<int> scheduling_policy;  // SCHED_BATCH, SCHED_IDLE
    std::optional<int> io_priority;        // as ioprio_set takes it
    // Descriptors 3 and up left open (on /dev/null) across the exec.
    int extra_descriptors = 0;
    // A file the caller holds an exclusive flock on, through a descriptor
    // it leaves open across the exec (after the extra ones).
    std::optional<std::string> locked_file;
    std::optional<std::string> working_directory;
    // Cgroup directories (v1 or v2) the child joins before it drops root.
    std::vector<std::string> cgroups;
    // As root: files bound over others in a private mount namespace that
    // the child makes before it drops root, as {file, over}.
    std::vector<std::pair<std::string, std::string>> bind_mounts;
    // As root: a directory holding a socket "log" and an empty file
    // "null". In the child's private mount namespace the socket stands at
    // /dev/log (in a /dev of its own, with only null and log, where the
    // machine has no /dev/log).
    std::optional<std::string> dev_log;
    std::optional<int> oom_score_adj;
    std::optional<std::vector<int>> cpus;  // the CPU affinity
    std::optional<unsigned long> timer_slack;  // nanoseconds
    // The timer slack of the caller's parent when it forked the caller:
    // the caller's "default" one, which a reset to 0 would give back.
    std::optional<unsigned long> parent_timer_slack;
    std::optional<unsigned long> personality;  // as personality(2) takes it
    bool transparent_huge_pages_disabled = false;
};

struct RunResult {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool Exited() const;
    int ExitCode() const;  // -1 unless the process exited
    int Signal() const;    // 0 unless a signal ended it
    std::string Describe() const;
};

// A started child whose outputs go to anonymous files, so that any number
// can run at once without being read.
struct Started {
    pid_t pid = -1;
    int out_fd = -1, err_fd = -1;
    bool out_is_pipe = false, err_is_pipe = false;
    // Bytes the test put in a pipe before the start, left out of the result.
    std::size_t out_filler = 0, err_filler = 0;
};

// True once pid sleeps in a write or writev, or in the poll that waits
// until the descriptor takes more (within ten seconds).
bool WaitsToWrite(pid_t pid);
// The system call pid sleeps in, or -1 when it is not asleep in one.
long SleepingIn(pid_t pid);

Started StartProgram(const std::string &program, const RunOptions &options);
RunResult WaitFor(const Started &child);
RunResult RunProgram(const std::string &program, const RunOptions &options);
RunResult RunProgram(const std::string &program, const std::vector<std::string> &argv);
