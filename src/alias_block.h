// SPDX-License-Identifier: MIT
// The block of aliases that registers one list with the mail transfer
// agent, and the rule for the names that may stand in it.
#pragma once

#include <sys/uio.h>

#include <cstddef>

// True when name may be placed in the block: one or more ASCII letters,
// digits, '-', '_' and '.', the first a letter or a digit. Decided byte by
// byte, whatever the locale.
bool LegalListName(const char *name);

// How many pieces the block is made of.
inline constexpr int kAliasBlockPieces = 35;

// Fills pieces with the block for a name that LegalListName accepted, in
// order, as views of name, WRAPPER and fixed text. Writing them all in
// one writev puts a block of up to the kernel's atomic size in one write.
void AliasBlockPieces(const char *name, struct iovec (&pieces)[kAliasBlockPieces]);

// The length of the block for a name of name_length bytes.
std::size_t AliasBlockLength(std::size_t name_length);

// Writes the whole block for name to fd. Returns 0, or the errno value of
// the write that failed.
int WriteListAliases(int fd, const char *name);
