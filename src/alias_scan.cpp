// SPDX-License-Identifier: MIT
#include "alias_scan.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "alias_block.h"

namespace {

constexpr std::size_t kChunk = std::size_t {64} * 1024;

unsigned char Fold(unsigned char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// The white space that the agents pass over between the parts of a key:
// space, tab, CR, FF and VT. A line that begins with a space or a tab
// continues the one before it, and names nothing.
bool IsKeySpace(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\f' || byte == '\v';
}

// A byte other than a letter that a key may begin with: one the agents
// read as quoting, a comment, brackets, the domain part, or white space
// that is not a continuation's.
bool MayOpenAKey(unsigned char byte)
{
    return byte == '"' || byte == '\\' || byte == '@' || byte == '<' || byte == '>' || byte == '(' || byte == ')' ||
        byte == '\r' || byte == '\f' || byte == '\v';
}

// True when the line feed at buffer[i] begins a line that may name one
// of the list's addresses.
bool OpensACandidate(const char *buffer, std::size_t i, unsigned char lower, unsigned char upper)
{
    auto byte = static_cast<unsigned char>(buffer[i + 1]);
    return buffer[i] == '\n' && (byte == lower || byte == upper || MayOpenAKey(byte));
}

// True when a line feed in the sizeof(Vector) bytes at at may begin a
// candidate line: a cheap superset of the exact test, which a hit then
// makes byte by byte. Folded is the name's first byte with 0x20 set,
// which folds the case of a letter and leaves a digit as it is.
template<typename Vector>
__attribute__((always_inline)) inline bool MayHoldACandidate(const char *at, unsigned char folded)
{
    Vector here;
    Vector next;
    memcpy(&here, at, sizeof here);
    memcpy(&next, at + 1, sizeof next);
    // 0x24 to 0x60 holds the brackets, '@', the backslash (and the digits
    // and capitals); 0x0b to 0x0d are VT, FF and CR.
    Vector opening = ((next | 0x20) == folded) | (static_cast<Vector>(next - 0x24) < 0x3d) |
        (static_cast<Vector>(next - '\v') < 3) | (next == '"');
    Vector hit = (here == '\n') & opening;
    std::uint64_t words[sizeof hit / sizeof(std::uint64_t)];
    memcpy(words, &hit, sizeof words);
    return std::ranges::any_of(words, [](std::uint64_t word) { return word != 0; });
}

// Where the next line that may name one of the list's addresses starts in
// buffer[from..length): after a line feed, with the name's first byte
// (lower or upper case), or with a byte that a key may begin with and
// that stands for no letter of it (a quote, a bracket, a backslash, an
// '@', CR, FF or VT). Only such a line can name an address, so the rest
// are passed over a vector at a time, at about the speed of a read.
// length if there is none.
template<typename Vector>
__attribute__((always_inline)) inline std::size_t NextCandidateLineIn(
    const char *buffer, std::size_t from, std::size_t length, unsigned char lower, unsigned char upper)
{
    const auto folded = static_cast<unsigned char>(lower | 0x20);
    std::size_t i = from;
    for (; i + sizeof(Vector) < length; i += sizeof(Vector)) {
        if (!MayHoldACandidate<Vector>(buffer + i, folded)) {
            continue;
        }
        for (std::size_t j = i; j < i + sizeof(Vector); ++j) {
            if (OpensACandidate(buffer, j, lower, upper)) {
                return j + 1;
            }
        }
    }
    for (; i + 1 < length; ++i) {
        if (OpensACandidate(buffer, i, lower, upper)) {
            return i + 1;
        }
    }
    return length;
}

// Sixteen bytes at a time, which every x86-64 processor has (SSE2).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
// Thirty-two at a time, in an AVX2 register.
using Bytes32 = unsigned char __attribute__((vector_size(32)));

std::size_t NextCandidateLine(
    const char *buffer, std::size_t from, std::size_t length, unsigned char lower, unsigned char upper)
{
    return NextCandidateLineIn<Bytes16>(buffer, from, length, lower, upper);
}

#if defined(__x86_64__) && !defined(ALIAS_WRAPPER_SCAN_PLAIN)
__attribute__((target("avx2"))) std::size_t NextCandidateLineWide(
    const char *buffer, std::size_t from, std::size_t length, unsigned char lower, unsigned char upper)
{
    return NextCandidateLineIn<Bytes32>(buffer, from, length, lower, upper);
}

// AVX2 in the processor and its registers saved by the kernel: CPUID
// leaf 7 EBX bit 5, leaf 1 ECX bits 27 (OSXSAVE) and 28 (AVX), and XCR0
// bits 1 and 2. Asked of the processor when a scan starts, not by a
// constructor before main.
bool HasAvx2()
{
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    if (a < 7) {
        return false;
    }
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
    if ((c & (1U << 27)) == 0 || (c & (1U << 28)) == 0) {
        return false;
    }
    unsigned xcr0 = 0;
    unsigned high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    if ((xcr0 & 6U) != 6U) {
        return false;
    }
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    return (b & (1U << 5)) != 0;
}
#endif

using CandidateSearch = std::size_t (*)(const char *, std::size_t, std::size_t, unsigned char, unsigned char);

CandidateSearch ChooseCandidateSearch()
{
#if defined(__x86_64__) && !defined(ALIAS_WRAPPER_SCAN_PLAIN)
    if (HasAvx2()) {
        return NextCandidateLineWide;
    }
#endif
    return NextCandidateLine;
}

// Reads up to length bytes at offset; fewer only at the end of the file.
ssize_t ReadAt(int fd, char *buffer, std::size_t length, off_t offset)
{
    ssize_t got;
    do {
        got = pread(fd, buffer, length, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The three addresses of a list, matched a byte at a time.
class ListKeys {
public:
    explicit ListKeys(const char *name)
        : name_(name)
        , name_length_(strlen(name))
    {
        for (int k = 0; k < kListAddresses; ++k) {
            length_[k] = name_length_ + strlen(kListAddressSuffixes[k]);
        }
    }

    std::size_t NameLength() const { return name_length_; }
    std::size_t Length(int k) const { return length_[k]; }

    // Byte at of address k, folded; the caller keeps at below Length(k).
    unsigned char At(int k, std::size_t at) const
    {
        const char *byte = at < name_length_ ? name_ + at : kListAddressSuffixes[k] + (at - name_length_);
        return Fold(static_cast<unsigned char>(*byte));
    }

private:
    const char *name_;
    std::size_t name_length_;
    std::size_t length_[kListAddresses] = {};
};

// Reads the key of one line as the agents read it, byte by byte, and
// tells which of the list's addresses it names. RFC 822 quoting (a
// double-quoted string, a backslash before a byte), comments in
// parentheses, angle brackets and white space are taken away; an '@'
// begins the domain part, which is not compared (the agent counts its own
// host names as local: refusing is the safe side). The first ':' outside
// quotes and comments ends the key.
//
// A key that cannot be read with certainty (a quote or a comment left
// open, a stray ')', a backslash at the end, a ':' only inside quotes or
// a comment) names every address it could: each that the bytes read
// agree with as far as both go.
class KeyReader {
public:
    explicit KeyReader(const ListKeys &keys)
        : keys_(keys)
    {
    }

    void Start()
    {
        at_ = 0;
        alive_ = (1U << kListAddresses) - 1;
        covered_ = 0;
        quoted_ = escaped_ = in_domain_ = stray_ = colon_inside_ = false;
        comment_depth_ = 0;
    }

    // What one more byte of the line, not its line feed, leaves.
    enum class Step { kGoOn, kNamesNothing, kEnded };

    Step Take(unsigned char byte)
    {
        if (escaped_) {
            escaped_ = false;
            colon_inside_ = colon_inside_ || byte == ':';
            if (comment_depth_ == 0) {
                Feed(byte);
            }
        } else if (byte == '\\') {
            escaped_ = true;
        } else if (quoted_) {
            if (byte == '"') {
                quoted_ = false;
            } else {
                colon_inside_ = colon_inside_ || byte == ':';
                Feed(byte);
            }
        } else if (comment_depth_ > 0) {
            comment_depth_ += byte == '(' ? 1 : byte == ')' ? -1 : 0;
            colon_inside_ = colon_inside_ || byte == ':';
        } else if (byte == ':') {
            return Step::kEnded;
        } else if (byte == '"') {
            quoted_ = true;
        } else if (byte == '(') {
            comment_depth_ = 1;
        } else if (byte == ')') {
            stray_ = true;
        } else if (byte == '@') {
            in_domain_ = true;
        } else if (byte != '<' && byte != '>' && !IsKeySpace(byte)) {
            Feed(byte);
        }
        return alive_ == 0 && covered_ == 0 ? Step::kNamesNothing : Step::kGoOn;
    }

    // The addresses named, one bit each: ended is true when a ':' ended
    // the key, false when the line did.
    unsigned Named(bool ended) const
    {
        const bool uncertain = stray_ || (!ended && (quoted_ || comment_depth_ > 0 || escaped_ || colon_inside_));
        if (uncertain) {
            return alive_ | covered_;
        }
        if (!ended) {
            return 0; // no colon at all: no key
        }
        unsigned named = 0;
        for (int k = 0; k < kListAddresses; ++k) {
            if ((alive_ & (1U << k)) != 0 && keys_.Length(k) == at_) {
                named |= 1U << k;
            }
        }
        return named;
    }

private:
    // One byte of the key's local part, after quoting and comments.
    void Feed(unsigned char byte)
    {
        if (in_domain_) {
            return;
        }
        for (int k = 0; k < kListAddresses; ++k) {
            const unsigned bit = 1U << k;
            if ((alive_ & bit) == 0) {
                continue;
            }
            if (at_ >= keys_.Length(k) || keys_.At(k, at_) != Fold(byte)) {
                alive_ &= ~bit;
            } else if (at_ + 1 == keys_.Length(k)) {
                covered_ |= bit;
            }
        }
        ++at_;
    }

    const ListKeys &keys_;
    std::size_t at_ = 0;
    unsigned alive_ = 0; // the addresses the bytes so far begin
    unsigned covered_ = 0; // the addresses the bytes so far begin with
    bool quoted_ = false;
    bool escaped_ = false;
    bool in_domain_ = false;
    bool stray_ = false;
    bool colon_inside_ = false;
    int comment_depth_ = 0;
};

// The lowest address of a set of them, one bit each; -1 for none.
int FirstOf(unsigned addresses)
{
    for (int k = 0; k < kListAddresses; ++k) {
        if ((addresses & (1U << k)) != 0) {
            return k;
        }
    }
    return -1;
}

// For a line that ended before a ':' ended its key: true, with the
// verdict filled in, when the line names an address all the same.
bool NamesWithoutColon(const KeyReader &key, off_t line_start, off_t ours_end, AliasFileVerdict *verdict)
{
    const int found = FirstOf(key.Named(false));
    if (found < 0 || line_start < ours_end) {
        return false;
    }
    verdict->kind = AliasFileVerdict::kTaken;
    verdict->address = found;
    return true;
}

// True when the bytes of fd at offset are this build's block for name.
bool IsOurBlockAt(int fd, off_t offset, off_t size, const char *name)
{
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    if (offset < 0 || static_cast<std::size_t>(size - offset) < AliasBlockLength(strlen(name))) {
        return false;
    }
    char buffer[8192];
    for (const struct iovec &piece : pieces) {
        const char *expected = static_cast<const char *>(piece.iov_base);
        for (std::size_t done = 0; done < piece.iov_len;) {
            std::size_t want = piece.iov_len - done < sizeof buffer ? piece.iov_len - done : sizeof buffer;
            ssize_t got = ReadAt(fd, buffer, want, offset);
            if (got <= 0 || memcmp(buffer, expected + done, static_cast<std::size_t>(got)) != 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
            offset += got;
        }
    }
    return true;
}

} // namespace

int ScanAliasFile(int fd, off_t size, const char *name, AliasFileVerdict *verdict)
{
    const ListKeys keys(name);
    // Where the posting alias stands in a block: after the two line feeds
    // and the heading line.
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    const off_t posting_line = static_cast<off_t>(pieces[0].iov_len + pieces[1].iov_len + pieces[2].iov_len);
    const off_t block_length = static_cast<off_t>(AliasBlockLength(keys.NameLength()));

    // A key begins with the name's first byte, in either case.
    const unsigned char first_lower = keys.At(0, 0);
    const unsigned char first_upper =
        first_lower >= 'a' && first_lower <= 'z' ? static_cast<unsigned char>(first_lower - 'a' + 'A') : first_lower;

    const CandidateSearch next_candidate_line = ChooseCandidateSearch();
    enum class State { kLineStart, kKey, kRestOfLine };
    State state = State::kLineStart;
    off_t line_start = 0;
    KeyReader key(keys);
    off_t ours_end = 0; // a line starting before this is in a block of ours
    bool found_ours = false;

    char buffer[kChunk];
    for (off_t offset = 0; offset < size;) {
        const off_t left = size - offset;
        ssize_t got =
            ReadAt(fd, buffer, left < static_cast<off_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk, offset);
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break; // cut short under us: what is gone names nothing
        }
        const auto length = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < length;) {
            const auto byte = static_cast<unsigned char>(buffer[i]);
            int found = -1;
            switch (state) {
            case State::kRestOfLine:
                i = next_candidate_line(buffer, i, length, first_lower, first_upper);
                if (i < length) {
                    state = State::kLineStart;
                    line_start = offset + static_cast<off_t>(i);
                } else if (buffer[length - 1] == '\n') {
                    state = State::kLineStart; // the next chunk begins a line
                    line_start = offset + static_cast<off_t>(length);
                }
                continue;
            case State::kLineStart:
                if (byte == '\n') {
                    ++i;
                    line_start = offset + static_cast<off_t>(i);
                    continue;
                }
                // A comment, or a continuation of the line before.
                if (byte == '#' || byte == ' ' || byte == '\t') {
                    state = State::kRestOfLine;
                    continue;
                }
                state = State::kKey;
                key.Start();
                continue;
            case State::kKey:
                if (byte == '\n') {
                    // The line ended inside its key: it names an address
                    // only when its key cannot be read with certainty,
                    // which no line of a block of ours is.
                    if (NamesWithoutColon(key, line_start, ours_end, verdict)) {
                        return 0;
                    }
                    state = State::kLineStart;
                    ++i;
                    line_start = offset + static_cast<off_t>(i);
                    continue;
                }
                switch (key.Take(byte)) {
                case KeyReader::Step::kGoOn:
                    break;
                case KeyReader::Step::kNamesNothing:
                    state = State::kRestOfLine;
                    break;
                case KeyReader::Step::kEnded:
                    found = FirstOf(key.Named(true));
                    state = State::kRestOfLine;
                    break;
                }
                ++i;
                break;
            }
            if (found < 0) {
                continue;
            }
            if (line_start < ours_end) {
                continue; // a line of a block of ours found before
            }
            if (found == 0 && IsOurBlockAt(fd, line_start - posting_line, size, name)) {
                found_ours = true;
                ours_end = line_start - posting_line + block_length;
                continue;
            }
            verdict->kind = AliasFileVerdict::kTaken;
            verdict->address = found;
            return 0;
        }
        offset += got;
    }
    // A last line without a line feed.
    if (state == State::kKey && NamesWithoutColon(key, line_start, ours_end, verdict)) {
        return 0;
    }
    verdict->kind = found_ours ? AliasFileVerdict::kOurs : AliasFileVerdict::kFree;
    return 0;
}
