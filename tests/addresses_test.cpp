// SPDX-License-Identifier: MIT
// A new list takes no address that already receives mail: not an alias of
// the alias file (compared without regard to case, as the agents fold
// alias names), not a local account, not the mail system's own names. And
// the same list twice is one block.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
           ExpectedBlock("inside", kAddresses.wrapper, true) + "fu\xc3\x9f" "ball: root\n" "\xef\xac\x80oo: root\n" +
           "lastline: root";
}

struct NameCase {
    std::string name;
    // Empty when the name is free; otherwise the address and the reason.
    std::string address;
    std::string why;
    friend void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }
};

// The file and the line that defines the address.
std::string InTheFile(int line)
{
    return std::string("an alias in ") + kAddresses.alias_file + ", line " + std::to_string(line);
}

// A case's label: the name, with '_' for each byte that is not a letter
// or a digit.
std::string NameLabel(const testing::TestParamInfo<NameCase> &info)
{
    std::string label;
    for (char c : info.param.name)
        label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return label;
}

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
        NameCase{"staff", "staff", InTheFile(3)}, NameCase{"STAFF", "STAFF", InTheFile(3)},
        NameCase{"Spaced", "Spaced", InTheFile(4)}, NameCase{"old", "old-admin", InTheFile(10)},
        NameCase{"Other-Admin", "Other-Admin", InTheFile(29)}, NameCase{"other-request", "other-request", InTheFile(30)},
        NameCase{"lastline", "lastline", InTheFile(57)},
        // Another build's block for the same list: another wrapper, or the
        // other pipe form.
        NameCase{"elsewhere", "elsewhere", InTheFile(38)}, NameCase{"inside", "inside", InTheFile(48)},
        NameCase{"root", "root", "a local account"}, NameCase{"Root", "Root", "a local account"},
        NameCase{"nobody", "nobody", "a local account"},
        NameCase{"postmaster", "postmaster", "the mail system's own"},
        NameCase{"Postmaster", "Postmaster", "the mail system's own"},
        NameCase{"MAILER-DAEMON", "MAILER-DAEMON", "the mail system's own"},
        // Keys as the agents read them: quoted, with a comment, in angle
        // brackets, CR, FF or VT before the colon, a domain part, a
        // backslash's quoting, quotes around part of it.
        NameCase{"quoted", "quoted", InTheFile(11)}, NameCase{"QuotedList", "QuotedList-admin", InTheFile(12)},
        NameCase{"carriage", "carriage", InTheFile(13)}, NameCase{"paren", "paren", InTheFile(14)},
        NameCase{"spacedparen", "spacedparen", InTheFile(15)}, NameCase{"angle", "angle", InTheFile(16)},
        NameCase{"formfeed", "formfeed", InTheFile(17)}, NameCase{"vertical", "vertical", InTheFile(18)},
        NameCase{"athost", "athost", InTheFile(19)}, NameCase{"backslash", "backslash", InTheFile(20)},
        NameCase{"halfway", "halfway", InTheFile(21)},
        // postfix folds a key's UTF-8: a sharp s inside it, a ligature
        // that begins it.
        NameCase{"Fussball", "Fussball", InTheFile(55)}, NameCase{"ffoo", "ffoo", InTheFile(56)},
        // A line that begins with white space is a key to OpenSMTPD.
        NameCase{"continued", "continued", InTheFile(8)}, NameCase{"indented", "indented", InTheFile(23)},
        // owner-X takes the delivery errors of X, whatever the file holds.
        NameCase{"owner-foo", "owner-foo", "the mail system's own: the delivery errors of \"foo\""},
        NameCase{"Owner-Staff", "Owner-Staff", "the mail system's own: the delivery errors of \"Staff\""},
        NameCase{"OWNER-", "OWNER-", "the mail system's own: the delivery errors of \"\""},
        // Free: a comment and longer keys name nothing.
        NameCase{"commented", "", ""}, NameCase{"foo", "", ""},
        NameCase{"staf", "", ""}, NameCase{"staff2", "", ""}, NameCase{"old-admin-x", "", ""},
        NameCase{"postmaster2", "", ""}, NameCase{"lastlin", "", ""}, NameCase{"athost.localhost", "", ""},
        NameCase{"colon", "", ""}, NameCase{"spacedinside", "", ""},
        NameCase{"c", "", ""}, NameCase{"owner", "", ""}, NameCase{"ownerfoo", "", ""},
        // This build knows no recipient delimiter: staff's mail stays staff's.
        NameCase{"staff-x", "", ""}),
    NameLabel);

