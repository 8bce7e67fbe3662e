// SPDX-License-Identifier: MIT
// The alias file written again without some of its bytes, durably and in
// one step: a reader sees the old file or the new one, never a part.
#pragma once

#include <sys/types.h>

// Puts a copy of the file that fd is open on (and locked), without the
// length bytes at offset, in place of the file that ALIAS_FILE names
// after its symbolic links: a new file in that file's directory, with
// its owner, group and mode, synced, renamed over it, and the directory
// synced. A symbolic link stays a link. Returns 0, or the errno value of
// the failure; *what says which step failed. On failure the alias file
// is as it was.
int RewriteWithout(int fd, off_t offset, off_t length, const char **what);
