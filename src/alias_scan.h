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
// when it begins with it, compared without regard to ASCII case, then
// optional blanks, then ':'; comment lines ('#') and continuation lines
// (beginning with a blank) name nothing. A file cut short under the scan
// ends it. Returns 0, or the errno value of a read that failed.
int ScanAliasFile(int fd, off_t size, const char *name, AliasFileVerdict *verdict);
