// SPDX-License-Identifier: MIT
// Whether the alias file already gives a name to one of the addresses a
// new list brings, and whether it already holds this list's block.
#pragma once

#include <sys/types.h>

#include "list_addresses.h"

struct AliasFileVerdict {
    enum Kind {
        kFree, // no line names one of the addresses
        kOurs, // only this build's own block for the list does, byte for byte
        kTaken, // some other line names address
    };
    Kind kind = kFree;
    int address = 0;
    off_t line = 0; // for kTaken: the number of the line, from 1
};

// Reads the first size bytes of fd with pread, in large chunks, in memory
// of a fixed size whatever the file and the name. An address is taken when
// any of the agents reads a line of the file as defining it, compared
// without regard to ASCII case:
// - as postfix and sendmail read a key: an entry's key runs to the first
//   ':' outside double quotes and parenthesised comments, on into the
//   continuation lines that follow (past comment lines and empty ones)
//   until one ends it; quotes, a backslash's quoting, comments, angle
//   brackets and white space (space, tab, CR, FF, VT) are not compared,
//   nor an '@', '%', ';' or ',' and what follows it; the characters
//   whose Unicode case folding is ASCII letters are compared folded, as
//   postfix folds UTF-8. So "test": x,
//   test\r: x, test (note): x, <test>: x, test@host: x and test%host: x
//   all name test, and so does test on a line of its own before a line
//   "\t: x"; a backslash before a line feed joins the next line to the
//   key, as sendmail and OpenSMTPD's makemap read it (test\ then "\t: x",
//   te\ then "st: x"), and a '#' line so joined is no comment; a line
//   that begins with CR, FF or VT after a key that no ':'
//   has ended goes on with it, and is read as a key of its own too, as
//   sendmail reads it (a key such a line leaves open names each address
//   it agrees with);
// - as exim and OpenSMTPD read one: a line's first word, after any white
//   space, a quoted string or the bytes up to white space or a ':'. So
//   test x, " test: x" and test alone on its line name test;
// - as sendmail may route a key: the address inside its last angle
//   brackets, past a source route, after a "host!" (x <test>: y,
//   <@h:test>: y, localhost!test: y), on its continuation lines too.
// A key that cannot be read with certainty (a quote or comment left open,
// a stray ')', a trailing backslash, a ':' only inside quotes or a
// comment) names each address that its bytes agree with as far as both
// go. Comment lines ('#') name nothing. A file cut short under the scan
// ends it. The file is read in pieces that end where an entry starts. A
// taken address comes with the number of the line where its entry
// starts. Returns 0, or the errno value of a read that failed.
int ScanAliasFile(int fd, off_t size, const char *name, AliasFileVerdict *verdict);

// The same reading of the file for one address alone (the verdict's
// address is then 0): every line that names it takes it, this build's
// block for a list of that name too.
int ScanAliasFileForAddress(int fd, off_t size, const char *address, AliasFileVerdict *verdict);
