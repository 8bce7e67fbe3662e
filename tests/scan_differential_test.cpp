// SPDX-License-Identifier: MIT
// The scan against the reference scan (support/scan_reference.h) on alias
// files drawn to catch a fast path that is off by a byte: lines made of
// the list's addresses cut short, run on, changed in one byte, in either
// case, with blanks, quotes, comments, brackets, a backslash or a domain
// part worked in, in the forms that sendmail routes ("x <L>", "h!L",
// "<@h:L>"); comment and continuation lines, a continuation that routes
// after a line the candidate search passes over; the list's own block;
// and a line that starts at each chunk boundary of the scan, or a few
// bytes either side. Most lines name nothing, so that the scan runs deep
// into the file; a file holds a line that names an address at a rate that
// changes from file to file. The same files are drawn on every run.
//
// Built three times: with the candidate search the processor chooses, held
// to AVX2 (ALIAS_WRAPPER_SCAN_AVX2) and held to the plain one
// (ALIAS_WRAPPER_SCAN_PLAIN).

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "alias_block.h"
#include "alias_scan.h"
#include "scan_reference.h"

// output.cpp names the program in its messages.
extern const char kProgramName[] = "alias-wrapper";

namespace {

// The scan reads the file in chunks of this size.
constexpr std::size_t kChunk = 128 * 1024;
constexpr int kFiles = 4000;

// SplitMix64: small, fast and the same everywhere.
class Draw {
public:
    explicit Draw(std::uint64_t seed)
        : state_(seed)
    {
    }

    std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }
    bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
    char From(const std::string &bytes) { return bytes[Below(bytes.size())]; }

private:
    std::uint64_t Next()
    {
        std::uint64_t z = state_ += 0x9e3779b97f4a7c15U;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9U;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebU;
        return z ^ (z >> 31);
    }

    std::uint64_t state_;
};

std::string Flipped(char c)
{
    if (c >= 'a' && c <= 'z')
        return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if (c >= 'A' && c <= 'Z')
        return std::string(1, static_cast<char>(c - 'A' + 'a'));
    return std::string(1, c);
}

// A legal name, often one byte or two, in either case.
std::string NameFor(Draw &draw)
{
    static const std::string kFirst = "abclLxX09sSk";
    static const std::string kLater = "abilLsStTkf0-_.";
    const std::size_t length = draw.Chance(0.3) ? 1 + draw.Below(2) : 3 + draw.Below(10);
    std::string name(1, draw.From(kFirst));
    while (name.size() < length)
        name += draw.From(kLater);
    return name;
}

// What may be worked into a key: the bytes that the agents read as
// quoting, comments, brackets, white space or a domain part.
std::string Piece(Draw &draw)
{
    static const char *const kPieces[] = {" ", "\t", "\r", "\f", "\v", "\"", "\\", "(", ")", "(c)", "<", ">",
        "@h", ":", "\"\"", "\\:", "(:)", "\":\"", "\xff", "#", "%h", ";", ",", "\xc5\xbf", "\xe2\x84\xaa",
        "\xc3\x9f", "\xef\xac\x86", "\xc5", "\xe2\x84", "\xef\xac", "!", "h!", "<@h:", "> x", "\"<"};
    return kPieces[draw.Below(std::size(kPieces))];
}