// A build for an agent that splits addresses at '-' and '.': mail for
// staff-x, which no alias names, reaches staff today, so a list staff-x
// would take it. The part before the first delimiter must be free too.
std::string DelimitedFixture()
{
    return "postmaster: root\n"
           "staff: root\n"
           "sales-team: root\n"
           "old-admin: root\n" +
           ExpectedBlock("team", kDelimited.wrapper);
}

class DelimitedName : public testing::TestWithParam<NameCase> {};

TEST_P(DelimitedName, IsRefusedWhenThePartBeforeTheDelimiterIsTaken)
{
    const NameCase &c = GetParam();
    Sandbox box(kDelimited);
    WriteFile(box.AliasFile(), DelimitedFixture());

    RunResult run = RunProgram(box.Program(), {box.Program(), c.name});

    if (c.why.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(box.Aliases(), DelimitedFixture() + ExpectedBlock(c.name, kDelimited.wrapper));
    } else {
        EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "alias-wrapper: \"" + c.name + "\": the address \"" + c.name +
                               "\" already receives mail here (through the recipient delimiter, \"" + c.address +
                               "\": " + c.why + ")\n");
        EXPECT_EQ(box.Aliases(), DelimitedFixture());
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

// Here address is the part before the delimiter, and why what takes it.
const std::string kDelimitedFile = std::string("an alias in ") + kDelimited.alias_file + ", line ";

INSTANTIATE_TEST_SUITE_P(
    Parts, DelimitedName,
    testing::Values(NameCase{"staff-lists", "staff", kDelimitedFile + "2"},
        NameCase{"Staff.x", "Staff", kDelimitedFile + "2"},
        // Another list's block takes its name.
        NameCase{"team-x", "team", kDelimitedFile + "8"},
        // The first delimiter splits: staff.x-y is staff's.
        NameCase{"staff.x-y", "staff", kDelimitedFile + "2"},
        NameCase{"root-lists", "root", "a local account"},
        NameCase{"postmaster.x", "postmaster", "the mail system's own"},
        // Free: the part is free (sales-team's mail is not sales's, nor
        // old-admin's old's), '_' is no delimiter here, no delimiter at all.
        NameCase{"sales-x", "", ""}, NameCase{"old-x", "", ""}, NameCase{"staff_x", "", ""}, NameCase{"staffing", "", ""},
        NameCase{"team2-x", "", ""}),
    NameLabel);

// Runs the list name against an alias file of these bytes: refused 73,
// naming address and the line, with the file as it was; or, when address
// is empty, registered.
void ExpectTakenOrFree(const std::string &file, const std::string &name, const std::string &address, int line)
{
    Sandbox box(kAddresses);
    WriteFile(box.AliasFile(), file);

    RunResult run = RunProgram(box.Program(), {box.Program(), name});

    if (address.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe();
        EXPECT_EQ(box.Aliases(), file + ExpectedBlock(name, kAddresses.wrapper));
    } else {
        EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
        EXPECT_EQ(run.err, "alias-wrapper: \"" + name + "\": the address \"" + address +
                               "\" already receives mail here (" + InTheFile(line) + ")\n");
        EXPECT_EQ(box.Aliases(), file);
    }
}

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
    ExpectTakenOrFree("postmaster: root\n" + c.line, c.name, c.address, 2);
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
                    UncertainCase{"NoColonInAQuote", "\"zeta root\n", "zeta", "zeta"},
                    UncertainCase{"OpenQuoteAfterASpace", " \"zeta root\n", "zeta", "zeta"},
                    UncertainCase{"OpenBracketRoutes", "xyz <zeta-adm\nnext: root\n", "zeta", "zeta"}),
    [](const testing::TestParamInfo<UncertainCase> &info) { return info.param.label; });

// The bytes of a literal, NULs in it included.
template <std::size_t N>
std::string WithNuls(const char (&text)[N])
{
    return std::string(text, N - 1);
}

