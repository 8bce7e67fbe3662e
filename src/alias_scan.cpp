// SPDX-License-Identifier: MIT
#include "alias_scan.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "alias_block.h"

#if defined(__x86_64__) && !defined(ALIAS_WRAPPER_SCAN_PLAIN)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kChunk = std::size_t {64} * 1024;

constexpr unsigned char Fold(unsigned char byte)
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

// The bytes other than a letter that a key may begin with: those the
// agents read as quoting, a comment, brackets, the domain part, or white
// space that is not a continuation's.
constexpr unsigned char kKeyOpeners[] = {'"', '\\', '@', '<', '>', '(', ')', '\r', '\f', '\v'};
// The bytes that the KeyReader below weighs at the start of a key: the
// openers, and those that end the key or the line or are white space.
constexpr unsigned char kKeyStops[] = {':', ' ', '\t', '\n'};

bool MayOpenAKey(unsigned char byte)
{
    return std::ranges::find(kKeyOpeners, byte) != std::end(kKeyOpeners);
}

// What a byte is worth at the start of a key that the KeyReader would read
// without a change of state: the byte folded, or kSpecial for a byte it
// weighs. No name holds 0xff, so it may stand for kSpecial too: such a
// line is only read the slow way.
constexpr unsigned char kSpecial = 0xff;

constexpr std::array<unsigned char, 256> KeyBytes()
{
    std::array<unsigned char, 256> bytes {};
    for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
        bytes[byte] = Fold(static_cast<unsigned char>(byte));
    }
    for (const unsigned char opener : kKeyOpeners) {
        bytes[opener] = kSpecial;
    }
    for (const unsigned char stop : kKeyStops) {
        bytes[stop] = kSpecial;
    }
    return bytes;
}

constexpr std::array<unsigned char, 256> kKeyBytes = KeyBytes();

// A set of bytes below 0x80 as a vector can test it: one bit for each
// high half-byte, set in the entry of each low half-byte that makes a
// member with it.
struct ByteSet {
    unsigned char by_low[16] = {};

    void Add(unsigned char byte) { by_low[byte & 0x0fU] |= static_cast<unsigned char>(1U << (byte >> 4U)); }
};

// What the candidate search needs of the list's name.
struct NameStart {
    const char *name;
    std::size_t length;
    unsigned char lower; // its first byte, folded
    unsigned char upper; // and in capitals
    ByteSet openings; // the bytes a candidate line may begin with
    ByteSet seconds; // the bytes that may follow the first letter in one
};

