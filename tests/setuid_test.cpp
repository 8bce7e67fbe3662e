// SPDX-License-Identifier: MIT
// ROOT ONLY. A real set-user-ID root copy, in a directory only root can
// write, started by an unprivileged caller. Elsewhere these tests say
// that they need root (and fail in CI, which runs as root).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

// Each test gets a fresh sandbox whose alias file already holds this one line, so a refused run
// can be told from one that appended. The fixture prepares the program's copy, AsCaller builds the
// options for a chosen uid and gid, and a test may replace argv before RunProgram.
const std::string kBefore = "postmaster: root\n";

class SetUidCopy : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        box_.emplace(kSetUid);
        // Others need search permission here, or the unprivileged caller could not reach the
        // program.
        ASSERT_EQ(chmod(box_->Dir().c_str(), 0755), 0);
        WriteFile(box_->AliasFile(), kBefore, 0644);
        program_ = box_->CopyProgram(04755);
    }

    RunOptions AsCaller(uid_t uid, gid_t gid) const
    {
        RunOptions options;
        options.argv = {program_, "test"};
        options.uid = uid;
        options.gid = gid;
        // Settings a caller might try to smuggle in; the rebuild's record must show none of them,
        // only the fixed PATH.
        options.env = {"PATH=/tmp", "MAIL_CONFIG=/tmp/evil", "LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp"};
        return options;
    }

    // Optional, so that SetUp builds the sandbox only after REQUIRE_ROOT.
    std::optional<Sandbox> box_;
    std::string program_;
};

// The premise: the caller cannot write the alias file by itself.
TEST_F(SetUidCopy, CallerCannotWriteTheFileItself)
{
    RunOptions options = AsCaller(kListUid, kListGid);
    // The path passed as an argument, so that one with a space is one word.
    options.argv = {"/bin/sh", "-c", "echo x >> \"$0\"", box_->AliasFile()};
    RunResult run = RunProgram("/bin/sh", options);
    EXPECT_NE(run.ExitCode(), 0) << run.Describe();
    EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
    EXPECT_EQ(box_->Aliases(), kBefore);
}

TEST_F(SetUidCopy, AppendsAndRebuildsAsRootForReal)
{
    RunResult run = RunProgram(program_, AsCaller(kListUid, kListGid));

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "Rebuilding alias database...\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box_->Aliases(), kBefore + ExpectedBlock("test", kSetUid.wrapper));
    std::string record = box_->RebuildRecord().value();
    // Real, effective, saved and file system uid: the set-user-ID bit alone would leave the first
    // at kListUid.
    EXPECT_EQ(RecordLines(record, "Uid:"), "Uid:\t0\t0\t0\t0\n");
    std::string gid = std::to_string(kListGid);
    // Mode 04755 has no set-group-ID bit, so the caller's group stays in all four places.
    EXPECT_EQ(RecordLines(record, "Gid:"), "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n");
    EXPECT_EQ(RecordLines(record, "env "), "env PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

// What path holds, or "" where it cannot be read (a process that ended).
std::string ReadFileIfAny(const std::string &path)
{
    try {
        return ReadFile(path);
    } catch (const std::exception &) {
        return "";
    }
}

// The children of pid, as /proc shows their parents.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    const std::string ppid = "PPid:\t" + std::to_string(pid) + "\n";
    DIR *proc = opendir("/proc");
    while (struct dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t child = static_cast<pid_t>(atoi(entry->d_name));
        if (child > 0 && ReadFileIfAny("/proc/" + std::string(entry->d_name) + "/status").find(ppid) != std::string::npos)
            children.push_back(child);
    }
    if (proc != nullptr)
        closedir(proc);
    return children;
}

// While the run waits for the lock: it is root for real and beyond the
// caller's signals, and its one child, the relay that holds the caller's
// descriptors, is the caller's, with all three IDs of each kind.
TEST_F(SetUidCopy, TheRelayIsTheCallersAndTheRunIsRoots)
{
    std::optional<LockHolder> holder(std::in_place, box_->AliasFile());
    Started child = StartProgram(program_, AsCaller(kListUid, kListGid));
    ASSERT_TRUE(WaitsForALock(child.pid));
    const std::string run = ReadFileIfAny("/proc/" + std::to_string(child.pid) + "/status");
    const std::vector<pid_t> children = ChildrenOf(child.pid);
    const std::string relay = children.size() == 1 ? ReadFileIfAny("/proc/" + std::to_string(children[0]) + "/status") : "";
    holder.reset();
    RunResult result = WaitFor(child);

    const std::string uid = std::to_string(kListUid);
    const std::string gid = std::to_string(kListGid);
    EXPECT_EQ(RecordLines(run, "Uid:"), "Uid:\t0\t0\t0\t0\n");
    ASSERT_EQ(children.size(), 1U) << "the run has no relay, or more than one child";
    EXPECT_EQ(RecordLines(relay, "Uid:"), "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n");
    EXPECT_EQ(RecordLines(relay, "Gid:"), "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n");
    EXPECT_EQ(RecordLines(relay, "CapEff:"), "CapEff:\t0000000000000000\n");
    EXPECT_EQ(result.ExitCode(), 0) << result.Describe();
    EXPECT_EQ(result.out, "Rebuilding alias database...\n");
}

TEST_F(SetUidCopy, RefusedCallerChangesNothing)
{
    // The gid is still the accepted one, so the uid alone causes the refusal.
    RunResult run = RunProgram(program_, AsCaller(kListUid + 1, kListGid));

    EXPECT_EQ(run.ExitCode(), 77) << run.Describe();
    EXPECT_EQ(run.out, "GOT UID " + std::to_string(kListUid + 1) + ".\nIllegal caller!\n");
    EXPECT_EQ(box_->Aliases(), kBefore);
    EXPECT_FALSE(box_->RebuildRecord().has_value());
}

TEST_F(SetUidCopy, RefusedListNameChangesNothing)
{
    RunOptions options = AsCaller(kListUid, kListGid);
    // The caller is the accepted one here, which leaves the name as the reason for status 65.
    options.argv = {program_, "x|/bin/sh"};
    RunResult run = RunProgram(program_, options);

    EXPECT_EQ(run.ExitCode(), 65) << run.Describe();
    EXPECT_EQ(box_->Aliases(), kBefore);
    EXPECT_FALSE(box_->RebuildRecord().has_value());
}

}  // namespace