struct ReadingCase {
    std::string label;
    std::string lines;  // after "postmaster: root\n"
    std::string address;  // of the list "victim"; empty when it is free
    int line = 2;  // where the entry that takes it starts
    friend void PrintTo(const ReadingCase &c, std::ostream *os) { *os << c.label; }
};

class AgentsReading : public testing::TestWithParam<ReadingCase> {};

// A line defines an address when any of the four agents reads it so:
// postfix and sendmail join continuation lines before they read a key,
// exim and OpenSMTPD end a key at white space, OpenSMTPD takes a line that
// begins with white space as a key, sendmail ends an address at % or ;
// and routes a key through angle brackets and "host!".
// The refusal names the line where the entry starts.
TEST_P(AgentsReading, TakesTheAddress)
{
    const ReadingCase &c = GetParam();
    ExpectTakenOrFree("postmaster: root\n" + c.lines, "victim", c.address, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AgentsReading,
    testing::Values(
        // exim's lsearch reads a quoted key with the escapes of its string
        // reading, and, as OpenSMTPD does, a line as a C string.
        ReadingCase{"EximHexEscape", "\"vic\\x74im\": root\n", "victim"},
        ReadingCase{"EximOctalEscape", "\"\\166ictim-admin\" root\n", "victim-admin"},
        ReadingCase{"EximOctalOfTwoDigits", "\"victim\\55request\": root\n", "victim-request"},
        ReadingCase{"EximHexCapital", "\"\\x56ICTIM\": root\n", "victim"},
        ReadingCase{"EximHexDigitsInCapitals", "\"victi\\x6D\": root\n", "victim"},
        ReadingCase{"EximEscapesThroughout", "\"v\\x69\\143t\\151m\": root\n", "victim"},
        ReadingCase{"EximHexCutShortByTheQuote", "\"vic\\x7\"im: root\n", ""},
        ReadingCase{"EximLetterEscapeIsAControlByte", "\"victim\\n\": root\n", ""},
        ReadingCase{"EximEscapeCutShortByTheLineEndIsItsByte", "\"\\4\n", ""},
        ReadingCase{"NulEndsTheKey", WithNuls("victim\0: root\n"), "victim"},
        ReadingCase{"NulBeforeTheSuffix", WithNuls("victim\0-admin: root\n"), "victim"},
        ReadingCase{"NulAfterTheWholeKey", WithNuls("victim-request\0\n"), "victim-request"},
        ReadingCase{"NulInAQuotedKey", WithNuls("\"victim\0x\": root\n"), "victim"},
        // sendmail's key ends at the first ':', escaped or not.
        ReadingCase{"EscapedColonEndsSendmailsKey", "victim\\:: root\n", "victim"},
        ReadingCase{"EscapedColonAfterTheSuffix", "victim-admin\\: root\n", "victim-admin"},
        ReadingCase{"EscapedColonInsideTheName", "vic\\:tim: root\n", ""},
        // sendmail and OpenSMTPD's makemap take away a backslash before a
        // line feed, and the line feed: the next line goes on with the key
        // (sendmail's the lines that begin with a space or a tab too).
        ReadingCase{"JoinedToATabLine", "victim\\\n\t: root\n", "victim"},
        ReadingCase{"JoinedToASpaceLine", "victim-request\\\n : root\n", "victim-request"},
        ReadingCase{"JoinedToAnEmptyLineThenATabLine", "victim\\\n\n\t: root\n", "victim"},
        ReadingCase{"JoinedThenContinued", "(c)vic\\\ntim\n\t-admin: root\n", "victim-admin"},
        ReadingCase{"JoinedTwice", "victim-admin\\\n \\\n : root\n", "victim-admin"},
        ReadingCase{"JoinedInsideTheName", "vic\\\ntim: root\n", "victim"},
        ReadingCase{"JoinedInsideAQuotedName", "\"vic\\\ntim\": root\n", "victim"},
        ReadingCase{"JoinedAfterABackslashThatQuotesTheNextLine", "vic\\\\\ntim: root\n", "victim"},
        // A routing part open at such a backslash names what it agrees
        // with; an open bracket, every address (a ':' may begin a part).
        ReadingCase{"JoinedAfterAHost", "localhost!vic\\\ntim-request: root\n", "victim"},
        ReadingCase{"JoinedInsideBrackets", "x <vic\\\ntim-admin>: root\n", "victim"},
        ReadingCase{"JoinedToASourceRoute", "<x\\\n:victim>: root\n", "victim"},
        ReadingCase{"JoinedHashLineRoutes", "xyz\\\n#<victim>: root\n", "victim", 3},
        ReadingCase{"JoinedBackslashQuoted", "vic\\\\\\\ntim: root\n", ""},
        // Continuation lines joined before the key is read.
        ReadingCase{"ColonOnATabLine", "victim\n\t: root\n", "victim"},
        ReadingCase{"ColonOnASpaceLine", "victim\n : root\n", "victim"},
        ReadingCase{"ColonOnACarriageReturnLine", "victim\n\r: root\n", "victim"},
        ReadingCase{"PastACommentLine", "victim\n#c\n\t: root\n", "victim"},
        ReadingCase{"PastAnEmptyLine", "victim\n\n\t: root\n", "victim"},
        ReadingCase{"WithCrlf", "victim-admin\r\n\t: root\r\n", "victim-admin"},
        ReadingCase{"KeyOverTwoLines", "vict\n\tim-request: root\n", "victim-request"},
        ReadingCase{"QuotedKeyOverTwoLines", "\"vict\"\n\tim: root\n", "victim"},
        ReadingCase{"CommentedKeyThenColonOnTheNextLine", "(c)victim\n#x\n\n \t: root\n", "victim"},
        // A key ends at white space.
        ReadingCase{"NoColon", "victim root\n", "victim"}, ReadingCase{"NoColonTab", "victim\troot\n", "victim"},
        ReadingCase{"NoColonVerticalTab", "victim\vroot\n", "victim"},
        ReadingCase{"NoColonFormFeed", "victim\froot\n", "victim"},
        ReadingCase{"NoColonCarriageReturn", "victim\rroot\n", "victim"},
        ReadingCase{"NoColonCapitals", "VICTIM root\n", "victim"},
        ReadingCase{"WordBeforeTheColon", "victim x: root\n", "victim"},
        ReadingCase{"TabAndASuffixBeforeTheColon", "victim\tadmin: root\n", "victim"},
        ReadingCase{"HashBeforeTheColon", "victim #x: root\n", "victim"},
        ReadingCase{"QuotesBeforeTheColon", "victim \"x\": root\n", "victim"},
        ReadingCase{"QuotedWordThenValue", "\"victim\"root\n", "victim"},
        ReadingCase{"EmptyCommentThenValue", "victim ()root\n", "victim"},
        ReadingCase{"AloneOnItsLine", "victim\n", "victim"}, ReadingCase{"AloneOnTheLastLine", "victim", "victim"},
        ReadingCase{"AdminWithoutColon", "victim-admin root\n", "victim-admin"},
        // sendmail goes on with an entry only on a line that begins with a
        // space or a tab: one that begins with CR, FF or VT ends it and
        // begins an entry of its own (postfix goes on with the first).
        ReadingCase{"SendmailEntryAfterAFormFeed", "vic\n\f<victim>: root\n", "victim", 3},
        ReadingCase{"SendmailEntryAfterACarriageReturn", "vic\n\rvictim@localhost: root\n", "victim", 3},
        ReadingCase{"SendmailEntryAfterAVerticalTab", "vic\n#c\n\vvictim%vm: root\n", "victim", 4},
        ReadingCase{"SendmailEntryLeftOpen", "vic\n\f<victim-admin\n\t>: root\n", "victim", 3},
        ReadingCase{"OpenCommentEndedForSendmail", "vic(\n\fx): root\n", "victim", 2},
        ReadingCase{"SendmailEntryOfAnother", "vic\n\f<other>: root\n", ""},
        // A line that begins with white space is a key.
        ReadingCase{"AfterSpace", " victim: root\n", "victim"},
        ReadingCase{"AfterTab", "\tvictim-request: root\n", "victim-request"},
        // sendmail's address: % routing, the end of an address.
        ReadingCase{"Semicolon", "victim;: root\n", "victim"}, ReadingCase{"PercentHost", "victim%vm: root\n", "victim"},
        ReadingCase{"PercentLocalhost", "victim%localhost: root\n", "victim"},
        ReadingCase{"Comma", "victim,x: root\n", "victim"},
        // sendmail routes a key: to the address inside the last angle
        // brackets, past a source route, through "host!" to a host of its
        // own; on continuation lines too.
        ReadingCase{"BracketsAfterAWord", "xyz <victim>: root\n", "victim"},
        ReadingCase{"BracketsBeforeAWord", "<victim-admin> xyz: root\n", "victim-admin"},
        ReadingCase{"LastBracketsOfTwo", "a <b> c <victim-request>: root\n", "victim-request"},
        ReadingCase{"QuotedBrackets", "\"<victim>\": root\n", "victim"},
        ReadingCase{"SourceRouteWithoutAColonAfter", "<@m:victim>root\n", "victim"},
        ReadingCase{"SourceRouteOfTwo", "<@a,@b:victim>: root\n", "victim"},
        ReadingCase{"ThroughLocalhost", "localhost!victim: root\n", "victim"},
        ReadingCase{"ThroughLocalhostTwice", "LOCALHOST!localhost!Victim-Admin: root\n", "victim-admin"},
        ReadingCase{"ThroughAHostOnAContinuationLine", "localhost\n\t!victim: root\n", "victim"},
        ReadingCase{"BracketsOnAContinuationLine", "xyz\n\tother\n\t<victim>: root\n", "victim"},
        ReadingCase{"BracketsOverTwoLines", "<@m\n :victim>: root\n", "victim"},
        ReadingCase{"BracketsAfterAQuotedColon", "\"a:b\"\n <victim>: root\n", "victim"},
        ReadingCase{"BracketsWithADomain", "xyz <victim@localhost>: root\n", "victim"},
        // A value's continuation line is a key of its own to OpenSMTPD.
        ReadingCase{"ContinuedPastTheColon", "x: root\n\tvictim\n", "victim", 3},
        // postfix folds a key's UTF-8: the long s and the st ligature fold
        // into ASCII, half a long s does not.
        ReadingCase{"LongS", "victim-reque\xc5\xbft: root\n", "victim-request"},
        ReadingCase{"LigatureSt", "victim-reque\xef\xac\x86: root\n", "victim-request"},
        ReadingCase{"LongSQuoted", "\"victim-reque\xc5\xbft\": root\n", "victim-request"},
        ReadingCase{"HalfALongS", "victim-reque\xc5t: root\n", ""},
        // Free: none of the four reads them as the list's.
        ReadingCase{"WordAfterAnother", "x victim: root\n", ""}, ReadingCase{"LongerWord", "victimx root\n", ""},
        ReadingCase{"QuotedWithASpace", "\"victim x\": root\n", ""},
        ReadingCase{"CommentedWordOnAContinuationLine", "x: root\n (c)victim: root\n", ""},
        ReadingCase{"EntryEndedByTheNextLine", "vict\nim: root\n", ""},
        ReadingCase{"BracketsInAValue", "x: \"V\" <victim@example.org>\n", ""},
        ReadingCase{"BracketsAndAColonInAValue", "x: <victim>: root\n", ""},
        ReadingCase{"BracketsOnAValueLine", "x: a,\n#c\n\t\"V\" <victim@example.org>\n", ""},
        ReadingCase{"BracketsInAComment", "(c <victim>) x: root\n", ""},
        ReadingCase{"TheHostBeforeTheRoute", "victim!x: root\n", ""},
        ReadingCase{"ThroughAHostToAnother", "localhost!victim!x: root\n", ""},
        ReadingCase{"BracketsOfAnother", "xyz <victim-x>: root\n", ""}),
    [](const testing::TestParamInfo<ReadingCase> &info) { return info.param.label; });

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
                             InTheFile(300001) + ")\n");
    EXPECT_EQ(free.ExitCode(), 0) << free.Describe();
    EXPECT_EQ(box.Aliases(), file + ExpectedBlock("list30000", kAddresses.wrapper));
}

