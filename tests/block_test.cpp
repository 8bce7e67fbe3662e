// SPDX-License-Identifier: MIT
// The block of aliases a run appends, byte for byte, and the rule for the
// list names that may stand in it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kNotice = "Rebuilding alias database...\n";
const std::string kRule =
    "\": a list name is one or more ASCII letters, digits, '-', '_' and '.', and begins with a letter or a digit\n";

RunResult RunFor(const Sandbox &box, const std::string &name)
{
    return RunProgram(box.Program(), {box.Program(), name});
}

TEST(Block, WorkedExampleIsExactly345Bytes)
{
    Sandbox box(kBlock);

    RunResult run = RunFor(box, "test");

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
    EXPECT_EQ(run.out, kNotice);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.Aliases(), GoldenBlock());
    EXPECT_EQ(box.Aliases().size(), 345u);
}

struct LengthCase {
    const TestBuild *build;
    std::string name;
    friend void PrintTo(const LengthCase &c, std::ostream *os)
    {
        *os << c.build->wrapper << " with a name of " << c.name.size() << " bytes";
    }
};

class BlockLength : public testing::TestWithParam<LengthCase> {};

// 199 + 11 x |L| + 3 x |W|, with L and W byte for byte in their places.
TEST_P(BlockLength, FollowsTheNameAndTheWrapper)
{
    const LengthCase &c = GetParam();
    Sandbox box(*c.build);
    std::string wrapper = c.build->wrapper;

    RunResult run = RunFor(box, c.name);

    ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
    std::string written = box.Aliases();
    EXPECT_EQ(written.size(), 199 + 11 * c.name.size() + 3 * wrapper.size());
    EXPECT_EQ(written, ExpectedBlock(c.name, wrapper));
}

INSTANTIATE_TEST_SUITE_P(Names, BlockLength,
    testing::Values(LengthCase{&kBlock, "a"}, LengthCase{&kBlock, "7"}, LengthCase{&kBlock, "Big.List_2-x"},
                    LengthCase{&kBlock, std::string(LongestName(kBlock), 'n')}, LengthCase{&kOtherWrapper, "a"},
                    LengthCase{&kOtherWrapper, "test"}, LengthCase{&kOtherWrapper, "Big.List_2-x"},
                    LengthCase{&kOtherWrapper, std::string(LongestName(kOtherWrapper), 'n')}));

// A byte past the longest name: refused before the alias file is opened,
// with the bound in the message.
TEST(NameLength, OneBytePastTheLongestIsRefused)
{
    for (const TestBuild *build : {&kBlock, &kOtherWrapper}) {
        Sandbox box(*build);
        WriteFile(box.AliasFile(), "root: admin\n");
        const std::size_t longest = LongestName(*build);
        const std::string name = "L" + std::string(longest, 'o');

        RunResult run = RunFor(box, name);

        EXPECT_EQ(run.ExitCode(), 65) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "alias-wrapper: \"" + name + "\": a list name of " + std::to_string(longest + 1) +
                               " bytes is too long: the longest this build takes is " + std::to_string(longest) +
                               " bytes, so that every agent reads the list's aliases\n");
        EXPECT_EQ(box.Aliases(), "root: admin\n");
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

bool IsLetterOrDigit(int byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

// Every byte value, first in the name and after a letter: the block gets
// it, unchanged, exactly when the rule allows it; otherwise nothing is
// created, written or run.
TEST(NameRule, EveryByteValueInEitherPlace)
{
    Sandbox box(kBlock);
    for (int byte = 1; byte <= 255; ++byte) {
        for (bool first : {true, false}) {
            std::string name = first ? std::string(1, char(byte)) + "x" : "x" + std::string(1, char(byte));
            bool legal = IsLetterOrDigit(byte) || (!first && (byte == '-' || byte == '_' || byte == '.'));
            SCOPED_TRACE("byte " + std::to_string(byte) + (first ? " first" : " second"));

            RunResult run = RunFor(box, name);

            if (legal) {
                ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
                ASSERT_EQ(box.Aliases(), ExpectedBlock(name, kBlock.wrapper));
                RemoveTree(box.AliasFile());
                RemoveTree(box.Rebuild() + ".record");
            } else {
                ASSERT_EQ(run.ExitCode(), 65) << run.Describe();
                ASSERT_EQ(run.out, "");
                ASSERT_FALSE(Exists(box.AliasFile()));
                ASSERT_FALSE(box.RebuildRecord().has_value());
            }
        }
    }
}

struct RefusedCase {
    std::string name;
    std::string shown;  // as the message shows it between the quotes
    friend void PrintTo(const RefusedCase &c, std::ostream *os) { *os << '"' << c.shown << '"'; }
};

class RefusedName : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedName, GetsOneLineAndChangesNothing)
{
    Sandbox box(kBlock);
    WriteFile(box.AliasFile(), "root: admin\n");

    RunResult run = RunFor(box, GetParam().name);

    EXPECT_EQ(run.ExitCode(), 65) << run.Describe();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "alias-wrapper: illegal list name \"" + GetParam().shown + kRule);
    EXPECT_EQ(box.Aliases(), "root: admin\n");
    EXPECT_FALSE(box.RebuildRecord().has_value());
}

