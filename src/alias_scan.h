// SPDX-License-Identifier: MIT
// Whether the alias file already gives a name to one of the addresses a
// new list brings, and whether it already holds this list's block.
#pragma once

#include <sys/types.h>

// The addresses of a list L, the active aliases of its block: L, L-admin
// and L-request.
inline constexpr int kListAddresses = 3;
inline constexpr const char *kListAddressSuffixes[kListAddresses] = {"", "-admin", "-request"};

struct AliasFileVerdict {
    enum Kind {
        kFree, // no line names one of the addresses
        kOurs, // only this build's own block for the list does, byte for byte
        kTaken, // some other line names address
    };
    Kind kind = kFree;
    int address = 0;
};

// Reads the first size bytes of fd with pread, in large chunks, in memory
// of a fixed size whatever the file and the name. A line names an address
// when its key, read as the agents read it, is the address, compared
// without regard to ASCII case: the key runs to the first ':' outside
// double quotes and parenthesised comments; quotes, a backslash's quoting,
// comments, angle brackets, white space (space, tab, CR, FF, VT) and an
// '@' with what follows it are not compared. So "test": x, test\r: x,
// test (c): x, <test>: x and test@host: x all name test. A key that
// cannot be read with certainty (a quote or comment left open, a stray
// ')', a trailing backslash, a ':' only inside quotes or a comment) names
// each address that its bytes agree with as far as both go. Comment lines
// ('#') and continuation lines (beginning with a space or tab) name
// nothing. A file cut short under the scan ends it. Returns 0, or the
// errno value of a read that failed.
int ScanAliasFile(int fd, off_t size, const char *name, AliasFileVerdict *verdict);