// The file is read in chunks of this size.
constexpr std::size_t kChunk = 128 * 1024;

// Comment lines of size bytes in all (at least 2), so that what follows
// them starts there.
std::string CommentLinesTo(std::size_t size)
{
    std::string lines;
    while (lines.size() + 80 < size)
        lines += "# " + std::string(70, 'f') + "\n";
    lines += "#" + std::string(size - lines.size() - 2, 'g') + "\n";
    return lines;
}

// A key, or the line feed before it, on either side of a chunk's end is
// found all the same.
TEST(LargeFile, KeyAcrossAChunkBoundary)
{
    Sandbox box(kAddresses);
    for (std::size_t key_at : {kChunk - 6, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk}) {
        SCOPED_TRACE(key_at);
        std::string file = CommentLinesTo(key_at) + "Needle-Admin \t: root\nmore: root\n";
        ASSERT_EQ(file.find("Needle"), key_at);
        WriteFile(box.AliasFile(), file);

        RunResult run = RunProgram(box.Program(), {box.Program(), "needle"});

        EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
        EXPECT_EQ(box.Aliases(), file);
    }
}

// A key whose characters fold into the name's first letters (postfix
// folds the UTF-8 of a key) is found deep in a file, where the search
// tests a vector of lines at once: at a line's first byte, its second,
// and, among lines that share the name's first bytes, its third and
// fourth.
TEST(LargeFile, KeysThatFoldIntoTheNameAreFoundAtEachByte)
{
    struct FoldCase {
        const char *others;  // what the lines around the key begin with
        const char *name;
        const char *key;
    };
    const FoldCase cases[] = {
        {"q", "ssx", "\xc3\x9fx"},
        {"a", "assx", "a\xc3\x9fx"},
        {"ab", "abssx", "ab\xc3\x9fx"},
        {"abc", "abcssx", "abc\xc3\x9fx"},
        {"abc", "abckx", "abc\xe2\x84\xaax"},
    };
    for (const FoldCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box(kAddresses);
        std::string file;
        char line[32];
        for (int n = 0; file.size() < 3 * kChunk; ++n) {
            std::snprintf(line, sizeof line, "%s%06d: root\n", c.others, n);
            file += line;
            if (n == 10000)
                file += std::string(c.key) + ": root\n";
        }
        WriteFile(box.AliasFile(), file);

        RunResult run = RunProgram(box.Program(), {box.Program(), c.name});

        EXPECT_EQ(run.ExitCode(), 73) << run.Describe().substr(0, 500);
        EXPECT_TRUE(box.Aliases() == file) << "the file was changed";
    }
}