// A key near one of the list's addresses: cut short or run on, a byte
// changed, cases flipped, pieces worked in, quoted or bracketed.
std::string NearKey(Draw &draw, const std::string &name)
{
    static const std::string kNear = "abilLsStTx0-_.";
    std::string address = name + kListAddressSuffixes[draw.Below(kListAddresses)];
    std::size_t cut = draw.Below(address.size() + 3);
    std::string key = address.substr(0, cut);
    while (key.size() < cut)
        key += draw.From(kNear);
    if (!key.empty() && draw.Chance(0.5))
        key[draw.Below(key.size())] = draw.From(kNear);
    // Now and then letters spelled by characters that fold into them.
    static const struct {
        const char *letters;
        const char *folding;
    } kFolds[] = {{"ss", "\xc3\x9f"}, {"s", "\xc5\xbf"}, {"k", "\xe2\x84\xaa"}, {"st", "\xef\xac\x86"},
        {"ff", "\xef\xac\x80"}};
    std::string spelled;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (draw.Chance(0.08))
            spelled += Piece(draw);
        const auto &fold = kFolds[draw.Below(std::size(kFolds))];
        const std::size_t length = std::strlen(fold.letters);
        std::string here = key.substr(i, length);
        for (char &c : here)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (here == fold.letters && draw.Chance(0.3)) {
            spelled += fold.folding;
            i += length - 1;
            continue;
        }
        spelled += draw.Chance(0.2) ? Flipped(key[i]) : std::string(1, key[i]);
    }
    if (draw.Chance(0.1))
        spelled += Piece(draw);
    // Quoted, bracketed, or in the forms that sendmail routes.
    static const char *const kWrappings[][2] = {{"\"", "\""}, {"<", ">"}, {"x <", ">"}, {"h!", ""}, {"<@h:", ">"},
        {"\"o\"<", ">"}, {"\"<", ">\""}, {"<", "> x"}, {"(<) <", ""}};
    if (draw.Chance(0.15)) {
        const auto &wrapping = kWrappings[draw.Below(std::size(kWrappings))];
        spelled = wrapping[0] + spelled + wrapping[1];
    }
    return spelled;
}

std::string LineFor(Draw &draw, const std::string &name)
{
    static const char *const kTails[] = {": root", ":", " : x", "\t:\t|\"/bin/w post x\"", "", " root"};
    switch (draw.Below(20)) {
    case 0:
        return "postmaster: root";
    case 1:
        return "#" + NearKey(draw, name) + ": x";
    case 2:
        return (draw.Chance(0.5) ? " " : "\t") + NearKey(draw, name) + ": x";
    case 3:
        return "";
    case 4: {
        // A key that no ':' ends on its line, and a continuation line,
        // past a comment line or an empty one, with CRLF now and then.
        static const char *const kBetween[] = {"\n", "\n#c: x\n", "\n\n", "\r\n"};
        static const char *const kContinuations[] = {"\t: root", " : root", "\r: root", "\t(c) : x", " x: root", "\t\"\": x"};
        return NearKey(draw, name) + kBetween[draw.Below(std::size(kBetween))] +
            kContinuations[draw.Below(std::size(kContinuations))];
    }
    case 6: {
        // A line that the search passes over, then an entry's continuation
        // that sendmail may route.
        static const char *const kFirsts[] = {"zz", "zz: x", "zz (c", "\"zz", "<zz", "zz\r"};
        static const char *const kBetween[] = {"\n", "\n#c: x\n", "\n\n", "\n\tx,\n"};
        static const char *const kRoutes[] = {"\t<", " h!", "\t(<) <", " x\"<"};
        return std::string(kFirsts[draw.Below(std::size(kFirsts))]) + kBetween[draw.Below(std::size(kBetween))] +
            kRoutes[draw.Below(std::size(kRoutes))] + NearKey(draw, name) + kTails[draw.Below(std::size(kTails))];
    }
    case 5: {
        // A key left open, then a line that begins with CR, FF or VT:
        // postfix goes on with the entry, sendmail begins one of its own.
        static const char *const kOpeners[] = {"\r", "\f", "\v"};
        return NearKey(draw, name) + "\n" + kOpeners[draw.Below(std::size(kOpeners))] + NearKey(draw, name) +
            kTails[draw.Below(std::size(kTails))];
    }
    default:
        return NearKey(draw, name) + kTails[draw.Below(std::size(kTails))];
    }
}

// Whether the line, alone, names an address (joined with the lines
// around it, it may yet: the reference decides that for the file).
bool NamesAnAddress(const std::string &line, const std::string &name)
{
    return scan_reference::Reference(line + "\n", name).kind == AliasFileVerdict::kTaken;
}