unsigned char Capital(unsigned char byte)
{
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

NameStart StartOf(const char *name, std::size_t length)
{
    NameStart start = {name, length, Fold(static_cast<unsigned char>(name[0])), 0, {}, {}};
    start.upper = Capital(start.lower);
    start.openings.Add(start.lower);
    start.openings.Add(start.upper);
    for (const unsigned char opener : kKeyOpeners) {
        start.openings.Add(opener);
        start.seconds.Add(opener);
    }
    for (const unsigned char stop : kKeyStops) {
        start.seconds.Add(stop);
    }
    if (length > 1) {
        const unsigned char second = Fold(static_cast<unsigned char>(name[1]));
        start.seconds.Add(second);
        start.seconds.Add(Capital(second));
    }
    return start;
}

// True when the line at buffer[start], after a line feed, may name one of
// the list's addresses: it begins with the name's first byte (in either
// case) and its next bytes agree with the name's until one that the key
// reader must weigh, the name's end or the end of the buffer; or it
// begins with a byte that a key may begin with and that stands for no
// letter of the name (a quote, a bracket, a backslash, an '@', CR, FF or
// VT). Every address begins with the whole name, so a plain byte that
// differs from the name's within its length leaves the line naming
// nothing, as the key reader would find.
__attribute__((always_inline)) inline bool MayNameAnAddress(
    const char *buffer, std::size_t start, std::size_t length, const NameStart &name)
{
    const auto first = static_cast<unsigned char>(buffer[start]);
    if (first != name.lower && first != name.upper) {
        return MayOpenAKey(first);
    }
    const std::size_t compared = std::min(name.length, length - start);
    for (std::size_t k = 1; k < compared; ++k) {
        const unsigned char byte = kKeyBytes[static_cast<unsigned char>(buffer[start + k])];
        if (byte != Fold(static_cast<unsigned char>(name.name[k]))) {
            return byte == kSpecial; // uncertain here: the key reader decides
        }
    }
    return true;
}

// The line after buffer[i], if buffer[i] is a line feed and the line may
// name an address.
__attribute__((always_inline)) inline bool StartsACandidate(
    const char *buffer, std::size_t i, std::size_t length, const NameStart &name)
{
    return buffer[i] == '\n' && MayNameAnAddress(buffer, i + 1, length, name);
}

// The search's end, where a step of vectors would read past the buffer.
std::size_t NextCandidateLineByteByByte(const char *buffer, std::size_t from, std::size_t length, const NameStart &name)
{
    for (std::size_t i = from; i + 1 < length; ++i) {
        if (StartsACandidate(buffer, i, length, name)) {
            return i + 1;
        }
    }
    return length;
}

// Sixteen bytes at a time, in any processor's vector registers or in two
// words where it has none.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// True when a line feed in the sixteen bytes at at may begin a candidate
// line: a cheap superset of the exact test, which a hit then makes byte by
// byte. Folded is the name's first byte with 0x20 set, which folds the
// case of a letter and leaves a digit as it is.
__attribute__((always_inline)) inline bool MayHoldACandidate(const char *at, unsigned char folded)
{
    Bytes16 here;
    Bytes16 next;
    memcpy(&here, at, sizeof here);
    memcpy(&next, at + 1, sizeof next);
    // 0x24 to 0x60 holds the brackets, '@', the backslash (and the digits
    // and capitals); 0x0b to 0x0d are VT, FF and CR.
    const Bytes16 opening = ((next | 0x20) == folded) | (static_cast<Bytes16>(next - 0x24) < 0x3d) |
        (static_cast<Bytes16>(next - '\v') < 3) | (next == '"');
    const Bytes16 hits = static_cast<Bytes16>((here == '\n') & opening);
    std::uint64_t words[2];
    memcpy(words, &hits, sizeof words);
    return (words[0] | words[1]) != 0;
}

// Where the next line that may name one of the list's addresses starts in
// buffer[from..length), length if there is none: the plain search, for
// every processor. A block of sixteen bytes without a hit is passed over
// in a few instructions; one with a hit is looked at byte by byte.
std::size_t NextCandidateLine(const char *buffer, std::size_t from, std::size_t length, const NameStart &name)
{
    const auto folded = static_cast<unsigned char>(name.lower | 0x20);
    std::size_t i = from;
    for (; i + sizeof(Bytes16) < length; i += sizeof(Bytes16)) {
        if (!MayHoldACandidate(buffer + i, folded)) {
            continue;
        }
        for (std::size_t j = i; j < i + sizeof(Bytes16); ++j) {
            if (StartsACandidate(buffer, j, length, name)) {
                return j + 1;
            }
        }
    }
    return NextCandidateLineByteByByte(buffer, i, length, name);
}

#if defined(__x86_64__) && !defined(ALIAS_WRAPPER_SCAN_PLAIN)
// Where the first line that may name an address starts among hits, one
// bit for each line feed of the 64 bytes at buffer[i]; 0 for none.
__attribute__((always_inline)) inline std::size_t FirstCandidateOf(
    std::uint64_t hits, const char *buffer, std::size_t i, std::size_t length, const NameStart &name)
{
    for (; hits != 0; hits &= hits - 1) {
        const std::size_t line_start = i + static_cast<std::size_t>(__builtin_ctzll(hits)) + 1;
        if (MayNameAnAddress(buffer, line_start, length, name)) {
            return line_start;
        }
    }
    return 0;
}

// A ByteSet in both lanes of an AVX2 register, and the high half-bytes'
// bits, the same for every set.
struct WideByteSet {
    __m256i by_low;
    __m256i by_high;
};

// The bit of each high half-byte that a ByteSet's entries are made of.
alignas(16) constexpr unsigned char kByHigh[16] = {1, 2, 4, 8, 16, 32, 64, 128};

__attribute__((target("avx2"))) inline WideByteSet Widen(const ByteSet &set)
{
    __m128i low;
    memcpy(&low, set.by_low, sizeof low);
    __m128i high;
    memcpy(&high, kByHigh, sizeof high);
    return {_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high)};
}

