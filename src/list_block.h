// SPDX-License-Identifier: MIT
// A list's block in the alias file, found as this build writes it: the
// exact bytes, from the two line feeds before its heading to the empty
// line after its last alias, so that taking them out leaves the file as
// it was before the list was registered.
#pragma once

#include <sys/types.h>

struct ListBlockSearch {
    enum Kind {
        kFound, // offset is where the block's bytes begin, length how many
        kAbsent, // no line is the list's heading
        kEdited, // one heading, but the bytes differ from line on
        kTwice, // a heading at line and another at second_line
        kReadFailed, // error is the read's
    };
    Kind kind = kAbsent;
    off_t offset = 0;
    off_t length = 0;
    off_t line = 0;
    off_t second_line = 0;
    int error = 0;
};

// Looks for the block of the list name (a name that LegalListName
// accepted, of LONGEST_LIST_NAME bytes at most) in the first size bytes
// of fd.
ListBlockSearch FindListBlock(int fd, off_t size, const char *name);
