// SPDX-License-Identifier: MIT
// Unbuffered output for a program that must know what reached each
// descriptor: no stdio buffers, nothing allocated.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// One piece of an output made of several: a view of bytes that stay
// alive until the output has been written.
struct iovec Piece(const char *bytes, std::size_t length);
struct iovec Piece(const char *text);

// Writes every byte of pieces[0..count) to fd, going on after short
// writes. Returns 0, or the errno value of the write that failed. The
// pieces are consumed: their views are advanced as bytes are written.
int WriteFully(int fd, struct iovec *pieces, int count);

// Writes pieces to the caller's standard output or error (fd 1 or 2), as
// WriteFully does, but gives up when the descriptor takes nothing for
// LOCK_TIMEOUT seconds (a full pipe that nobody reads, a terminal stopped
// with XOFF), and drops the rest: a caller can never keep a root run
// alive. Once one write has given up, later ones to that descriptor do
// not wait. While it waits, root's SIGTERM ends the run. Returns 0, or the
// errno value of the failure (ETIMEDOUT when it gave up).
int WriteToCaller(int fd, struct iovec *pieces, int count);

// Once the caller's relay is up (caller_relay.h), WriteToCaller sends
// what is meant for descriptor 1 or 2 to the relay's pipe, relay, as
// records, and never waits: what the pipe has no room for is dropped
// (ETIMEDOUT). A record is kRelayHeader bytes (the caller's descriptor,
// a zero byte, the length, low byte first), then the bytes; it is
// PIPE_BUF bytes at most, so that it goes into the pipe whole or not at
// all.
void SendCallerOutputThrough(int relay);
inline constexpr std::size_t kRelayHeader = 4;
inline constexpr std::size_t kLongestRelayRecord = 4096; // PIPE_BUF
// The record of descriptor 0 with no bytes: the run's first, which tells
// the relay that the run has its own end of the pipe.
int SendRelayGreeting();

// The name that begins every message and log line: each program defines
// it once, beside its main, as a constant.
extern const char kProgramName[]; // NOLINT(bugprone-dynamic-static-initializers): declared only

// "<kProgramName>: <what>: <strerror(error)>\n" on standard error.
void ReportFailure(const char *what, int error);

// The value as a signed decimal, the way "%d" shows a 32-bit int.
struct SignedDecimal {
    char digits[12];
    std::size_t length;
};
SignedDecimal FormatSigned(std::int32_t value);

// The value in decimal, with room for a NUL after the digits.
struct UnsignedDecimal {
    char digits[21];
    std::size_t length;
};
UnsignedDecimal FormatUnsigned(std::uint64_t value);

// A byte of a name as messages show it: printable ASCII as it is, except
// the quote and backslash that would make the quoting unclear; every
// other byte, one that could upset a terminal or a log, as \xNN. Fills
// shown and returns how many bytes it used (1 or 4).
std::size_t EscapeByte(unsigned char byte, char (&shown)[4]);