// Nonzero in each byte of bytes that is a member of set.
__attribute__((target("avx2"), always_inline)) inline __m256i MembersOf(const WideByteSet &set, __m256i bytes)
{
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i low = _mm256_shuffle_epi8(set.by_low, _mm256_and_si256(bytes, nibble));
    const __m256i high = _mm256_shuffle_epi8(set.by_high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    return _mm256_and_si256(low, high);
}

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const char *at)
{
    __m256i bytes;
    memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

// Nonzero in each of the 32 bytes at at that is a line feed before a byte
// that a candidate line may begin with: the exact test of its first byte.
__attribute__((target("avx2"), always_inline)) inline __m256i LineFeedsBeforeOpenings(
    const char *at, const WideByteSet &openings)
{
    const __m256i line_feeds = _mm256_cmpeq_epi8(Load32(at), _mm256_set1_epi8('\n'));
    return _mm256_and_si256(line_feeds, MembersOf(openings, Load32(at + 1)));
}

// 0xff in each of the 32 bytes at at that is a line feed before a line
// that begins with the name's first letter and goes on with a plain byte
// other than its second: a line that names nothing. Most lines of a file
// whose keys share the name's first letter end here, 32 at a time.
__attribute__((target("avx2"), always_inline)) inline __m256i LineFeedsBeforeOtherNames(
    const char *at, __m256i folded_first, const WideByteSet &seconds)
{
    const __m256i first_letter =
        _mm256_cmpeq_epi8(_mm256_or_si256(Load32(at + 1), _mm256_set1_epi8(0x20)), folded_first);
    const __m256i kept = _mm256_cmpeq_epi8(MembersOf(seconds, Load32(at + 2)), _mm256_setzero_si256());
    return _mm256_and_si256(first_letter, kept);
}

// The same search, 64 bytes a step, each hit taken from a mask in turn:
// on a file where most lines begin with the name's first letter, a line
// costs a few instructions, not a pass of its own.
__attribute__((target("avx2"))) std::size_t NextCandidateLineWide(
    const char *buffer, std::size_t from, std::size_t length, const NameStart &name)
{
    const WideByteSet openings = Widen(name.openings);
    const WideByteSet seconds = Widen(name.seconds);
    const __m256i folded_first = _mm256_set1_epi8(static_cast<char>(name.lower | 0x20));
    // A one-byte name is whole after its first byte: any second byte may
    // go on to a key that names it, so none is passed over.
    const bool has_second = name.length > 1;
    std::size_t i = from;
    // Each step reads the 64 bytes at i and the two after them.
    for (; i + 66 <= length; i += 64) {
        __m256i low = LineFeedsBeforeOpenings(buffer + i, openings);
        __m256i high = LineFeedsBeforeOpenings(buffer + i + 32, openings);
        const __m256i either = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(either, either) != 0) {
            continue;
        }
        low = _mm256_cmpeq_epi8(low, _mm256_setzero_si256()); // 0xff: no candidate
        high = _mm256_cmpeq_epi8(high, _mm256_setzero_si256());
        if (has_second) {
            low = _mm256_or_si256(low, LineFeedsBeforeOtherNames(buffer + i, folded_first, seconds));
            high = _mm256_or_si256(high, LineFeedsBeforeOtherNames(buffer + i + 32, folded_first, seconds));
        }
        const auto none_low = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
        const auto none_high = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
        const std::uint64_t hits = ~(std::uint64_t {none_high} << 32 | none_low);
        if (const std::size_t start = FirstCandidateOf(hits, buffer, i, length, name); start != 0) {
            return start;
        }
    }
    return NextCandidateLineByteByByte(buffer, i, length, name);
}

#if !defined(ALIAS_WRAPPER_SCAN_AVX2)
// A ByteSet in the four lanes of an AVX-512 register.
struct WidestByteSet {
    __m512i by_low;
    __m512i by_high;
};

__attribute__((target("avx512f,avx512bw"))) inline WidestByteSet Widest(const ByteSet &set)
{
    unsigned char low[64];
    unsigned char high[64];
    for (std::size_t lane = 0; lane < sizeof low; lane += sizeof set.by_low) {
        memcpy(low + lane, set.by_low, sizeof set.by_low);
        memcpy(high + lane, kByHigh, sizeof kByHigh);
    }
    WidestByteSet wide;
    memcpy(&wide.by_low, low, sizeof low);
    memcpy(&wide.by_high, high, sizeof high);
    return wide;
}