// A file of several chunks. Lines are drawn near the file's start and
// within kWindow bytes of each chunk boundary, and comment lines fill the
// rest, where a chunk's middle holds nothing new. Near a boundary a
// comment line pads the file so that the next line starts a few bytes
// before, on or after it: a line that names an address as often as not,
// or the posting line of the list's own block.
constexpr std::size_t kWindow = 2048;

std::string FileFor(Draw &draw, const std::string &name)
{
    static const double kNamingRates[] = {0, 0.0005, 0.005, 0.05};
    const double naming_rate = kNamingRates[draw.Below(std::size(kNamingRates))];
    const std::size_t size = kChunk * (1 + draw.Below(3)) + draw.Below(kChunk);
    const bool with_block = draw.Chance(0.3);
    const std::string block = scan_reference::Block(name);
    const std::size_t posting = block.find('\n', 2) + 1; // after the heading line
    std::string file;
    std::size_t boundary = kChunk;
    while (file.size() < size) {
        if (file.size() + 80 + block.size() > boundary) {
            const std::size_t start = boundary - 3 + draw.Below(7);
            // Now and then the list's own block, its posting line there.
            const bool own_block = with_block && draw.Chance(0.3);
            const std::size_t lead = own_block ? posting : 0;
            if (start >= file.size() + lead + 2)
                file += "#" + std::string(start - file.size() - lead - 2, '-') + "\n";
            boundary += kChunk;
            if (own_block) {
                file += block;
                continue;
            }
            std::string line;
            do
                line = NearKey(draw, name) + ": x";
            while (NamesAnAddress(line, name) != draw.Chance(0.5));
            file += line + "\n";
            continue;
        }
        if (file.size() > kWindow && file.size() + kWindow < boundary) {
            const std::size_t fill = std::min<std::size_t>(4000, boundary - kWindow - file.size());
            file += "#" + std::string(fill, '-') + "\n";
            continue;
        }
        if (with_block && draw.Chance(0.01)) {
            file += block;
            continue;
        }
        if (draw.Chance(0.0005)) {
            file += std::string(kChunk + draw.Below(100), 'a') + "\n"; // a line longer than a chunk
            continue;
        }
        std::string line = LineFor(draw, name);
        if (NamesAnAddress(line, name) && !draw.Chance(naming_rate))
            continue;
        file += line + "\n";
    }
    if (draw.Chance(0.3))
        file += NearKey(draw, name); // a last line without a line feed
    return file;
}

AliasFileVerdict Scan(const std::string &file, const std::string &name)
{
    int fd = memfd_create("aliases", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        ADD_FAILURE() << "memfd: " << std::strerror(errno);
    AliasFileVerdict verdict;
    const int error = ScanAliasFile(fd, static_cast<off_t>(file.size()), name.c_str(), &verdict);
    EXPECT_EQ(error, 0) << std::strerror(error);
    close(fd);
    return verdict;
}

std::string Shown(AliasFileVerdict verdict, const std::string &name)
{
    switch (verdict.kind) {
    case AliasFileVerdict::kFree:
        return "free";
    case AliasFileVerdict::kOurs:
        return "ours";
    case AliasFileVerdict::kTaken:
        return "taken (" + name + kListAddressSuffixes[verdict.address] + ")";
    }
    return "?";
}

std::string Escaped(const std::string &text);

// The scan's line, the four before it and two after, for the message.
std::string LinesAround(const std::string &file, off_t number)
{
    std::string shown;
    std::size_t start = 0;
    for (off_t line = 1; line <= number + 2 && start < file.size(); ++line) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos)
            end = file.size();
        if (line + 4 >= number)
            shown += "\n  line " + std::to_string(line) + ": " + Escaped(file.substr(start, std::min<std::size_t>(80, end - start)));
        start = end + 1;
    }
    return shown;
}

