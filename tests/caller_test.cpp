// SPDX-License-Identifier: MIT
// The argument test and the caller check: what a wrong argument count or a
// wrong caller gets, and that neither reaches the alias file or the rebuild.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

void ExpectNothingChanged(const Sandbox &box)
{
    EXPECT_FALSE(Exists(box.AliasFile()));
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

struct UsageCase {
    std::string label;
    std::vector<std::string> argv;
    std::string usage;
    friend void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.label; }
};

class Usage : public testing::TestWithParam<UsageCase> {};

// The usage line comes before any caller check: a build that refuses the
// runner still shows it, and ends with status 0.
TEST_P(Usage, IsShownBeforeTheCallerCheck)
{
    for (const TestBuild *build : {&kCaller, &kOtherUid}) {
        Sandbox box(*build);
        std::vector<std::string> argv = GetParam().argv;
        if (!argv.empty() && argv[0] == "PROGRAM")
            argv[0] = box.Program();
        RunOptions options;
        options.argv = argv;

        RunResult run = RunProgram(box.Program(), options);

        std::string usage = GetParam().usage == "PROGRAM" ? box.Program() : GetParam().usage;
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(run.out, "Usage: " + usage + " [list-name]\n");
        EXPECT_EQ(run.err, "");
        ExpectNothingChanged(box);
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, Usage,
    testing::Values(UsageCase{"NoArgument", {"PROGRAM"}, "PROGRAM"},
                    UsageCase{"TwoArguments", {"PROGRAM", "test", "other"}, "PROGRAM"},
                    UsageCase{"ThreeArguments", {"aw", "a", "b", "c"}, "aw"},
                    UsageCase{"EmptyArgumentVector", {}, "alias-wrapper"},
                    UsageCase{"EmptyProgramName", {""}, "alias-wrapper"}),
    [](const testing::TestParamInfo<UsageCase> &info) { return info.param.label; });

// One empty argument, or one that begins with a hyphen, is a list name
// (and refused by the name rule): see block_test.cpp, RefusedName.

TEST(Caller, TheListAccountIsAccepted)
{
    Sandbox box(kCaller);
    RunResult run = RunProgram(box.Program(), {box.Program(), "test"});
    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, "Rebuilding alias database...\n");
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kCaller.wrapper));
}

struct RefusalCase {
    std::string label;
    const TestBuild *build;
    std::string diagnostic;
    friend void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

// One diagnostic, then the refusal, both on standard output; status 77.
TEST_P(Refusal, ShowsTheRealIdAndChangesNothing)
{
    Sandbox box(*GetParam().build);
    RunResult run = RunProgram(box.Program(), {box.Program(), "test"});
    EXPECT_EQ(run.ExitCode(), 77) << run.Describe();
    EXPECT_EQ(run.out, GetParam().diagnostic + "Illegal caller!\n");
    EXPECT_EQ(run.err, "");
    ExpectNothingChanged(box);
}

std::string Got(const char *kind, unsigned id)
{
    return std::string("GOT ") + kind + " " + std::to_string(static_cast<int>(id)) + ".\n";
}

INSTANTIATE_TEST_SUITE_P(WrongIds, Refusal,
    testing::Values(RefusalCase{"OtherUid", &kOtherUid, Got("UID", kRunnerUid)},
                    RefusalCase{"OtherGid", &kOtherGid, Got("GID", kRunnerGid)},
                    RefusalCase{"BothIdsWrongShowsOnlyTheUid", &kOtherBoth, Got("UID", kRunnerUid)},
                    RefusalCase{"UidEqualInLow16Bits", &kLow16Uid, Got("UID", kRunnerUid)},
                    RefusalCase{"GidEqualInLow16Bits", &kLow16Gid, Got("GID", kRunnerGid)}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return info.param.label; });

// As root, the child takes the caller's identity before it starts the
// program; the build accepts only kListUid / kListGid.
struct IdentityCase {
    std::string label;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string out;
    friend void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.label; }
};

class RootCallerIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(RootCallerIdentity, IsRefusedOnItsRealIds)
{
    REQUIRE_ROOT();
    Sandbox box(kListCaller);
    std::string program = box.CopyProgram(0755);
    RunOptions options;
    options.argv = {program, "test"};
    options.uid = GetParam().uid;
    options.gid = GetParam().gid;
    options.groups = GetParam().groups;
    // The sandbox must be writable by the caller for the refusal to prove
    // anything: a write that fails for want of rights would also change nothing.
    ASSERT_EQ(chmod(box.Dir().c_str(), 0777), 0);

    RunResult run = RunProgram(program, options);

    EXPECT_EQ(run.ExitCode(), 77) << run.Describe();
    EXPECT_EQ(run.out, GetParam().out);
    ExpectNothingChanged(box);
}

INSTANTIATE_TEST_SUITE_P(AsRoot, RootCallerIdentity,
    testing::Values(
        IdentityCase{"Superuser", 0, 0, {}, "GOT UID 0.\nIllegal caller!\n"},
        IdentityCase{"SuperuserInTheListGroup", 0, kListGid, {}, "GOT UID 0.\nIllegal caller!\n"},
        IdentityCase{"BothIdsWrongShowsOnlyTheUid", kListUid + 1, kListGid + 1, {}, Got("UID", kListUid + 1) + "Illegal caller!\n"},
        IdentityCase{"ListGroupOnlyAsSupplementary", kListUid, kListGid + 1, {kListGid}, Got("GID", kListGid + 1) + "Illegal caller!\n"},
        IdentityCase{"UidAbove2To31PrintsNegative", 2147483653u, kListGid, {}, "GOT UID -2147483643.\nIllegal caller!\n"},
        IdentityCase{"GidAbove2To31PrintsNegative", kListUid, 4000000000u, {}, "GOT GID -294967296.\nIllegal caller!\n"}),
    [](const testing::TestParamInfo<IdentityCase> &info) { return info.param.label; });

TEST(RootCallerIdentity, TheListIdsAreAccepted)
{
    REQUIRE_ROOT();
    Sandbox box(kListCaller);
    ASSERT_EQ(chmod(box.Dir().c_str(), 0777), 0);
    std::string program = box.CopyProgram(0755);
    RunOptions options;
    options.argv = {program, "test"};
    options.uid = kListUid;
    options.gid = kListGid;

    RunResult run = RunProgram(program, options);

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(box.Aliases(), ExpectedBlock("test", kListCaller.wrapper));
}

}  // namespace