// A bit for each byte of bytes that is a member of set.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __mmask64 MembersOf(
    const WidestByteSet &set, __m512i bytes)
{
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i low = _mm512_shuffle_epi8(set.by_low, _mm512_and_si512(bytes, nibble));
    const __m512i high = _mm512_shuffle_epi8(set.by_high, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
    return _mm512_test_epi8_mask(low, high);
}

__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i Load64(const char *at)
{
    __m512i bytes;
    memcpy(&bytes, at, sizeof bytes);
    return bytes;
}

// The same search with AVX-512: the same tests, a whole 64-byte step in
// one register, their results in mask registers.
__attribute__((target("avx512f,avx512bw"))) std::size_t NextCandidateLineWidest(
    const char *buffer, std::size_t from, std::size_t length, const NameStart &name)
{
    const WidestByteSet openings = Widest(name.openings);
    const WidestByteSet seconds = Widest(name.seconds);
    const __m512i folded_first = _mm512_set1_epi8(static_cast<char>(name.lower | 0x20));
    const bool has_second = name.length > 1;
    std::size_t i = from;
    for (; i + 66 <= length; i += 64) {
        const __m512i next = Load64(buffer + i + 1);
        __mmask64 hits = _mm512_cmpeq_epi8_mask(Load64(buffer + i), _mm512_set1_epi8('\n')) & MembersOf(openings, next);
        if (hits == 0) {
            continue;
        }
        if (has_second) {
            const __mmask64 first_letter =
                _mm512_cmpeq_epi8_mask(_mm512_or_si512(next, _mm512_set1_epi8(0x20)), folded_first);
            hits &= ~(first_letter & ~MembersOf(seconds, Load64(buffer + i + 2)));
        }
        if (const std::size_t start = FirstCandidateOf(hits, buffer, i, length, name); start != 0) {
            return start;
        }
    }
    return NextCandidateLineByteByByte(buffer, i, length, name);
}
#endif

// What the processor has, and the kernel saves the registers of. Asked
// of the processor when a scan starts, not by a constructor before main.
enum class Vectors { kPlain, kAvx2, kAvx512 };

struct CpuidResult {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
};

CpuidResult Cpuid(unsigned leaf)
{
    CpuidResult result;
    unsigned d = 0;
    __asm__("cpuid" : "=a"(result.a), "=b"(result.b), "=c"(result.c), "=d"(d) : "a"(leaf), "c"(0));
    return result;
}

// AVX2: CPUID leaf 7 EBX bit 5, leaf 1 ECX bits 27 (OSXSAVE) and 28
// (AVX), XCR0 bits 1 and 2 (the SSE and AVX state). AVX-512 with byte
// operations: leaf 7 EBX bits 16 (F) and 30 (BW), and XCR0 bits 5 to 7
// (the mask registers and the upper halves).
Vectors ProcessorVectors()
{
    if (Cpuid(0).a < 7) {
        return Vectors::kPlain;
    }
    const unsigned features = Cpuid(1).c;
    if ((features & (1U << 27)) == 0 || (features & (1U << 28)) == 0) {
        return Vectors::kPlain;
    }
    unsigned xcr0 = 0;
    unsigned high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
    const unsigned extended = Cpuid(7).b;
    if ((xcr0 & 0x06U) != 0x06U || (extended & (1U << 5)) == 0) {
        return Vectors::kPlain;
    }
    if ((xcr0 & 0xe0U) != 0xe0U || (extended & (1U << 16)) == 0 || (extended & (1U << 30)) == 0) {
        return Vectors::kAvx2;
    }
    return Vectors::kAvx512;
}
#endif

using CandidateSearch = std::size_t (*)(const char *, std::size_t, std::size_t, const NameStart &);

// The widest search the processor can run. A test build can hold it to
// AVX2 (ALIAS_WRAPPER_SCAN_AVX2) or to the plain one
// (ALIAS_WRAPPER_SCAN_PLAIN).
CandidateSearch ChooseCandidateSearch()
{
#if defined(__x86_64__) && !defined(ALIAS_WRAPPER_SCAN_PLAIN)
    const Vectors vectors = ProcessorVectors();
#if !defined(ALIAS_WRAPPER_SCAN_AVX2)
    if (vectors == Vectors::kAvx512) {
        return NextCandidateLineWidest;
    }
#endif
    if (vectors != Vectors::kPlain) {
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

    const NameStart name_start = StartOf(name, keys.NameLength());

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
                i = next_candidate_line(buffer, i, length, name_start);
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
