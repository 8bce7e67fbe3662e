// SPDX-License-Identifier: MIT
#include "list_name_report.h"

#include <string.h>

#include <cstddef>

#include "output.h"
#include "settings.h"

// Both reports build their message from views of stack buffers and ignore what WriteToCaller
// returns; the first escapes the name through a fixed buffer, so its length needs no allocation.
void ReportIllegalListName(const char *name)
{
    char shown[4096];
    std::size_t used = 0;
    struct iovec head[] = {Piece(kProgramName), Piece(": illegal list name \"")};
    (void)WriteToCaller(2, head, 2);
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != '\0'; ++p) {
        // Keeps room for the widest escape, four bytes: at 4092 used one more still fits, at 4093
        // the buffer is written out first.
        if (used + 4 > sizeof shown) {
            struct iovec chunk[] = {Piece(shown, used)};
            (void)WriteToCaller(2, chunk, 1);
            used = 0;
        }
        char byte[4];
        std::size_t width = EscapeByte(*p, byte);
        memcpy(shown + used, byte, width);
        used += width;
    }
    // An empty name skips the loop and leaves used at 0, so the quotes close around nothing.
    struct iovec tail[] = {
        Piece(shown, used),
        Piece("\": a list name is one or more ASCII letters, digits, '-', '_' and '.', "
              "and begins with a letter or a digit\n"),
    };
    (void)WriteToCaller(2, tail, 2);
}

void ReportTooLongListName(const char *name)
{
    // Both numbers are named locals because the pieces only point at their digits, which must last
    // until the write.
    const UnsignedDecimal length = FormatUnsigned(strlen(name));
    const UnsignedDecimal longest = FormatUnsigned(LONGEST_LIST_NAME);
    struct iovec line[] = {
        Piece(kProgramName),
        Piece(": \""),
        Piece(name),
        Piece("\": a list name of "),
        Piece(length.digits, length.length),
        Piece(" bytes is too long: the longest this build takes is "),
        Piece(longest.digits, longest.length),
        Piece(" bytes, so that every agent reads the list's aliases\n"),
    };
    (void)WriteToCaller(2, line, sizeof line / sizeof line[0]);
}