INSTANTIATE_TEST_SUITE_P(Classes, RefusedName,
    testing::Values(RefusedCase{"", ""}, RefusedCase{"-a", "-a"}, RefusedCase{"-bi", "-bi"}, RefusedCase{"_a", "_a"}, RefusedCase{".a", ".a"},
                    RefusedCase{"a b", "a b"}, RefusedCase{"a\tb", "a\\x09b"}, RefusedCase{"a:b", "a:b"},
                    RefusedCase{"a#b", "a#b"}, RefusedCase{"a\"b", "a\\x22b"}, RefusedCase{"a|b", "a|b"},
                    RefusedCase{"a/b", "a/b"}, RefusedCase{"a\nb", "a\\x0ab"}, RefusedCase{"a\rb", "a\\x0db"},
                    RefusedCase{"a\\b", "a\\x5cb"}, RefusedCase{"\x1b[2J", "\\x1b[2J"},
                    RefusedCase{"caf\xc3\xa9", "caf\\xc3\\xa9"}, RefusedCase{"a\x7f", "a\\x7f"},
                    RefusedCase{"--help", "--help"}));

// A long refused name is shown whole, escapes and all.
TEST(RefusedName, LongNameIsShownWhole)
{
    Sandbox box(kBlock);
    std::string name(3000, 'a');
    name += std::string(3000, '\x01');

    RunResult run = RunFor(box, name);

    std::string shown(3000, 'a');
    for (int i = 0; i < 3000; ++i)
        shown += "\\x01";
    EXPECT_EQ(run.ExitCode(), 65);
    EXPECT_EQ(run.err, "alias-wrapper: illegal list name \"" + shown + kRule);
    EXPECT_FALSE(Exists(box.AliasFile()));
}

struct ContentsCase {
    std::string label;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
    friend void PrintTo(const ContentsCase &c, std::ostream *os) { *os << c.label; }
};

class ExistingContents : public testing::TestWithParam<ContentsCase> {};

// What a run for "test" makes of the file, run twice: the second run of
// the same list appends nothing and rebuilds again, so a caller can retry
// after a failed rebuild.
TEST_P(ExistingContents, TwoRunsForTheSameList)
{
    const ContentsCase &c = GetParam();
    Sandbox box(kBlock);
    if (c.before)
        WriteFile(box.AliasFile(), *c.before);

    for (int run_number = 0; run_number < 2; ++run_number) {
        SCOPED_TRACE("run " + std::to_string(run_number + 1));
        RemoveTree(box.Rebuild() + ".record");
        RunResult run = RunFor(box, "test");
        ASSERT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(run.out, kNotice);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(box.Aliases(), c.after);
        EXPECT_TRUE(box.RebuildRecord().has_value());
    }
    // A file the run creates is root's and no one else may write it.
    struct stat st;
    ASSERT_EQ(stat(box.AliasFile().c_str(), &st), 0);
    if (!c.before)
        EXPECT_EQ(st.st_mode & 07777, 0644u);
}

const std::string kDebian = "postmaster: root\n";

INSTANTIATE_TEST_SUITE_P(
    Files, ExistingContents,
    testing::Values(
        ContentsCase{"Absent", std::nullopt, GoldenBlock()}, ContentsCase{"Empty", "", GoldenBlock()},
        ContentsCase{"Lines", kDebian, kDebian + GoldenBlock()},
        // The first leading line feed ends an unterminated last line.
        ContentsCase{"LastLineWithoutLineFeed", "postmaster: root", "postmaster: root" + GoldenBlock()},
        ContentsCase{"ListAlreadyLast", kDebian + GoldenBlock(), kDebian + GoldenBlock()},
        ContentsCase{"ListAlreadyInTheMiddle", kDebian + GoldenBlock() + "other: root\n",
                     kDebian + GoldenBlock() + "other: root\n"}),
    [](const testing::TestParamInfo<ContentsCase> &info) { return info.param.label; });

}  // namespace