// An entry whose lines stand on both sides of a chunk's end is read
// whole: a continuation line that sendmail routes takes the address only
// where its entry's key is still open.
TEST(LargeFile, EntryAcrossAChunkBoundary)
{
    Sandbox box(kAddresses);
    for (std::size_t line_at : {kChunk - 6, kChunk, kChunk + 4}) {
        for (const auto &[first, taken] : {std::pair<std::string, bool> {"xyz", true}, {"x: a,", false}}) {
            SCOPED_TRACE(first + " before " + std::to_string(line_at));
            const std::size_t first_at = line_at - first.size() - 1;
            std::string file = CommentLinesTo(first_at) + first + "\n\t\"V\" <needle@example.org>: root\nmore: root\n";
            ASSERT_EQ(file.find("\t\"V\""), line_at);
            WriteFile(box.AliasFile(), file);

            RunResult run = RunProgram(box.Program(), {box.Program(), "needle"});

            EXPECT_EQ(run.ExitCode(), taken ? 73 : 0) << run.Describe();
            EXPECT_EQ(box.Aliases(), taken ? file : file + ExpectedBlock("needle", kAddresses.wrapper));
        }
    }
}

// Where a piece of the file ends at an entry that begins a page, the next
// piece holds the line feed before it too: a continuation line below,
// past comment lines, is read as that entry's, whose key has ended.
TEST(LargeFile, EntryAtAPagesStartBeforeAPiecesEnd)
{
    Sandbox box(kAddresses);
    const std::size_t entry_at = kChunk - 4096;
    std::string file = CommentLinesTo(entry_at) + "x: a,\n";
    while (file.size() < entry_at + 8000)
        file += "# " + std::string(70, 'f') + "\n";
    file += "\t\"V\" <needle@example.org>: root\nmore: root\n";
    ASSERT_EQ(file.find("x: a,"), entry_at);
    WriteFile(box.AliasFile(), file);

    RunResult run = RunProgram(box.Program(), {box.Program(), "needle"});

    EXPECT_EQ(run.ExitCode(), 0) << run.Describe().substr(0, 500);
    EXPECT_TRUE(box.Aliases() == file + ExpectedBlock("needle", kAddresses.wrapper)) << "no block appended";
}

