// SPDX-License-Identifier: MIT
// What a caller can do to a run, and what the run does about it: its
// umask, its closed descriptors, a lock held by another, and other runs
// at the same time. (Limits, timers, signals and the rest of the process
// state: caller_state_test.cpp.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kBefore = "postmaster: root\n# local lists follow\n";

RunOptions For(const Sandbox &box, const std::string &name)
{
    RunOptions options;
    options.argv = {box.Program(), name};
    return options;
}

TEST(Umask, CallersZeroUmaskReachesNoFile)
{
    Sandbox box(kMends);
    RunOptions options = For(box, "test");
    options.umask = 0;

    RunResult run = RunProgram(box.Program(), options);

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    struct stat st;
    ASSERT_EQ(stat(box.AliasFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(RecordLines(box.RebuildRecord().value(), "Umask:"), "Umask:\t0022\n");
}

// Descriptors 0, 1 and 2 closed by the caller: the alias file must not
// take one of those numbers, or a message would be written into it.
TEST(StandardDescriptors, ClosedByTheCaller)
{
    Sandbox box(kMends);
    RunOptions options = For(box, "test");
    options.close_stdin = options.close_stdout = options.close_stderr = true;

    RunResult run = RunProgram(box.Program(), options);

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kMends.wrapper));
    // Reopened as /dev/null; the rebuild writes to pipes of the run's own.
    std::string record = box.RebuildRecord().value();
    EXPECT_EQ(RecordLines(record, "0="), "0=/dev/null\n");
    EXPECT_EQ(RecordLines(record, "1=").rfind("1=pipe:[", 0), 0u) << record;
    EXPECT_EQ(RecordLines(record, "2=").rfind("2=pipe:[", 0), 0u) << record;
    EXPECT_EQ(RecordLines(record, "access "), "access 0 rw\naccess 1 w\naccess 2 w\n");
}

// A caller's RLIMIT_NOFILE of 3 leaves no descriptor to the dynamic
// loader, which refuses to start the program before a line of it runs;
// 16 is what a run needs, and lifted where the machine allows; fewer is
// refused before anything is written, where it cannot be lifted. Either
// way: the whole block or nothing.
struct OpenFilesCase {
    rlim_t limit;
    int status;  // where a hard limit cannot be raised
};

bool CanRaiseHardLimits()
{
    struct rlimit own;
    getrlimit(RLIMIT_NOFILE, &own);
    struct rlimit raised = {own.rlim_cur, own.rlim_max == RLIM_INFINITY ? own.rlim_max : own.rlim_max + 1};
    return IsRoot() && setrlimit(RLIMIT_NOFILE, &raised) == 0 && setrlimit(RLIMIT_NOFILE, &own) == 0;
}

TEST(StandardDescriptors, OpenFilesLimitOfThreeStopsTheLoaderAndTooFewAreRefused)
{
    for (OpenFilesCase c : {OpenFilesCase{3, 127}, OpenFilesCase{4, 71}, OpenFilesCase{18, 71},
                            OpenFilesCase{19, 0}}) {
        SCOPED_TRACE(c.limit);
        Sandbox box(kMends);
        WriteFile(box.AliasFile(), kBefore);
        RunOptions options = For(box, "test");
        options.open_files_limit = c.limit;

        RunResult run = RunProgram(box.Program(), options);

        int status = c.status == 71 && CanRaiseHardLimits() ? 0 : c.status;
        EXPECT_EQ(run.ExitCode(), status) << run.Describe();
        if (status == 0) {
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kMends.wrapper));
            EXPECT_TRUE(box.RebuildRecord().has_value());
        } else {
            if (status == 127)
                EXPECT_NE(run.err.find("error while loading shared libraries"), std::string::npos) << run.err;
            else
                EXPECT_EQ(run.err, "alias-wrapper: the caller's RLIMIT_NOFILE limit cannot be lifted: "
                                   "Operation not permitted\n");
            EXPECT_EQ(box.Aliases(), kBefore);
            EXPECT_FALSE(box.RebuildRecord().has_value());
        }
    }
}

