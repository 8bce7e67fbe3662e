// SPDX-License-Identifier: MIT
// ROOT ONLY. A real set-user-ID root copy, in a directory only root can
// write, started by an unprivileged caller. Elsewhere these tests say
// that they need root (and fail in CI, which runs as root).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kBefore = "postmaster: root\n";

class SetUidCopy : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_ROOT();
        box_.emplace(kSetUid);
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
        options.env = {"PATH=/tmp", "MAIL_CONFIG=/tmp/evil", "LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp"};
        return options;
    }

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
    EXPECT_EQ(RecordLines(record, "Uid:"), "Uid:\t0\t0\t0\t0\n");
    std::string gid = std::to_string(kListGid);
    EXPECT_EQ(RecordLines(record, "Gid:"), "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n");
    EXPECT_EQ(RecordLines(record, "env "), "env PATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST_F(SetUidCopy, RefusedCallerChangesNothing)
{
    RunResult run = RunProgram(program_, AsCaller(kListUid + 1, kListGid));

    EXPECT_EQ(run.ExitCode(), 77) << run.Describe();
    EXPECT_EQ(run.out, "GOT UID " + std::to_string(kListUid + 1) + ".\nIllegal caller!\n");
    EXPECT_EQ(box_->Aliases(), kBefore);
    EXPECT_FALSE(box_->RebuildRecord().has_value());
}

TEST_F(SetUidCopy, RefusedListNameChangesNothing)
{
    RunOptions options = AsCaller(kListUid, kListGid);
    options.argv = {program_, "x|/bin/sh"};
    RunResult run = RunProgram(program_, options);

    EXPECT_EQ(run.ExitCode(), 65) << run.Describe();
    EXPECT_EQ(box_->Aliases(), kBefore);
    EXPECT_FALSE(box_->RebuildRecord().has_value());
}

}  // namespace