// A line that a backslash joins to the one before, beginning with a '#',
// is part of that line for sendmail, and routes: where it is the first
// line of a piece, one byte past a page's start, the byte before its line
// feed is read with the piece all the same.
TEST(LargeFile, AHashLineJoinedToTheLineBeforeAtAPiecesStart)
{
    const std::size_t line_at = kChunk - 4096 + 1;
    std::string file = CommentLinesTo(line_at - 5) + "xyz\\\n" + "#<victim>: root\n";
    while (file.size() < kChunk + 8000)
        file += "# " + std::string(70, 'f') + "\n";
    ASSERT_EQ(file.find("#<victim>"), line_at);
    ExpectTakenOrFree(file, "victim", "victim", static_cast<int>(std::count(file.begin(), file.begin() + line_at, '\n')) + 1);
}

// An entry whose first line stands more than a piece back, past comment
// lines, still decides what a continuation line that sendmail routes
// names: the address where its key goes on, nothing where it has ended.
TEST(LargeFile, EntryWhoseFirstLineIsAPieceBack)
{
    Sandbox box(kAddresses);
    for (const auto &[first, taken] : {std::pair<std::string, bool> {"xyz", true}, {"x: a,", false}}) {
        SCOPED_TRACE(first);
        std::string file = "postmaster: root\n" + first + "\n";
        while (file.size() < 2 * kChunk + 1000)
            file += "# " + std::string(70, 'f') + "\n";
        file += "\t\"V\" <needle@example.org>: root\nmore: root\n";
        WriteFile(box.AliasFile(), file);

        RunResult run = RunProgram(box.Program(), {box.Program(), "needle"});

        EXPECT_EQ(run.ExitCode(), taken ? 73 : 0) << run.Describe().substr(0, 500);
        EXPECT_TRUE(box.Aliases() == (taken ? file : file + ExpectedBlock("needle", kAddresses.wrapper)));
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

// The list's own block is found wherever it lies in the file's chunks,
// and for a name longer than what the scan compares at once: the run
// appends nothing and rebuilds. A line after the block that names an
// address of the list is still taken.
TEST_P(OwnBlock, IsFoundWhereverItLies)
{
    const OwnBlockCase &c = GetParam();
    Sandbox box(kAddresses);
    const std::string file = CommentLinesTo(c.block_at) + ExpectedBlock(c.name, kAddresses.wrapper) + c.after;
    ASSERT_EQ(file.find("\n\n#-- "), c.block_at);
    WriteFile(box.AliasFile(), file);

    RunResult run = RunProgram(box.Program(), {box.Program(), c.name});

    EXPECT_EQ(box.Aliases(), file);
    if (c.taken.empty()) {
        EXPECT_EQ(run.ExitCode(), 0) << run.Describe().substr(0, 500);
        EXPECT_TRUE(box.RebuildRecord().has_value());
    } else {
        EXPECT_EQ(run.ExitCode(), 73) << run.Describe().substr(0, 500);
        // The line after the block's.
        const auto line = std::count(file.begin(), file.end() - static_cast<long>(c.after.size()), '\n') + 1;
        EXPECT_EQ(run.err, "alias-wrapper: \"" + c.name + "\": the address \"" + c.taken +
                               "\" already receives mail here (" + InTheFile(static_cast<int>(line)) + ")\n");
        EXPECT_FALSE(box.RebuildRecord().has_value());
    }
}

// The longest name the build takes (its wrapper is the default one).
const std::string kLongName = "long" + std::string(LongestName(kAddresses) - 4, 'n');

INSTANTIATE_TEST_SUITE_P(
    Places, OwnBlock,
    testing::Values(OwnBlockCase{"AtAChunksStart", kChunk, "test", "", ""},
                    OwnBlockCase{"PostingLineAtAChunksStart", kChunk - 36, "test", "", ""},
                    OwnBlockCase{"AcrossAChunkBoundary", kChunk - 100, "test", "", ""},
                    OwnBlockCase{"LongestName", 1000, kLongName, "", ""},
                    OwnBlockCase{"LongestNameAcrossAChunkBoundary", kChunk - 1000, kLongName, "", ""},
                    OwnBlockCase{"TakenKeyAfterTheBlock", 1000, "test", "Test-Request: root\n", "test-request"},
                    OwnBlockCase{"TakenKeyAfterABlockAcrossABoundary", kChunk - 100, "test", "test: root\n",
                                 "test"}),
    [](const testing::TestParamInfo<OwnBlockCase> &info) { return info.param.label; });

// The longest name is compared whole: one that differs in its last byte
// is free, the same one is taken.
TEST(LargeFile, TheLongestNameIsComparedWhole)
{
    Sandbox box(kAddresses);
    std::string name = kLongName.substr(0, kLongName.size() - 1) + "b";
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

// ROOT ONLY: an account made for the test (and removed again) takes the
// list's address list + suffix.
void ExpectTakenByAnAccount(const std::string &account, const std::string &list, const std::string &suffix)
{
    Sandbox box(kAddresses);
    WriteFile(box.AliasFile(), "postmaster: root\n");
    RunResult added = RunProgram("/usr/sbin/useradd", {"useradd", "-r", "-M", "-N", "-s", "/usr/sbin/nologin", account});
    ASSERT_EQ(added.ExitCode(), 0) << added.Describe();

    RunResult run = RunProgram(box.Program(), {box.Program(), list});
    RunResult removed = RunProgram("/usr/sbin/userdel", {"userdel", account});

    EXPECT_EQ(removed.ExitCode(), 0) << removed.Describe();
    EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
    EXPECT_EQ(run.err, "alias-wrapper: \"" + list + "\": the address \"" + list + suffix +
                           "\" already receives mail here (a local account)\n");
    EXPECT_EQ(box.Aliases(), "postmaster: root\n");
}

// ROOT ONLY. An account may be named like a list's other addresses too.
TEST(Accounts, AnAccountNamedLikeTheRequestAddress)
{
    REQUIRE_ROOT();
    // Named for this process: two copies of the suite may run at once.
    ExpectTakenByAnAccount(
        "awtest" + std::to_string(getpid()) + "-request", "AwTest" + std::to_string(getpid()), "-request");
}

// Each letter folds in each place of a key, the first (where the fast
// search looks) and every other: the alphabet turned 26 ways, in capitals
// in the file and small in the name, and the other way round.
TEST(Folding, EveryLetterInEveryPlaceOfAKey)
{
    const std::string small = "abcdefghijklmnopqrstuvwxyz";
    std::string capitals = small;
    for (char &c : capitals)
        c = static_cast<char>(c - 'a' + 'A');
    for (std::size_t turn = 0; turn < small.size(); ++turn) {
        const std::string lower = small.substr(turn) + small.substr(0, turn);
        const std::string upper = capitals.substr(turn) + capitals.substr(0, turn);
        for (const auto &[key, name] : {std::pair {upper, lower}, std::pair {lower, upper}}) {
            SCOPED_TRACE(key + " for " + name);
            Sandbox box(kAddresses);
            WriteFile(box.AliasFile(), "postmaster: root\n" + key + ": root\n");

            RunResult run = RunProgram(box.Program(), {box.Program(), name});

            EXPECT_EQ(run.ExitCode(), 73) << run.Describe();
            EXPECT_EQ(run.err, "alias-wrapper: \"" + name + "\": the address \"" + name +
                                   "\" already receives mail here (" + InTheFile(2) + ")\n");
        }
    }
}

// ROOT ONLY. Each letter of an account's name folds: an account of the
// whole alphabet, and a name of capitals.
TEST(Accounts, EveryLetterOfAnAccountsNameFolds)
{
    REQUIRE_ROOT();
    // Named for this process, and no longer than useradd takes.
    const std::string digits = std::to_string(getpid() % 100000);
    ExpectTakenByAnAccount("abcdefghijklmnopqrstuvwxyz" + digits, "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + digits, "");
}

// Lines that name nothing, as the file's very first line too.
TEST(LinesThatNameNothing, EvenAsTheFirstLine)
{
    Sandbox box(kAddresses);
    for (const std::string &first : {"#first: root\n", "\n#first\n", "first-x root\n", "\"first x\": root\n"}) {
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
