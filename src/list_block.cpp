// SPDX-License-Identifier: MIT
#include "list_block.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>

#include "alias_block.h"
#include "settings.h"

namespace {

// How much of the file is read at once.
constexpr std::size_t kChunk = std::size_t {64} * 1024;

// The longest block and the longest heading line this build writes.
constexpr std::size_t kLongestBlock = 199 + 11 * LONGEST_LIST_NAME + 3 * (sizeof WRAPPER - 1);
constexpr char kHeadingStart[] = "\n#-- ";
constexpr char kHeadingEnd[] = " -- mailing list aliases:\n";
constexpr std::size_t kLongestHeading = sizeof kHeadingStart - 1 + LONGEST_LIST_NAME + sizeof kHeadingEnd - 1;
// Where the heading's '#' stands in the block: after its two line feeds.
constexpr off_t kHeadingInBlock = 2;

struct Bytes {
    char bytes[kLongestBlock];
    std::size_t length = 0;
};

void Append(Bytes *to, const void *bytes, std::size_t length)
{
    memcpy(to->bytes + to->length, bytes, length);
    to->length += length;
}

Bytes BlockOf(const char *name)
{
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    Bytes block;
    for (const struct iovec &piece : pieces) {
        Append(&block, piece.iov_base, piece.iov_len);
    }
    return block;
}

// The heading line with the line feed that ends the line before it.
Bytes HeadingOf(const char *name)
{
    Bytes heading;
    Append(&heading, kHeadingStart, sizeof kHeadingStart - 1);
    Append(&heading, name, strlen(name));
    Append(&heading, kHeadingEnd, sizeof kHeadingEnd - 1);
    return heading;
}

// Reads up to length bytes at offset; returns how many, or -1.
ssize_t ReadAt(int fd, char *into, std::size_t length, off_t offset)
{
    std::size_t got = 0;
    while (got < length) {
        ssize_t now = pread(fd, into + got, length - got, offset + static_cast<off_t>(got));
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0) {
            return -1;
        }
        if (now == 0) {
            break;
        }
        got += static_cast<std::size_t>(now);
    }
    return static_cast<ssize_t>(got);
}

// The line (from 1) that the byte at offset is on.
int LineOf(int fd, off_t offset, off_t *line)
{
    char chunk[kChunk];
    *line = 1;
    for (off_t at = 0; at < offset;) {
        const off_t left = offset - at;
        const std::size_t want =
            left < static_cast<off_t>(sizeof chunk) ? static_cast<std::size_t>(left) : sizeof chunk;
        ssize_t got = ReadAt(fd, chunk, want, at);
        if (got <= 0) {
            return got < 0 ? errno : EIO;
        }
        for (ssize_t i = 0; i < got; ++i) {
            *line += chunk[i] == '\n' ? 1 : 0;
        }
        at += got;
    }
    return 0;
}

// The headings' offsets (of their '#'): the first two, and how many.
struct Headings {
    off_t at[2] = {};
    int count = 0;
    int error = 0;
};

// The file is read as if a line feed stood before its first byte, so
// that a heading on the first line is found too.
Headings FindHeadings(int fd, off_t size, const Bytes &heading)
{
    char window[kLongestHeading + kChunk];
    window[0] = '\n';
    std::size_t kept = 1; // bytes carried over from the last read
    off_t window_start = -1; // the file offset of window[0]
    Headings found;
    for (off_t at = 0; at < size;) {
        const off_t left = size - at;
        const std::size_t room = sizeof window - kept;
        const std::size_t want = left < static_cast<off_t>(room) ? static_cast<std::size_t>(left) : room;
        ssize_t got = ReadAt(fd, window + kept, want, at);
        if (got <= 0) {
            found.error = got < 0 ? errno : EIO;
            return found;
        }
        at += got;
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        std::size_t from = 0;
        while (filled - from >= heading.length) {
            const void *hit = memmem(window + from, filled - from, heading.bytes, heading.length);
            if (hit == nullptr) {
                break;
            }
            const std::size_t where = static_cast<std::size_t>(static_cast<const char *>(hit) - window);
            if (found.count < 2) {
                found.at[found.count] = window_start + static_cast<off_t>(where) + 1;
            }
            ++found.count;
            from = where + 1;
        }
        // A heading that the next read completes begins in the last
        // heading.length - 1 bytes; none found already can begin there.
        kept = heading.length - 1 < filled ? heading.length - 1 : filled;
        memmove(window, window + filled - kept, kept);
        window_start += static_cast<off_t>(filled - kept);
    }
    return found;
}

// Compares the file, aligned at the heading, with the block; *differs
// is the first offset where they part (a byte before the file's start
// parts at 0), or -1.
int CompareWithBlock(int fd, off_t size, off_t heading_at, const Bytes &block, off_t *differs)
{
    const off_t start = heading_at - kHeadingInBlock;
    *differs = -1;
    if (start < 0) {
        *differs = 0;
        return 0;
    }
    char read[kLongestBlock];
    const off_t left = size - start;
    const std::size_t want = left < static_cast<off_t>(block.length) ? static_cast<std::size_t>(left) : block.length;
    ssize_t got = ReadAt(fd, read, want, start);
    if (got < 0) {
        return errno;
    }
    for (std::size_t i = 0; i < block.length; ++i) {
        if (i >= static_cast<std::size_t>(got) || read[i] != block.bytes[i]) {
            *differs = start + static_cast<off_t>(i);
            return 0;
        }
    }
    return 0;
}

} // namespace

ListBlockSearch FindListBlock(int fd, off_t size, const char *name)
{
    ListBlockSearch search;
    const Headings headings = FindHeadings(fd, size, HeadingOf(name));
    if (headings.error != 0) {
        search.kind = ListBlockSearch::kReadFailed;
        search.error = headings.error;
        return search;
    }
    if (headings.count == 0) {
        search.kind = ListBlockSearch::kAbsent;
        return search;
    }
    int error = 0;
    if (headings.count > 1) {
        search.kind = ListBlockSearch::kTwice;
        error = LineOf(fd, headings.at[0], &search.line);
        if (error == 0) {
            error = LineOf(fd, headings.at[1], &search.second_line);
        }
    } else {
        const Bytes block = BlockOf(name);
        off_t differs = -1;
        error = CompareWithBlock(fd, size, headings.at[0], block, &differs);
        if (error == 0 && differs < 0) {
            search.kind = ListBlockSearch::kFound;
            search.offset = headings.at[0] - kHeadingInBlock;
            search.length = static_cast<off_t>(block.length);
            return search;
        }
        search.kind = ListBlockSearch::kEdited;
        if (error == 0) {
            error = LineOf(fd, differs, &search.line);
        }
    }
    if (error != 0) {
        search = {};
        search.kind = ListBlockSearch::kReadFailed;
        search.error = error;
    }
    return search;
}
