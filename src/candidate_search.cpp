// SPDX-License-Identifier: MIT
#include "candidate_search.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "key_syntax.h"

#if defined(__x86_64__) && !defined(ALIAS_WRAPPER_SCAN_PLAIN)
#include <immintrin.h>
#include <sys/platform/x86.h>
#endif

namespace {

unsigned char Capital(unsigned char byte)
{
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

// Sixteen bytes at a time, in any processor's vector registers or in two
// words where it has none.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Where the sixteen bytes at at first differ from the name's first
// sixteen, each folded (16 when they agree): a byte that agrees is one of
// the name's, which the key reader reads as it is.
__attribute__((always_inline)) inline std::size_t FirstDifference(const char *at, const NameStart &name)
{
    Bytes16 line;
    memcpy(&line, at, sizeof line);
    Bytes16 folded_name;
    memcpy(&folded_name, name.folded, sizeof folded_name);
    // A capital has 0x20 clear: setting it folds the capital alone.
    const auto capitals = static_cast<Bytes16>(static_cast<Bytes16>(line - 'A') < 26);
    const auto differ = static_cast<Bytes16>((line | (capitals & 0x20)) != folded_name);
    std::uint64_t words[2];
    memcpy(words, &differ, sizeof words);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (words[0] != 0) {
        return static_cast<std::size_t>(__builtin_ctzll(words[0])) / 8;
    }
    return words[1] != 0 ? 8 + static_cast<std::size_t>(__builtin_ctzll(words[1])) / 8 : 16;
#else
    std::size_t k = 0;
    while (k < 16 && (reinterpret_cast<const unsigned char *>(&differ))[k] == 0) {
        ++k;
    }
    return k;
#endif
}

// True when the line at buffer[start], after a line feed, may name one of
// the list's addresses: it begins with the name's first byte (in either
// case) and its next bytes agree with the name's until one that the key
// reader must weigh, the name's end or the end of the buffer; or it
// begins with a byte that a key may begin with and that stands for no
// letter of the name (a quote, a bracket, a backslash, an '@', white
// space before a token, a character that folds into ASCII). Every
// address begins with the whole name, so a plain byte that differs from
// the name's within its length leaves the line naming nothing, as the
// key reader would find. The first sixteen bytes are compared at once
// where the buffer holds them: on a file whose keys share the name's
// first bytes, every line is weighed here.
__attribute__((always_inline)) inline bool MayNameAnAddress(
    const char *buffer, std::size_t start, std::size_t length, const NameStart &name)
{
    const auto first = static_cast<unsigned char>(buffer[start]);
    if (first != name.lower && first != name.upper) {
        return MayOpenAKey(first);
    }
    const std::size_t compared = std::min(name.length, length - start);
    std::size_t k = 1;
    if (length - start >= sizeof(Bytes16)) {
        const std::size_t differs = FirstDifference(buffer + start, name);
        if (differs < std::min(compared, sizeof(Bytes16))) {
            return kKeyBytes[static_cast<unsigned char>(buffer[start + differs])] == kSpecial;
        }
        k = sizeof(Bytes16);
    }
    for (; k < compared; ++k) {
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
    // and capitals); 0x09 to 0x0d tab, VT, FF and CR (and the line feed);
    // 0x20 to 0x22 the space and the quote; 0xc3 to 0xef the first bytes of
    // the characters that fold into ASCII.
    const Bytes16 opening = ((next | 0x20) == folded) | (static_cast<Bytes16>(next - 0x24) < 0x3d) |
        (static_cast<Bytes16>(next - '\t') < 5) | (static_cast<Bytes16>(next - ' ') < 3) |
        (static_cast<Bytes16>(next - 0xc3) < 0x2d);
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
// The high half-bytes 8 to 15 share the bit of 1 (0x10 to 0x1f, control
// bytes that no key weighs): a set with the bytes from 0x80 up has that
// bit in every entry, which makes them members in the two lookups alone,
// and 0x10 to 0x1f with them (a superset still, which the exact test of a
// line narrows).
constexpr unsigned char kShared = 1U << 1U;
alignas(16) constexpr unsigned char kByHigh[16] = {
    1, kShared, 4, 8, 16, 32, 64, 128, kShared, kShared, kShared, kShared, kShared, kShared, kShared, kShared};

// A ByteSet's entries for the lookups.
std::array<unsigned char, 16> ByLow(const ByteSet &set)
{
    std::array<unsigned char, 16> entries {};
    for (std::size_t k = 0; k < entries.size(); ++k) {
        entries[k] = static_cast<unsigned char>(set.by_low[k] | (set.high ? kShared : 0U));
    }
    return entries;
}

__attribute__((target("avx2"))) inline WideByteSet Widen(const ByteSet &set)
{
    const std::array<unsigned char, 16> entries = ByLow(set);
    __m128i low;
    memcpy(&low, entries.data(), sizeof low);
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

// What the wide search needs of the name's second to fourth bytes.
struct WideNameBytes {
    WideByteSet thirds;
    WideByteSet fourths;
    __m256i lower[2]; // the name's second and third bytes folded, in each byte
    __m256i upper[2]; // and in capitals
};

// 0xff in each byte of bytes that is the name's byte, in either case.
__attribute__((target("avx2"), always_inline)) inline __m256i Agrees(__m256i bytes, __m256i lower, __m256i upper)
{
    return _mm256_or_si256(_mm256_cmpeq_epi8(bytes, lower), _mm256_cmpeq_epi8(bytes, upper));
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

// 0xff in each of the 32 bytes at at before a line that begins with the
// name's first two bytes and goes on with a plain byte other than its
// third, or with its third and then a plain byte other than its fourth: a
// line that names nothing. Asked only where lines are left after the
// second byte, as in a file whose keys share the name's first bytes.
__attribute__((target("avx2"), always_inline)) inline __m256i LinesOtherPastTheSecondByte(
    const char *at, __m256i folded_first, const WideNameBytes &next)
{
    const __m256i none = _mm256_setzero_si256();
    const __m256i first_letter =
        _mm256_cmpeq_epi8(_mm256_or_si256(Load32(at + 1), _mm256_set1_epi8(0x20)), folded_first);
    const __m256i third = Load32(at + 3);
    const __m256i other_third = _mm256_cmpeq_epi8(MembersOf(next.thirds, third), none);
    const __m256i other_fourth = _mm256_cmpeq_epi8(MembersOf(next.fourths, Load32(at + 4)), none);
    const __m256i past_third = _mm256_and_si256(Agrees(third, next.lower[1], next.upper[1]), other_fourth);
    const __m256i second_agrees = Agrees(Load32(at + 2), next.lower[0], next.upper[0]);
    return _mm256_and_si256(_mm256_and_si256(first_letter, second_agrees), _mm256_or_si256(other_third, past_third));
}

// The same search, 64 bytes a step, each hit taken from a mask in turn:
// on a file where most lines begin with the name's first letter, a line
// costs a few instructions, not a pass of its own.
__attribute__((target("avx2"))) std::size_t NextCandidateLineWide(
    const char *buffer, std::size_t from, std::size_t length, const NameStart &name)
{
    const WideByteSet openings = Widen(name.openings);
    const WideByteSet seconds = Widen(name.seconds);
    const WideNameBytes next = {Widen(name.thirds), Widen(name.fourths),
        {_mm256_set1_epi8(static_cast<char>(name.lower_at[1])), _mm256_set1_epi8(static_cast<char>(name.lower_at[2]))},
        {_mm256_set1_epi8(static_cast<char>(name.upper_at[1])), _mm256_set1_epi8(static_cast<char>(name.upper_at[2]))}};
    const __m256i folded_first = _mm256_set1_epi8(static_cast<char>(name.lower | 0x20));
    // A one-byte name is whole after its first byte: any second byte may
    // go on to a key that names it, so none is passed over.
    const bool has_second = name.length > 1;
    const bool has_third = name.length > 2;
    std::size_t i = from;
    // Each step reads the 64 bytes at i and the four after them.
    for (; i + 68 <= length; i += 64) {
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
        std::uint64_t hits = ~(std::uint64_t {none_high} << 32 | none_low);
        if (hits == 0) {
            continue;
        }
        // A lone hit is weighed as fast by itself; where the hits crowd, as
        // on a file of short keys that share the name's first bytes, the
        // next two bytes are tested 32 lines at a time.
        if (has_third && (hits & (hits - 1)) != 0) {
            const auto other_low = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(LinesOtherPastTheSecondByte(buffer + i, folded_first, next)));
            const auto other_high = static_cast<std::uint32_t>(
                _mm256_movemask_epi8(LinesOtherPastTheSecondByte(buffer + i + 32, folded_first, next)));
            hits &= ~(std::uint64_t {other_high} << 32 | other_low);
        }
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
    const std::array<unsigned char, 16> entries = ByLow(set);
    unsigned char low[64];
    unsigned char high[64];
    for (std::size_t lane = 0; lane < sizeof low; lane += entries.size()) {
        memcpy(low + lane, entries.data(), entries.size());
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

// What the widest search needs of the name's second to fourth bytes.
struct WidestNameBytes {
    WidestByteSet thirds;
    WidestByteSet fourths;
    __m512i lower[2]; // the name's second and third bytes folded, in each byte
    __m512i upper[2]; // and in capitals
};

// A bit for each byte of bytes that is the name's byte, in either case.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __mmask64 Agrees(
    __m512i bytes, __m512i lower, __m512i upper)
{
    return _mm512_cmpeq_epi8_mask(bytes, lower) | _mm512_cmpeq_epi8_mask(bytes, upper);
}

// A bit for each of the 64 bytes at at before a line whose first letter
// is the name's (first_letter) and that goes on with the name's second
// byte and then a plain byte other than its third, or with its third and
// then a plain byte other than its fourth: a line that names nothing.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __mmask64 LinesOtherPastTheSecondByte(
    const char *at, __mmask64 first_letter, const WidestNameBytes &next)
{
    const __m512i third = Load64(at + 3);
    const __mmask64 other_third = ~MembersOf(next.thirds, third);
    const __mmask64 past_third = Agrees(third, next.lower[1], next.upper[1]) & ~MembersOf(next.fourths, Load64(at + 4));
    return first_letter & Agrees(Load64(at + 2), next.lower[0], next.upper[0]) & (other_third | past_third);
}

// The same search with AVX-512: the same tests, a whole 64-byte step in
// one register, their results in mask registers.
__attribute__((target("avx512f,avx512bw"))) std::size_t NextCandidateLineWidest(
    const char *buffer, std::size_t from, std::size_t length, const NameStart &name)
{
    const WidestByteSet openings = Widest(name.openings);
    const WidestByteSet seconds = Widest(name.seconds);
    const WidestNameBytes later = {Widest(name.thirds), Widest(name.fourths),
        {_mm512_set1_epi8(static_cast<char>(name.lower_at[1])), _mm512_set1_epi8(static_cast<char>(name.lower_at[2]))},
        {_mm512_set1_epi8(static_cast<char>(name.upper_at[1])), _mm512_set1_epi8(static_cast<char>(name.upper_at[2]))}};
    const __m512i folded_first = _mm512_set1_epi8(static_cast<char>(name.lower | 0x20));
    const bool has_second = name.length > 1;
    const bool has_third = name.length > 2;
    std::size_t i = from;
    // Each step reads the 64 bytes at i and the four after them.
    for (; i + 68 <= length; i += 64) {
        const __m512i next = Load64(buffer + i + 1);
        __mmask64 hits = _mm512_cmpeq_epi8_mask(Load64(buffer + i), _mm512_set1_epi8('\n')) & MembersOf(openings, next);
        if (hits == 0) {
            continue;
        }
        if (has_second) {
            const __mmask64 first_letter =
                _mm512_cmpeq_epi8_mask(_mm512_or_si512(next, _mm512_set1_epi8(0x20)), folded_first);
            hits &= ~(first_letter & ~MembersOf(seconds, Load64(buffer + i + 2)));
            // As in the AVX2 search: where the hits crowd, the next two
            // bytes are tested for the whole step.
            if (has_third && (hits & (hits - 1)) != 0) {
                hits &= ~LinesOtherPastTheSecondByte(buffer + i, first_letter, later);
            }
        }
        if (const std::size_t start = FirstCandidateOf(hits, buffer, i, length, name); start != 0) {
            return start;
        }
    }
    return NextCandidateLineByteByByte(buffer, i, length, name);
}
#endif

// What the processor has and the kernel saves the registers of, as the
// C library recorded it at start (from cpuid and xgetbv): read when a
// scan starts, no constructor of ours before main. AVX-512 with byte
// operations needs F and BW.
enum class Vectors { kPlain, kAvx2, kAvx512 };

Vectors ProcessorVectors()
{
    if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW)) {
        return Vectors::kAvx512;
    }
    return CPU_FEATURE_ACTIVE(AVX2) ? Vectors::kAvx2 : Vectors::kPlain;
}
#endif

} // namespace

NameStart StartOf(const char *name, std::size_t length)
{
    NameStart start = {name, length, Fold(static_cast<unsigned char>(name[0])), 0, {}, {}, {}, {}, {}, {}, {}};
    start.upper = Capital(start.lower);
    for (std::size_t k = 0; k < length && k < sizeof start.folded; ++k) {
        start.folded[k] = Fold(static_cast<unsigned char>(name[k]));
    }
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
    for (std::size_t k = 0; k < length && k < sizeof start.lower_at; ++k) {
        start.lower_at[k] = Fold(static_cast<unsigned char>(name[k]));
        start.upper_at[k] = Capital(start.lower_at[k]);
    }
    // Past the name's end any byte may follow (a suffix, a ':', a space):
    // such a place passes no line over.
    ByteSet *const later[] = {&start.thirds, &start.fourths};
    for (std::size_t k = 2; k < 4; ++k) {
        ByteSet &set = *later[k - 2];
        for (unsigned byte = 0; byte < 256; ++byte) {
            if (k >= length || MayOpenAKey(static_cast<unsigned char>(byte)) ||
                std::ranges::find(kKeyStops, static_cast<unsigned char>(byte)) != std::end(kKeyStops) ||
                Fold(static_cast<unsigned char>(byte)) == start.lower_at[k]) {
                set.Add(static_cast<unsigned char>(byte));
            }
        }
    }
    return start;
}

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