std::string Escaped(const std::string &text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    return shown;
}

// Where the first lines that name an address stand, for the message.
std::string NamingLines(const std::string &file, const std::string &name)
{
    std::string lines;
    int shown = 0;
    for (std::size_t start = 0; start < file.size() && shown < 3;) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos)
            end = file.size();
        const std::string line = file.substr(start, end - start);
        if (NamesAnAddress(line, name)) {
            lines += "\n  at " + std::to_string(start) + " (chunk offset " + std::to_string(start % kChunk) +
                "): " + Escaped(line.substr(0, 80));
            ++shown;
        }
        start = end + 1;
    }
    return lines.empty() ? "\n  (no line names an address)" : lines;
}

// The scan held to the reference on many files: how many the reference
// calls taken and free, and the first disagreements, for one message.
struct Agreement {
    int taken = 0;
    int free = 0;
    int disagreeing = 0;
    std::string shown;

    void Check(const std::string &file, const std::string &name, const std::string &what)
    {
        const AliasFileVerdict expected = scan_reference::Reference(file, name);
        const AliasFileVerdict got = Scan(file, name);
        taken += expected.kind == AliasFileVerdict::kTaken;
        free += expected.kind == AliasFileVerdict::kFree;
        if ((got.kind != expected.kind || (got.kind == AliasFileVerdict::kTaken && got.address != expected.address)) &&
            disagreeing++ < 10) {
            shown += "\n  " + what + ": the scan says " + Shown(got, name) + ", the reference " + Shown(expected, name);
        }
    }
};

TEST(ScanDifferential, AgreesWithTheReferenceOnDrawnFiles)
{
    int taken = 0;
    for (int seed = 0; seed < kFiles; ++seed) {
        Draw draw(static_cast<std::uint64_t>(seed));
        const std::string name = NameFor(draw);
        ASSERT_TRUE(LegalListName(name.c_str())) << name;
        const std::string file = FileFor(draw, name);

        const AliasFileVerdict expected = scan_reference::Reference(file, name);
        const AliasFileVerdict got = Scan(file, name);

        taken += expected.kind == AliasFileVerdict::kTaken;
        ASSERT_TRUE(got.kind == expected.kind && (got.kind != AliasFileVerdict::kTaken || got.address == expected.address))
            << "file " << seed << " (" << file.size() << " bytes), list " << name << ": the scan says " << Shown(got, name)
            << ", the reference " << Shown(expected, name) << "; the first lines that name an address:"
            << NamingLines(file, name)
            << (got.kind == AliasFileVerdict::kTaken ? "; around the scan's line:" + LinesAround(file, got.line) : "")
            << (expected.kind == AliasFileVerdict::kTaken ? "; around the reference's line:" + LinesAround(file, expected.line)
                                                          : "");
    }
    // The draw must give both verdicts, or it tests less than it says.
    EXPECT_GT(taken, kFiles / 10);
    EXPECT_LT(taken, kFiles * 9 / 10);
}

// A line starting at each offset of a vector step of every candidate
// search (64 bytes, and a few past two of them), holding each byte value
// in turn in each place that the searches weigh: as the line's first
// byte, after the name's first byte, after the whole name. The scan
// agrees with the reference on each: a search whose byte classes miss one
// byte, or whose step leaves an offset to nobody, fails here.
TEST(ScanDifferential, EveryByteInEveryPlaceOfAStep)
{
    const std::string name = "ab";
    Agreement agreement;
    for (std::size_t at = 0; at < 2 * 64 + 3; ++at) {
        const std::string before = at == 0 ? "" : at == 1 ? "\n" : "#" + std::string(at - 2, 'c') + "\n";
        for (int value = 0; value < 256; ++value) {
            const std::string byte(1, static_cast<char>(value));
            const std::string lines[] = {byte + name, name.substr(0, 1) + byte + name.substr(1), name + byte};
            for (const std::string &line : lines)
                agreement.Check(before + line + ": x\nzz: y\n", name, "at " + std::to_string(at) + ", line " + Escaped(line));
        }
    }
    EXPECT_EQ(agreement.disagreeing, 0) << agreement.disagreeing << " cases disagree:" << agreement.shown;
    EXPECT_GT(agreement.taken, 1000);
    EXPECT_GT(agreement.free, 1000);
}

