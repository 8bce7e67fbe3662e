// SPDX-License-Identifier: MIT
// The candidate search: where the next line of a piece of the alias file
// that may name one of the list's addresses starts, the lines that cannot
// passed over a vector at a time. One search for each instruction set
// (AVX-512, AVX2, and the plain one that every processor runs) behind one
// interface, and the choice among them, asked of the processor when a
// scan starts.
#pragma once

#include <cstddef>

// A set of bytes as a vector can test it: below 0x80, one bit for each
// high half-byte, set in the entry of each low half-byte that makes a
// member with it; from 0x80 up, all or none (a superset of what was
// added, which the exact test of a line narrows).
struct ByteSet {
    unsigned char by_low[16] = {};
    bool high = false;

    void Add(unsigned char byte)
    {
        if (byte >= 0x80U) {
            high = true;
        } else {
            by_low[byte & 0x0fU] |= static_cast<unsigned char>(1U << (byte >> 4U));
        }
    }
};

// What the candidate search needs of the list's name.
struct NameStart {
    const char *name;
    std::size_t length;
    unsigned char lower; // its first byte, folded
    unsigned char upper; // and in capitals
    ByteSet openings; // the bytes a candidate line may begin with
    ByteSet seconds; // the bytes that may follow the first letter in one
    // The bytes that may stand third and fourth in one that begins with the
    // name's first two and three bytes (every byte past the name's end).
    ByteSet thirds;
    ByteSet fourths;
    unsigned char lower_at[4]; // the name's first four bytes folded (0 past its end)
    unsigned char upper_at[4]; // and in capitals
    unsigned char folded[16]; // its first sixteen bytes folded, 0 past its end
};

// What the search needs of the list's name, of length bytes.
NameStart StartOf(const char *name, std::size_t length);

// Where the next line that may name one of the list's addresses starts in
// buffer[from..length), length if there is none. Each line it passes over
// names none of them, as the key reader would find; a line it stops at may
// or may not, and the key reader decides.
using CandidateSearch = std::size_t (*)(
    const char *buffer, std::size_t from, std::size_t length, const NameStart &name);

// The widest search the processor can run. A test build can hold it to
// AVX2 (ALIAS_WRAPPER_SCAN_AVX2) or to the plain one
// (ALIAS_WRAPPER_SCAN_PLAIN).
CandidateSearch ChooseCandidateSearch();
