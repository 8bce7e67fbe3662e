// SPDX-License-Identifier: MIT
// A new list takes no address that already receives mail: not an alias of
// the alias file (compared without regard to case, as the agents fold
// alias names), not a local account, not the mail system's own names. And
// the same list twice is one block.

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "process.h"
#include "sandbox.h"

namespace {

const std::string kNotice = "Rebuilding alias database...\n";

// One alias file for every case: Debian's kind of start, another list's
// block, the lines that name nothing, and every spelling of a key that
// the agents read as the same key. The last line has no line feed.
std::string Fixture()
{
    return "# /etc/aliases\n"
           "mailer-daemon: postmaster\n"
           "staff: root\n"
           "spaced \t : root\n"
           "(a line without a key)\n"
           "#commented: root\n"
           "(another)\n"
           "  continued: root\n"
           "foobar: root\n"
           "old-admin: root\n"
           "\"quoted\": root\n"
           "\"quotedlist-admin\": root\n"
           "carriage\r: root\n"
           "paren(c): root\n"
           "spacedparen (a comment: with a colon): root\n"
           "<angle>: root\n"
           "formfeed\f: root\n"
           "vertical\v: root\n"
           "athost@localhost: root\n"
           "back\\slash: root\n"
           "half\"way\": root\n"
           "\"colon:inside\": root\n"
           "\tindented: root\n"
           "\"spaced inside\": root\n" +
           ExpectedBlock("other", kAddresses.wrapper) + ExpectedBlock("elsewhere", "/srv/other/wrapper") +
           ExpectedBlock("inside", kAddresses.wrapper, true) + "lastline: root";
}

struct NameCase {
    std::string name;
    // Empty when the name is free; otherwise the address and the reason.
    std::string address;
    std::string why;
    friend void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }
};

std::string InTheFile() { return std::string("an alias in ") + kAddresses.alias_file; }

class ListName : public testing::TestWithParam<NameCase> {};

TEST_P(ListName, IsRefusedExactlyWhenAnAddressIsTaken)
{
    const NameCase &c = GetParam();
    Sandbox box(kAddresses);
    WriteFile(box.AliasFile(), Fixture());

    RunResult run = RunProgram(box.Program(), {box.Program(), c.name});

    if (c.address.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(run.out, kNotice);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(box.Aliases(), Fixture() + ExpectedBlock(c.name, kAddresses.wrapper));
        EXPECT_TRUE(box.RebuildRecord().has_value());
    } else {
        EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "alias-wrapper: \"" + c.name + "\": the address \"" + c.address +
                               "\" already receives mail here (" + c.why + ")\n");
        EXPECT_EQ(box.Aliases(), Fixture());
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, ListName,
    testing::Values(
        NameCase{"staff", "staff", InTheFile()}, NameCase{"STAFF", "STAFF", InTheFile()},
        NameCase{"Spaced", "Spaced", InTheFile()}, NameCase{"old", "old-admin", InTheFile()},
        NameCase{"Other-Admin", "Other-Admin", InTheFile()}, NameCase{"other-request", "other-request", InTheFile()},
        NameCase{"lastline", "lastline", InTheFile()},
        // Another build's block for the same list: another wrapper, or the
        // other pipe form.
        NameCase{"elsewhere", "elsewhere", InTheFile()}, NameCase{"inside", "inside", InTheFile()},
        NameCase{"root", "root", "a local account"}, NameCase{"Root", "Root", "a local account"},
        NameCase{"nobody", "nobody", "a local account"},
        NameCase{"postmaster", "postmaster", "the mail system's own"},
        NameCase{"Postmaster", "Postmaster", "the mail system's own"},
        NameCase{"MAILER-DAEMON", "MAILER-DAEMON", "the mail system's own"},
        // Keys as the agents read them: quoted, with a comment, in angle
        // brackets, CR, FF or VT before the colon, a domain part, a
        // backslash's quoting, quotes around part of it.
        NameCase{"quoted", "quoted", InTheFile()}, NameCase{"QuotedList", "QuotedList-admin", InTheFile()},
        NameCase{"carriage", "carriage", InTheFile()}, NameCase{"paren", "paren", InTheFile()},
        NameCase{"spacedparen", "spacedparen", InTheFile()}, NameCase{"angle", "angle", InTheFile()},
        NameCase{"formfeed", "formfeed", InTheFile()}, NameCase{"vertical", "vertical", InTheFile()},
        NameCase{"athost", "athost", InTheFile()}, NameCase{"backslash", "backslash", InTheFile()},
        NameCase{"halfway", "halfway", InTheFile()},
        // owner-X takes the delivery errors of X, whatever the file holds.
        NameCase{"owner-foo", "owner-foo", "the mail system's own: the delivery errors of \"foo\""},
        NameCase{"Owner-Staff", "Owner-Staff", "the mail system's own: the delivery errors of \"Staff\""},
        NameCase{"OWNER-", "OWNER-", "the mail system's own: the delivery errors of \"\""},
        // Free: a comment, a continuation line and longer keys name nothing.
        NameCase{"commented", "", ""}, NameCase{"continued", "", ""}, NameCase{"foo", "", ""},
        NameCase{"staf", "", ""}, NameCase{"staff2", "", ""}, NameCase{"old-admin-x", "", ""},
        NameCase{"postmaster2", "", ""}, NameCase{"lastlin", "", ""}, NameCase{"athost.localhost", "", ""},
        NameCase{"colon", "", ""}, NameCase{"indented", "", ""}, NameCase{"spacedinside", "", ""},
        NameCase{"c", "", ""}, NameCase{"owner", "", ""}, NameCase{"ownerfoo", "", ""}),
    [](const testing::TestParamInfo<NameCase> &info) {
        std::string label;
        for (char c : info.param.name)
            label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return label;
    });

