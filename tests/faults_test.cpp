// SPDX-License-Identifier: MIT
// ROOT ONLY. Faults that only root can stage: a filesystem that fills up
// in mid-block, and one that is mounted read-only. Each test runs in a
// mount namespace of its own, so nothing it mounts outlives it.
// Elsewhere these tests say that they need root (and fail in CI).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kNotice = "Rebuilding alias database...\n";

class MountFault : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    }
};

// Fills the filesystem that holds dir until not one more byte fits.
void FillUp(const std::string &dir)
{
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    char chunk[4096] = {};
    for (std::size_t size = sizeof chunk; size > 0; size /= 2) {
        while (write(fd, chunk, size) == static_cast<ssize_t>(size)) {
        }
    }
    close(fd);
}

// The disk fills up in mid-block: the bytes that went in are taken out
// again, the failure and the lines to add by hand are shown, no rebuild.
TEST_F(MountFault, DiskFillsUpInMidBlock)
{
    Sandbox box(kFaultFull);
    ASSERT_EQ(mount("tmpfs", box.Dir().c_str(), "tmpfs", 0, "size=1m,mode=755"), 0) << std::strerror(errno);
    CopyFile(kRecorder, box.Rebuild(), 0755);
    // 100 bytes short of a page: the block starts in the file's last page
    // and needs one more, which the full filesystem has not got.
    std::string before(4096 - 100, '#');
    before.back() = '\n';
    WriteFile(box.AliasFile(), before);
    FillUp(box.Dir());

    RunResult run = RunProgram(box.Program(), {box.Program(), "test"});

    EXPECT_EQ(run.ExitCode(), 74) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "alias-wrapper: " + box.AliasFile() + ": No space left on device\n" +
                           FallbackNotice(box.Rebuild()) + ExpectedBlock("test", kFaultFull.wrapper));
    EXPECT_EQ(box.Aliases(), before);
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

// A read-only filesystem: the file cannot be opened for writing, which is
// the fallback, and nothing else.
TEST_F(MountFault, ReadOnlyFilesystemGivesTheFallback)
{
    Sandbox box(kFaultReadOnly);
    WriteFile(box.AliasFile(), "postmaster: root\n");
    const char *dir = box.Dir().c_str();
    ASSERT_EQ(mount(dir, dir, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);

    RunResult run = RunProgram(box.Program(), {box.Program(), "test"});

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, FallbackNotice(box.Rebuild()) + ExpectedBlock("test", kFaultReadOnly.wrapper));
    EXPECT_EQ(box.Aliases(), "postmaster: root\n");
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

} // namespace