// The stack floor at its edge: a hard limit of 512 KiB is enough, one
// KiB less is refused before anything is written (where this machine
// cannot raise a hard limit).
TEST(Limits, AStackOfJustTheFloorRunsAndOneKibLessIsRefused)
{
    for (rlim_t kib : {rlim_t {511}, rlim_t {512}}) {
        SCOPED_TRACE(kib);
        Sandbox box(kMends);
        WriteFile(box.AliasFile(), kBefore);
        RunOptions options = For(box, "test");
        options.limits = {{RLIMIT_STACK, {kib * 1024, kib * 1024}}};

        RunResult run = RunProgram(box.Program(), options);

        const bool refused = kib < 512 && !CanRaiseHardLimits();
        EXPECT_EQ(run.ExitCode(), refused ? 71 : 0) << run.Describe();
        EXPECT_EQ(run.err, refused ? "alias-wrapper: the caller's RLIMIT_STACK limit cannot be lifted: "
                                     "Operation not permitted\n"
                                   : "");
        EXPECT_EQ(box.Aliases(), refused ? kBefore : kBefore + ExpectedBlock("test", kMends.wrapper));
    }
}

bool StillRunning(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == 0;
}

TEST(Lock, RunWaitsForTheHolderThenAppendsWhole)
{
    Sandbox box(kMends);
    WriteFile(box.AliasFile(), kBefore);
    std::optional<LockHolder> lock(std::in_place, box.AliasFile());

    Started child = StartProgram(box.Program(), For(box, "test"));
    ASSERT_TRUE(WaitsForALock(child.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(StillRunning(child.pid));
    EXPECT_EQ(box.Aliases(), kBefore);
    lock.reset();
    RunResult run = WaitFor(child);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kMends.wrapper));
}

// At the largest LOCK_TIMEOUT (an hour), the wait still lasts: a bound
// computed in too few bits would have given up within a second.
TEST(Lock, TheLargestLockTimeoutIsWaitedFor)
{
    Sandbox box(kLargest);
    WriteFile(box.AliasFile(), kBefore);
    std::optional<LockHolder> lock(std::in_place, box.AliasFile());

    Started child = StartProgram(box.Program(), For(box, "test"));
    ASSERT_TRUE(WaitsForALock(child.pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(StillRunning(child.pid)) << "the run gave up before its hour";
    lock.reset();
    RunResult run = WaitFor(child);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), kBefore + ExpectedBlock("test", kLargest.wrapper));
}

// At the largest REBUILD_TIMEOUT (a day), a rebuild of some seconds is
// not ended.
TEST(Rebuild, TheLargestRebuildTimeoutEndsNoRebuildEarly)
{
    Sandbox box(kLargest);
    WriteFile(box.AliasFile(), kBefore);
    WriteFile(box.Rebuild(), "#!/bin/sh\nsleep 2\necho rebuilt\n", 0755);

    RunResult run = RunProgram(box.Program(), For(box, "test"));

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "Rebuilding alias database...\nrebuilt\n");
}

// Many sites keep the alias file as a link: the file it names gains the
// block, and the link stays a link.
TEST(AliasFile, SymbolicLinkIsFollowed)
{
    Sandbox box(kMends);
    WriteFile(box.Dir() + "/real-aliases", kBefore);
    ASSERT_EQ(symlink("real-aliases", box.AliasFile().c_str()), 0);

    RunResult run = RunProgram(box.Program(), For(box, "test"));

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(ReadFile(box.Dir() + "/real-aliases"), kBefore + ExpectedBlock("test", kMends.wrapper));
    struct stat st;
    ASSERT_EQ(lstat(box.AliasFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Overlapping runs with blocks of every length up to the longest name's:
// each block lands once, whole, with nothing of another inside it.
TEST(Overlap, ManyRunsNeverInterleave)
{
    Sandbox box(kMends);
    constexpr int kRuns = 200;
    std::vector<std::string> names;
    std::vector<Started> children;
    for (int i = 0; i < kRuns; ++i) {
        std::string prefix = "list" + std::to_string(i) + "-";
        names.push_back(prefix + std::string((LongestName(kMends) - prefix.size()) * (i + 1) / kRuns, char('a' + i % 26)));
        children.push_back(StartProgram(box.Program(), For(box, names.back())));
    }
    for (const Started &child : children) {
        RunResult run = WaitFor(child);
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    }

    std::string file = box.Aliases();
    std::vector<std::string> found;
    for (std::size_t at = 0; at < file.size();) {
        std::size_t next = file.find("\n\n#-- ", at + 1);
        if (next == std::string::npos)
            next = file.size();
        found.push_back(file.substr(at, next - at));
        at = next;
    }
    std::vector<std::string> expected;
    std::size_t total = 0;
    for (const std::string &name : names) {
        expected.push_back(ExpectedBlock(name, kMends.wrapper));
        total += expected.back().size();
    }
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(file.size(), total);
    EXPECT_TRUE(found == expected) << found.size() << " blocks found";
}

}  // namespace
