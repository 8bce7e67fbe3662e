// SPDX-License-Identifier: MIT
#include "output.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

struct iovec Piece(const char *bytes, std::size_t length)
{
    // writev never writes through iov_base; the cast only meets its type.
    return {const_cast<char *>(bytes), length};
}

struct iovec Piece(const char *text)
{
    return Piece(text, strlen(text));
}

int WriteFully(int fd, struct iovec *pieces, int count)
{
    while (count > 0 && pieces->iov_len == 0) {
        ++pieces;
        --count;
    }
    while (count > 0) {
        int batch = count < IOV_MAX ? count : IOV_MAX;
        ssize_t written = writev(fd, pieces, batch);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return EIO; // no progress and no reason: never loop on it
        }
        std::size_t left = static_cast<std::size_t>(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return 0;
}

void ReportFailure(const char *what, int error)
{
    struct iovec line[] = {
        Piece("alias-wrapper: "),
        Piece(what),
        Piece(": "),
        Piece(strerror(error)),
        Piece("\n"),
    };
    // Nothing is left to tell if standard error itself fails.
    (void)WriteFully(2, line, sizeof line / sizeof line[0]);
}

SignedDecimal FormatSigned(std::int32_t value)
{
    SignedDecimal out {};
    char reversed[11];
    std::size_t count = 0;
    // Widen first: the magnitude of INT32_MIN does not fit in 32 bits.
    std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        out.digits[out.length++] = '-';
    }
    while (count > 0) {
        out.digits[out.length++] = reversed[--count];
    }
    return out;
}

UnsignedDecimal FormatUnsigned(std::uint64_t value)
{
    UnsignedDecimal out {};
    char reversed[20];
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        out.digits[out.length++] = reversed[--count];
    }
    return out;
}

std::size_t EscapeByte(unsigned char byte, char (&shown)[4])
{
    static constexpr char kHex[] = "0123456789abcdef";
    if (byte >= 0x20 && byte <= 0x7e && byte != '"' && byte != '\\') {
        shown[0] = static_cast<char>(byte);
        return 1;
    }
    shown[0] = '\\';
    shown[1] = 'x';
    shown[2] = kHex[byte >> 4];
    shown[3] = kHex[byte & 0xf];
    return 4;
}
