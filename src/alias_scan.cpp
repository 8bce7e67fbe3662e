#include "alias_scan.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "alias_block.h"

namespace {

constexpr std::size_t kChunk = std::size_t {64} * 1024;

unsigned char Fold(unsigned char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

bool IsBlank(unsigned char byte)
{
    return byte == ' ' || byte == '\t';
}

// Sixteen bytes, compared all at once.
using Bytes = unsigned char __attribute__((vector_size(16)));

// Where the next line that may begin with one of the list's addresses
// starts in buffer[from..length): after a line feed, with the name's first
// byte (lower or upper case). Only such a line can name an address, so the
// rest are passed over sixteen bytes at a time, at about the speed of a
// read. length if there is none.
std::size_t NextCandidateLine(
    const char *buffer, std::size_t from, std::size_t length, unsigned char lower, unsigned char upper)
{
    std::size_t i = from;
    for (; i + sizeof(Bytes) < length; i += sizeof(Bytes)) {
        Bytes here;
        Bytes next;
        memcpy(&here, buffer + i, sizeof here);
        memcpy(&next, buffer + i + 1, sizeof next);
        Bytes hit = (here == '\n') & ((next == lower) | (next == upper));
        std::uint64_t halves[2];
        memcpy(halves, &hit, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            break;
        }
    }
    for (; i + 1 < length; ++i) {
        auto byte = static_cast<unsigned char>(buffer[i + 1]);
        if (buffer[i] == '\n' && (byte == lower || byte == upper)) {
            return i + 1;
        }
    }
    return length;
}

// Reads up to length bytes at offset; fewer only at the end of the file.
ssize_t ReadAt(int fd, char *buffer, std::size_t length, off_t offset)
{
    ssize_t got;
    do {
        got = pread(fd, buffer, length, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The three addresses of a list, matched a byte at a time.
class ListKeys {
public:
    explicit ListKeys(const char *name)
        : name_(name)
        , name_length_(strlen(name))
    {
        for (int k = 0; k < kListAddresses; ++k) {
            length_[k] = name_length_ + strlen(kListAddressSuffixes[k]);
        }
    }

    std::size_t NameLength() const { return name_length_; }
    std::size_t Length(int k) const { return length_[k]; }

    // Byte at of address k, folded; the caller keeps at below Length(k).
    unsigned char At(int k, std::size_t at) const
    {
        const char *byte = at < name_length_ ? name_ + at : kListAddressSuffixes[k] + (at - name_length_);
        return Fold(static_cast<unsigned char>(*byte));
    }

private:
    const char *name_;
    std::size_t name_length_;
    std::size_t length_[kListAddresses] = {};
};

// True when the bytes of fd at offset are this build's block for name.
bool IsOurBlockAt(int fd, off_t offset, off_t size, const char *name)
{
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    if (offset < 0 || static_cast<std::size_t>(size - offset) < AliasBlockLength(strlen(name))) {
        return false;
    }
    char buffer[8192];
    for (const struct iovec &piece : pieces) {
        const char *expected = static_cast<const char *>(piece.iov_base);
        for (std::size_t done = 0; done < piece.iov_len;) {
            std::size_t want = piece.iov_len - done < sizeof buffer ? piece.iov_len - done : sizeof buffer;
            ssize_t got = ReadAt(fd, buffer, want, offset);
            if (got <= 0 || memcmp(buffer, expected + done, static_cast<std::size_t>(got)) != 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
            offset += got;
        }
    }
    return true;
}

} // namespace

int ScanAliasFile(int fd, off_t size, const char *name, AliasFileVerdict *verdict)
{
    const ListKeys keys(name);
    // Where the posting alias stands in a block: after the two line feeds
    // and the heading line.
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    const off_t posting_line = static_cast<off_t>(pieces[0].iov_len + pieces[1].iov_len + pieces[2].iov_len);
    const off_t block_length = static_cast<off_t>(AliasBlockLength(keys.NameLength()));

    // A key begins with the name's first byte, in either case.
    const unsigned char first_lower = keys.At(0, 0);
    const unsigned char first_upper =
        first_lower >= 'a' && first_lower <= 'z' ? static_cast<unsigned char>(first_lower - 'a' + 'A') : first_lower;

    enum class State { kLineStart, kKey, kBlanks, kRestOfLine };
    State state = State::kLineStart;
    off_t line_start = 0;
    std::size_t at = 0; // bytes of the key matched so far
    unsigned alive = 0; // the addresses the key may still be, one bit each
    int candidate = 0; // the address whose key ended before the blanks
    off_t ours_end = 0; // a line starting before this is in a block of ours
    bool found_ours = false;

    char buffer[kChunk];
    for (off_t offset = 0; offset < size;) {
        const off_t left = size - offset;
        ssize_t got =
            ReadAt(fd, buffer, left < static_cast<off_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk, offset);
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break; // cut short under us: what is gone names nothing
        }
        const auto length = static_cast<std::size_t>(got);
        for (std::size_t i = 0; i < length;) {
            const auto byte = static_cast<unsigned char>(buffer[i]);
            int found = -1;
            switch (state) {
            case State::kRestOfLine:
                i = NextCandidateLine(buffer, i, length, first_lower, first_upper);
                if (i < length) {
                    state = State::kLineStart;
                    line_start = offset + static_cast<off_t>(i);
                } else if (buffer[length - 1] == '\n') {
                    state = State::kLineStart; // the next chunk begins a line
                    line_start = offset + static_cast<off_t>(length);
                }
                continue;
            case State::kLineStart:
                if (byte == '\n') {
                    ++i;
                    line_start = offset + static_cast<off_t>(i);
                    continue;
                }
                // A comment ('#') or a continuation line (a blank first)
                // fails the key at its first byte: no name begins so.
                state = State::kKey;
                at = 0;
                alive = (1U << kListAddresses) - 1;
                continue;
            case State::kKey:
                if (byte == ':' || IsBlank(byte)) {
                    candidate = -1;
                    for (int k = 0; k < kListAddresses; ++k) {
                        if ((alive & (1U << k)) != 0 && keys.Length(k) == at) {
                            candidate = k;
                        }
                    }
                    if (candidate < 0) {
                        state = State::kRestOfLine;
                    } else if (byte == ':') {
                        found = candidate;
                    } else {
                        state = State::kBlanks;
                    }
                } else if (byte == '\n') {
                    state = State::kLineStart;
                    line_start = offset + static_cast<off_t>(i) + 1;
                } else {
                    for (int k = 0; k < kListAddresses; ++k) {
                        if (at >= keys.Length(k) || keys.At(k, at) != Fold(byte)) {
                            alive &= ~(1U << k);
                        }
                    }
                    ++at;
                    if (alive == 0) {
                        state = State::kRestOfLine;
                    }
                }
                ++i;
                break;
            case State::kBlanks:
                if (byte == ':') {
                    found = candidate;
                } else if (byte == '\n') {
                    state = State::kLineStart;
                    line_start = offset + static_cast<off_t>(i) + 1;
                } else if (!IsBlank(byte)) {
                    state = State::kRestOfLine;
                }
                ++i;
                break;
            }
            if (found < 0) {
                continue;
            }
            state = State::kRestOfLine;
            if (line_start < ours_end) {
                continue; // a line of a block of ours found before
            }
            if (found == 0 && IsOurBlockAt(fd, line_start - posting_line, size, name)) {
                found_ours = true;
                ours_end = line_start - posting_line + block_length;
                continue;
            }
            verdict->kind = AliasFileVerdict::kTaken;
            verdict->address = found;
            return 0;
        }
        offset += got;
    }
    verdict->kind = found_ours ? AliasFileVerdict::kOurs : AliasFileVerdict::kFree;
    return 0;
}
