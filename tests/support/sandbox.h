// SPDX-License-Identifier: MIT
// One test build of alias-wrapper and the directory its settings point
// into: its alias file and its stand-in rebuild live there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "test_builds.h"

class Sandbox {
public:
    // Empties the build's directory and puts a fresh recording rebuild in
    // it, so that every test starts from nothing.
    explicit Sandbox(const TestBuild &build);

    const std::string &Program() const { return program_; }
    const std::string &Dir() const { return dir_; }
    std::string AliasFile() const { return dir_ + "/aliases"; }
    std::string Rebuild() const { return dir_ + "/rebuild"; }

    // The rebuild exits with this status from now on.
    void SetRebuildStatus(int status) const;
    // What the rebuild wrote down about how it was started, if it ran.
    std::optional<std::string> RebuildRecord() const;
    std::string Aliases() const;

    // Copies the program to <dir>/bin/alias-wrapper, owned by root when we
    // are root, with mode; a caller that is not the tree's owner can start
    // it there. Returns its path.
    std::string CopyProgram(mode_t mode) const;

private:
    std::string program_;
    std::string dir_;
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes, mode_t mode = 0644);
bool Exists(const std::string &path);
void RemoveTree(const std::string &path);
void MakeDirs(const std::string &path, mode_t mode = 0755);
void CopyFile(const std::string &from, const std::string &to, mode_t mode);

// The block for "test" with the default wrapper, and the fallback notice
// with the default rebuild command: the golden bytes.
const std::string &GoldenBlock();
const std::string &GoldenNotice();
// The block alias-wrapper must write for list name with wrapper program w:
// the golden block with the name, the wrapper and the pipe form put in.
std::string ExpectedBlock(const std::string &name, const std::string &wrapper, bool bar_inside_quotes = false);
// The notice that precedes the block on standard error when the alias
// file cannot be opened.
std::string FallbackNotice(const std::string &sendmail_cmd);

// Lines of a record that start with key, e.g. "argv " or "Uid:".
std::string RecordLines(const std::string &record, const std::string &key);

// Holds an exclusive flock on a file (a FIFO too), as an agent's rebuild does, through
// a read-only descriptor, which anyone who may read the alias file can
// do; as root, the lock is taken and held by a child that is another user
// (nobody). Released when destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::string &path);
    ~LockHolder();
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// True once pid waits for a flock, as /proc/locks shows each waiter
// (within ten seconds).
bool WaitsForALock(pid_t pid);

// True once the child pid has ended (and waits to be reaped), within
// milliseconds; it is not reaped here.
bool EndsWithin(pid_t pid, int milliseconds);

// Opens a path of any length, longer than PATH_MAX too, a directory at a
// time from "/". Returns the descriptor, or -1 with errno set.
int OpenLongPath(const std::string &path, int flags);

// Appends bytes to a file, whoever holds a lock on it.
void AppendToFile(const std::string &path, const std::string &bytes);

// The longest list name a build takes: the -admin alias's pipe command
// |"W mailowner L" within the 255 bytes that sendmail takes (the agents'
// tests register a name this long).
std::size_t LongestName(const TestBuild &build);

bool IsRoot();
// For a test that needs root: skips it, or fails it in CI, where every
// test must run. ALIAS_WRAPPER_TESTS_NO_ROOT (the package build sets it)
// skips it whoever runs the tests.
#define REQUIRE_ROOT()                                                              \
    do {                                                                            \
        if (std::getenv("ALIAS_WRAPPER_TESTS_NO_ROOT") != nullptr)                  \
            GTEST_SKIP() << "ALIAS_WRAPPER_TESTS_NO_ROOT: no case that needs root"; \
        if (!IsRoot()) {                                                            \
            if (std::getenv("CI") != nullptr)                                       \
                FAIL() << "this test needs root, and CI runs every test";           \
            GTEST_SKIP() << "needs root: run the tests as root to exercise this";   \
        }                                                                           \
    } while (0)