struct UncertainCase {
    std::string label;
    std::string line;  // after "postmaster: root\n"
    std::string name;
    std::string address;  // empty when the name is free
    friend void PrintTo(const UncertainCase &c, std::ostream *os) { *os << c.label; }
};

class UncertainKey : public testing::TestWithParam<UncertainCase> {};

// A key that cannot be read with certainty names every address it could:
// each that its bytes agree with as far as both go, and the first of them
// is reported. Refusing a name is safe; taking an address is not.
TEST_P(UncertainKey, NamesEveryAddressItCould)
{
    const UncertainCase &c = GetParam();
    Sandbox box(kAddresses);
    const std::string file = "postmaster: root\n" + c.line;
    WriteFile(box.AliasFile(), file);

    RunResult run = RunProgram(box.Program(), {box.Program(), c.name});

    if (c.address.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(box.Aliases(), file + ExpectedBlock(c.name, kAddresses.wrapper));
    } else {
        EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
        EXPECT_EQ(run.err, "alias-wrapper: \"" + c.name + "\": the address \"" + c.address +
                               "\" already receives mail here (" + InTheFile() + ")\n");
        EXPECT_EQ(box.Aliases(), file);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UncertainKey,
    testing::Values(UncertainCase{"OpenQuote", "\"zeta: root\n", "zeta", "zeta"},
                    UncertainCase{"OpenQuoteShorter", "\"zet\n", "zeta", "zeta"},
                    UncertainCase{"OpenQuoteElsewhere", "\"zed: root\n", "zeta", ""},
                    UncertainCase{"OpenCommentNamesEverything", "(a comment: root\n", "zeta", "zeta"},
                    UncertainCase{"StrayParenthesis", "zeta-admin): root\n", "Zeta", "Zeta"},
                    UncertainCase{"EscapedColon", "zeta\\: root\n", "zeta", "zeta"},
                    UncertainCase{"TrailingBackslashAtTheEnd", "zeta-req\\", "zeta", "zeta"},
                    UncertainCase{"ColonOnlyInAComment", "zeta(x:y) root\n", "zeta", "zeta"},
                    UncertainCase{"NoColonAtAll", "zeta root\n", "zeta", ""}),
    [](const testing::TestParamInfo<UncertainCase> &info) { return info.param.label; });

// A key found at the very end of a large file: every byte is read.
TEST(LargeFile, KeyOnTheLastLineOf30000Lists)
{
    Sandbox box(kAddresses);
    std::string file;
    for (int i = 0; i < 30000; ++i)
        file += ExpectedBlock("list" + std::to_string(i), kAddresses.wrapper);
    file += "needle-request: root\n";
    WriteFile(box.AliasFile(), file);

    RunResult taken = RunProgram(box.Program(), {box.Program(), "Needle"});
    RunResult free = RunProgram(box.Program(), {box.Program(), "list30000"});

    EXPECT_EQ(taken.ExitCode(), 73) << taken.Describe();
    EXPECT_EQ(taken.err, "alias-wrapper: \"Needle\": the address \"Needle-request\" already receives mail here (" +
                             InTheFile() + ")\n");
    EXPECT_EQ(free.ExitCode(), 0) << free.Describe();
    EXPECT_EQ(box.Aliases(), file + ExpectedBlock("list30000", kAddresses.wrapper));
}

// The file is read in chunks of 64 KiB: a key, or the line feed before
// it, on either side of a chunk's end is found all the same.
TEST(LargeFile, KeyAcrossAChunkBoundary)
{
    Sandbox box(kAddresses);
    for (std::size_t key_at : {65530u, 65535u, 65536u, 65537u, 131072u}) {
        SCOPED_TRACE(key_at);
        std::string filler;
        while (filler.size() + 80 < key_at)
            filler += "# " + std::string(70, 'f') + "\n";
        filler += "#" + std::string(key_at - filler.size() - 2, 'g') + "\n";
        std::string file = filler + "Needle-Admin \t: root\nmore: root\n";
        ASSERT_EQ(file.find("Needle"), key_at);
        WriteFile(box.AliasFile(), file);

        RunResult run = RunProgram(box.Program(), {box.Program(), "needle"});

        EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
        EXPECT_EQ(box.Aliases(), file);
    }
}

struct OwnBlockCase {
    std::string label;
    std::size_t block_at;  // where the block begins in the file
    std::string name;
    std::string after;  // lines after the block
    std::string taken;  // the address refused, or empty: the block is the list's own
    friend void PrintTo(const OwnBlockCase &c, std::ostream *os) { *os << c.label; }
};

class OwnBlock : public testing::TestWithParam<OwnBlockCase> {};

// The list's own block is found wherever it lies in the file's 64 KiB
// chunks, and for a name longer than what the scan compares at once: the
// run appends nothing and rebuilds. A line after the block that names an
// address of the list is still taken.
TEST_P(OwnBlock, IsFoundWhereverItLies)
{
    const OwnBlockCase &c = GetParam();
    Sandbox box(kAddresses);
    std::string filler;
    while (filler.size() + 80 < c.block_at)
        filler += "# " + std::string(70, 'f') + "\n";
    filler += "#" + std::string(c.block_at - filler.size() - 2, 'g') + "\n";
    const std::string file = filler + ExpectedBlock(c.name, kAddresses.wrapper) + c.after;
    ASSERT_EQ(file.find("\n\n#-- "), c.block_at);
    WriteFile(box.AliasFile(), file);

    RunResult run = RunProgram(box.Program(), {box.Program(), c.name});

    EXPECT_EQ(box.Aliases(), file);
    if (c.taken.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe().substr(0, 500);
        EXPECT_TRUE(box.RebuildRecord().has_value());
    } else {
        EXPECT_EQ(run.ExitCode(), 73) << run.Describe().substr(0, 500);
        EXPECT_EQ(run.err, "alias-wrapper: \"" + c.name + "\": the address \"" + c.taken +
                               "\" already receives mail here (" + InTheFile() + ")\n");
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

const std::string kLongName = "long" + std::string(10000, 'n');

INSTANTIATE_TEST_SUITE_P(
    Places, OwnBlock,
    testing::Values(OwnBlockCase{"AtAChunksStart", 65536, "test", "", ""},
                    OwnBlockCase{"PostingLineAtAChunksStart", 65536 - 36, "test", "", ""},
                    OwnBlockCase{"AcrossAChunkBoundary", 65536 - 100, "test", "", ""},
                    OwnBlockCase{"LongerThanTheCompareBuffer", 1000, kLongName, "", ""},
                    OwnBlockCase{"LongNameAcrossAChunkBoundary", 65536 - 5000, kLongName, "", ""},
                    OwnBlockCase{"TakenKeyAfterTheBlock", 1000, "test", "Test-Request: root\n", "test-request"},
                    OwnBlockCase{"TakenKeyAfterABlockAcrossABoundary", 65536 - 100, "test", "test: root\n",
                                 "test"}),
    [](const testing::TestParamInfo<OwnBlockCase> &info) { return info.param.label; });

// A name of 100,000 bytes is compared whole: one that differs in its last
// byte is free, the same one is taken.
TEST(LargeFile, NameOf100000BytesIsComparedWhole)
{
    Sandbox box(kAddresses);
    std::string name = "n" + std::string(99998, 'a') + "b";
    std::string near = name.substr(0, name.size() - 1) + "c";
    std::string before = "postmaster: root\n" + near + ": root\n";
    WriteFile(box.AliasFile(), before);

    RunResult run = RunProgram(box.Program(), {box.Program(), name});
    ASSERT_EQ(run.ExitCode(), 0) << run.Describe().substr(0, 500);
    EXPECT_EQ(box.Aliases(), before + ExpectedBlock(name, kAddresses.wrapper));

    WriteFile(box.AliasFile(), before + name + " : root\n");
    run = RunProgram(box.Program(), {box.Program(), name});
    EXPECT_EQ(run.ExitCode(), 73) << run.Describe().substr(0, 500);
    EXPECT_EQ(box.Aliases(), before + name + " : root\n");
}

// ROOT ONLY. An account may be named like a list's other addresses too:
// made for the test, and removed again.
TEST(Accounts, AnAccountNamedLikeTheRequestAddress)
{
    REQUIRE_ROOT();
    Sandbox box(kAddresses);
    WriteFile(box.AliasFile(), "postmaster: root\n");
    const std::string account = "awtest-request";
    RunResult added = RunProgram("/usr/sbin/useradd", {"useradd", "-r", "-M", "-N", "-s", "/usr/sbin/nologin", account});
    ASSERT_EQ(added.ExitCode(), 0) << added.Describe();

    RunResult run = RunProgram(box.Program(), {box.Program(), "AwTest"});
    RunResult removed = RunProgram("/usr/sbin/userdel", {"userdel", account});

    EXPECT_EQ(removed.ExitCode(), 0) << removed.Describe();
    EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
    EXPECT_EQ(run.err, "alias-wrapper: \"AwTest\": the address \"AwTest-request\" already receives mail here "
                       "(a local account)\n");
    EXPECT_EQ(box.Aliases(), "postmaster: root\n");
}

// Lines that name nothing, as the file's very first line too.
TEST(LinesThatNameNothing, EvenAsTheFirstLine)
{
    Sandbox box(kAddresses);
    for (const std::string &first : {"#first: root\n", "  first: root\n", "\tfirst: root\n", "\nfirst\n"}) {
        SCOPED_TRACE(first);
        WriteFile(box.AliasFile(), first);
        RunResult run = RunProgram(box.Program(), {box.Program(), "first"});
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(box.Aliases(), first + ExpectedBlock("first", kAddresses.wrapper));
    }
    WriteFile(box.AliasFile(), "First : root\n");
    EXPECT_EQ(RunProgram(box.Program(), {box.Program(), "first"}).ExitCode(), 73);
}

}  // namespace