// Entries placed so that a page's or a piece's edge falls at each byte
// around their lines: the key, a continuation past comment and empty
// lines, a continuation that routes, a key that a backslash joins, a
// key that names nothing, a value that routes; and entries of forty
// lines and more (continuations, comments among them, a ':' on one of
// them, an angle bracket open over them) whose first line lies before
// the edge. Comment lines fill the file before and after, so that a piece
// of the scan ends where the entry begins. The scan agrees with the
// reference on each.
TEST(ScanDifferential, EntriesAtEachOffsetAroundAnEdge)
{
    const std::string name = "victim";
    std::string continued;
    for (int n = 0; n < 40; ++n)
        continued += n % 4 == 3 ? "# c\n" : "\tq\n";
    const std::string entries[] = {"victim\n\t: root\n", "victim\n# c\n\n\t: root\n", "xyz\n\t<victim>: root\n",
        "vic\\\ntim: root\n", "victimx: root\n", "x: y\n\t<victim>\n", "x <vic\n\ttim-admin>: root\n",
        // Entries whose lines run across the edge from a start before it.
        "xyz\n" + continued + "\t<victim>: root\n", "xyz\n" + continued + "\t: root\n" + continued + "\t<victim>\n",
        "xyz <\n" + continued + "\tvictim>\n", "victim\n" + continued + "\t: root\n"};
    Agreement agreement;
    for (const std::size_t edge : {std::size_t {4096}, kChunk - 4096, kChunk}) {
        for (const std::string &entry : entries) {
            // A long entry from further back, so that the edge falls among its lines.
            const std::size_t back = entry.size() > 100 ? 192 : 64;
            for (std::size_t at = edge - back; at <= edge + 64; ++at) {
                std::string file = "#" + std::string(at - 2, 'c') + "\n" + entry;
                while (file.size() < kChunk + 16384)
                    file += "# " + std::string(70, 'f') + "\n";
                agreement.Check(file, name, "at " + std::to_string(at) + ", " + Escaped(entry));
            }
        }
    }
    EXPECT_EQ(agreement.disagreeing, 0) << agreement.disagreeing << " cases disagree:" << agreement.shown;
    EXPECT_GT(agreement.taken, 100);
    EXPECT_GT(agreement.free, 100);
}

// Entries longer than a piece (their continuations run on past the next
// piece's end), begun around a piece's edge just after an empty line, so
// that the piece before is cut at that empty line and the next goes on
// from it: each is read from its first line, as the reference reads it.
TEST(ScanDifferential, EntriesLongerThanAPieceAfterACutAtAnEmptyLine)
{
    const std::string name = "victim";
    std::string continued;
    while (continued.size() < kChunk + 8192)
        continued += "\tq\n";
    Agreement agreement;
    for (const std::string &entry : {"xyz: a\n" + continued + "\t<victim>\n", "xyz\n" + continued + "\t<victim>: root\n",
             "victim\n" + continued + "\t: root\n", "x <\n" + continued + "\tvictim-request>\n"}) {
        for (std::size_t at = kChunk - 4; at <= kChunk + 1; ++at) {
            agreement.Check("#" + std::string(at - 3, 'c') + "\n\n" + entry + "# " + std::string(70, 'f') + "\n", name,
                "at " + std::to_string(at) + ", " + Escaped(entry.substr(0, 12)) + "...");
        }
    }
    EXPECT_EQ(agreement.disagreeing, 0) << agreement.disagreeing << " cases disagree:" << agreement.shown;
    EXPECT_GT(agreement.taken, 0);
    EXPECT_GT(agreement.free, 0);
}

} // namespace
