// SPDX-License-Identifier: MIT
// Failures no fixture can stage but a seccomp filter can (fail_call): an
// fsync or a write that fails, a privilege switch that is refused, a close
// of standard error that fails after the fallback; and how many writes
// the block takes. On plain builds.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstring>
#include <string>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kBefore = "postmaster: root\n# local lists follow\n";

// The program started under fail_call: <call> fails with <error>, on
// descriptor fd only, or on any when fd is -1.
RunOptions Failing(const std::string &program, const std::string &call, int error, int fd,
                   const std::string &name = "test")
{
    RunOptions options;
    options.argv = {kFailCall, call, std::to_string(error), std::to_string(fd), program, name};
    return options;
}

std::string Fallback(const Sandbox &box, const TestBuild &build, const std::string &name = "test")
{
    return FallbackNotice(box.Rebuild()) + ExpectedBlock(name, build.wrapper);
}

// The block reached the file but not the disk: it is taken out again, the
// failure and the lines to add by hand are shown, nothing is rebuilt.
TEST(Failure, FsyncThatFails)
{
    Sandbox box(kFailures);
    WriteFile(box.AliasFile(), kBefore);

    RunResult run = RunProgram(kFailCall, Failing(box.Program(), "fsync", EIO, -1));

    EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
    EXPECT_EQ(run.out, "");
    // The fsync that makes the cut durable fails too, and says so.
    EXPECT_EQ(run.err, "alias-wrapper: " + box.AliasFile() + ": cut back: Input/output error\n" +
                           "alias-wrapper: " + box.AliasFile() + ": Input/output error\n" + Fallback(box, kFailures));
    EXPECT_EQ(box.Aliases(), kBefore);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// The size the file is cut back to is the one taken under the lock: a
// line that the lock's holder appended while the run waited stays.
TEST(Failure, WriteThatFailsAfterAWaitKeepsTheHoldersLine)
{
    Sandbox box(kFailures);
    WriteFile(box.AliasFile(), kBefore);
    const std::string holders_line = "added: by the holder\n";
    std::optional<LockHolder> holder(std::in_place, box.AliasFile());

    // The alias file is the run's descriptor 3: every other is closed first.
    Started child = StartProgram(kFailCall, Failing(box.Program(), "writev", ENOSPC, 3));
    ASSERT_TRUE(WaitsForALock(child.pid));
    AppendToFile(box.AliasFile(), holders_line);
    holder.reset();
    RunResult run = WaitFor(child);

    EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
    EXPECT_EQ(run.err, "alias-wrapper: " + box.AliasFile() + ": No space left on device\n" + Fallback(box, kFailures));
    EXPECT_EQ(box.Aliases(), kBefore + holders_line);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// The lock cannot be taken, for a reason other than the wait's end (a
// file system without locks, an I/O error): the file is as it was, the
// cause and the lines to add by hand are shown, nothing is rebuilt.
TEST(Failure, FlockThatFails)
{
    for (int error : {EIO, ENOLCK}) {
        SCOPED_TRACE(std::strerror(error));
        Sandbox box(kFailures);
        WriteFile(box.AliasFile(), kBefore);

        RunResult run = RunProgram(kFailCall, Failing(box.Program(), "flock", error, 3));

        EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "alias-wrapper: " + box.AliasFile() + ": " + std::strerror(error) + "\n" +
                               Fallback(box, kFailures));
        EXPECT_EQ(box.Aliases(), kBefore);
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

// A refused privilege switch stops the run before anything is opened.
TEST(Failure, SetuidThatIsRefused)
{
    Sandbox box(kFailures);
    WriteFile(box.AliasFile(), kBefore);

    RunResult run = RunProgram(kFailCall, Failing(box.Program(), "setuid", EPERM, -1));

    EXPECT_EQ(run.ExitCode(), 71) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "alias-wrapper: setuid: Operation not permitted\n");
    EXPECT_EQ(box.Aliases(), kBefore);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// After the fallback the run's status is that of closing standard error:
// a close that fails gives 255.
TEST(Failure, CloseOfStandardErrorAfterTheFallback)
{
    Sandbox box(kFailuresFallback);
    ASSERT_FALSE(Exists(kFailuresFallback.alias_file));

    RunResult closes = RunProgram(kFailCall, Failing(box.Program(), "close", EIO, 99));
    RunResult fails = RunProgram(kFailCall, Failing(box.Program(), "close", EIO, 2));

    EXPECT_EQ(closes.ExitCode(), 0) << closes.Describe();
    EXPECT_EQ(fails.ExitCode(), 255) << fails.Describe();
    for (const RunResult *run : {&closes, &fails}) {
        EXPECT_EQ(run->out, "");
        EXPECT_EQ(run->err, Fallback(box, kFailuresFallback));
    }
    EXPECT_FALSE(Exists(kFailuresFallback.alias_file));
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

}  // namespace
