// SPDX-License-Identifier: MIT
#include "alias_scan.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "alias_block.h"
#include "candidate_search.h"
#include "key_syntax.h"

namespace {

// The file is read in pieces of this size, on the stack (the run refuses
// a stack limit too small for it): smaller pieces measured slower, more
// calls for the same copy.
constexpr std::size_t kChunk = std::size_t {128} * 1024;

// Reads up to length bytes at offset; fewer only at the end of the file.
ssize_t ReadAt(int fd, char *buffer, std::size_t length, off_t offset)
{
    ssize_t got;
    do {
        got = pread(fd, buffer, length, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The number of the line that starts at line_start, counted again from
// the file's start through buffer, so that the scan itself counts
// nothing: a refusal says where the line is.
int Taken(int fd, off_t line_start, int address, char (&buffer)[kChunk], AliasFileVerdict *verdict)
{
    off_t line = 1;
    for (off_t offset = 0; offset < line_start;) {
        const off_t left = line_start - offset;
        const ssize_t got =
            ReadAt(fd, buffer, left < static_cast<off_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk, offset);
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;
        }
        for (const char *at = buffer, *end = buffer + got;
             (at = static_cast<const char *>(memchr(at, '\n', static_cast<std::size_t>(end - at)))) != nullptr; ++at) {
            ++line;
        }
        offset += got;
    }
    verdict->kind = AliasFileVerdict::kTaken;
    verdict->address = address;
    verdict->line = line;
    return 0;
}

// True for the line at buffer[at] (at 0, or after a line feed) when it is
// a comment: it begins with a '#' that no backslash before the line feed
// joins to the line before (sendmail reads such a '#' as part of that
// line). A piece is read with the two bytes before the scan's place in it;
// a line whose byte before its line feed is not in the buffer is taken as
// a comment.
bool IsCommentLine(const char *buffer, std::size_t at)
{
    const bool joined = at >= 2 && buffer[at - 2] == '\\';
    return !joined && buffer[at] == '#';
}

// True for the line at buffer[at] when it begins an entry of sendmail's.
bool BeginsAnEntry(const char *buffer, std::size_t at)
{
    const char first = buffer[at];
    return first != ' ' && first != '\t' && first != '\n' && !IsCommentLine(buffer, at);
}

// How much of a piece of the file the scan reads before it reads on from
// there: up to the start of its last entry after from (a line that begins
// with neither white space nor a '#'), which the scan then reads from its
// first line; else to its last line feed; else all of it. So an entry of
// sendmail's runs across pieces only where its key has been read: one that
// began in an earlier piece is the last the scan read from its start.
std::size_t UpToTheLastEntry(const char *buffer, std::size_t from, std::size_t got)
{
    std::size_t last_line = 0;
    for (std::size_t end = got; end > from + 1;) {
        const void *line_feed = memrchr(buffer + from, '\n', end - 1 - from);
        if (line_feed == nullptr) {
            break;
        }
        end = static_cast<std::size_t>(static_cast<const char *>(line_feed) - buffer) + 1;
        last_line = last_line == 0 ? end : last_line;
        if (BeginsAnEntry(buffer, end)) {
            return end;
        }
    }
    return last_line != 0 ? last_line : got;
}

// Where the '<' and '!' of a piece of the file stand, each looked for with
// memchr only as the scan passes the last one found: a piece without them
// costs two passes of memchr, not a test in the candidate search's steps.
class RoutingBytes {
public:
    void Reset(const char *buffer, std::size_t length)
    {
        buffer_ = buffer;
        length_ = length;
        angle_ = bang_ = 0;
        angle_known_ = bang_known_ = false;
    }

    // The first at or after from (which never goes back), length if none.
    std::size_t First(std::size_t from)
    {
        return std::min(Next('<', from, angle_, angle_known_), Next('!', from, bang_, bang_known_));
    }

private:
    std::size_t Next(char byte, std::size_t from, std::size_t &at, bool &known)
    {
        if (!known || at < from) {
            const void *found = from < length_ ? memchr(buffer_ + from, byte, length_ - from) : nullptr;
            at = found == nullptr ? length_ : static_cast<std::size_t>(static_cast<const char *>(found) - buffer_);
            known = true;
        }
        return at;
    }

    const char *buffer_ = nullptr;
    std::size_t length_ = 0;
    std::size_t angle_ = 0;
    std::size_t bang_ = 0;
    bool angle_known_ = false;
    bool bang_known_ = false;
};

// sendmail may route a key through a '<' or a '!' anywhere in it, so a
// line that holds one is a candidate too: the start of the first such line
// before the candidate line at before, but for the line that from is in
// (whose key the scan has read, or which has none); before if none.
std::size_t FirstRoutingLine(const char *buffer, std::size_t from, std::size_t before, RoutingBytes &routing)
{
    const void *line_feed = memchr(buffer + from, '\n', before - from);
    if (line_feed == nullptr) {
        return before;
    }
    const std::size_t next_line = static_cast<std::size_t>(static_cast<const char *>(line_feed) - buffer) + 1;
    const std::size_t at = routing.First(next_line);
    if (at >= before) {
        return before;
    }
    const void *start = memrchr(buffer + next_line, '\n', at - next_line);
    return start == nullptr ? next_line : static_cast<std::size_t>(static_cast<const char *>(start) - buffer) + 1;
}

// True when the line at buffer[at] may hold a '<' or a '!': it does, or
// it runs on past the buffer.
bool LineMayRoute(const char *buffer, std::size_t at, std::size_t length)
{
    const void *line_feed = memchr(buffer + at, '\n', length - at);
    const std::size_t end =
        line_feed == nullptr ? length : static_cast<std::size_t>(static_cast<const char *>(line_feed) - buffer);
    return line_feed == nullptr || memchr(buffer + at, '<', end - at) != nullptr ||
        memchr(buffer + at, '!', end - at) != nullptr;
}

// For a line at buffer[at] that begins with a space or a tab, reached
// past lines the scan did not read: whether it goes on with an entry of
// sendmail's whose key no ':' has ended, route made to have read the
// entry's lines before it. The entry begins at the last line before that
// begins with neither white space nor a '#' (entry_start is set to it);
// it goes on no further back than a line at closed_through, whose entry's
// key had ended. Where the entry's first line is not in the buffer, the
// entry is the one that runs into the buffer from before it: none where
// the buffer begins the file (at_file_start), one whose key has ended
// where closed_before, and else one whose start is unknown, taken to go
// on (entry_start is at then).
bool RouteGoesOn(const char *buffer, std::size_t at, bool at_file_start, std::ptrdiff_t closed_through,
    bool closed_before, RouteReader &route, std::size_t *entry_start)
{
    std::size_t entry = at;
    bool found = false;
    while (entry > 0) {
        const void *line_feed = entry > 1 ? memrchr(buffer, '\n', entry - 1) : nullptr;
        if (line_feed == nullptr && !at_file_start) {
            break; // the line before begins in an earlier piece
        }
        entry = line_feed == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char *>(line_feed) - buffer) + 1;
        if (static_cast<std::ptrdiff_t>(entry) <= closed_through) {
            return false;
        }
        if (BeginsAnEntry(buffer, entry)) {
            found = true;
            break;
        }
    }
    *entry_start = found ? entry : at;
    if (!found) {
        route.Start(true);
        return !at_file_start && !closed_before;
    }
    route.Start();
    for (std::size_t i = entry; i < at; ++i) {
        const auto byte = static_cast<unsigned char>(buffer[i]);
        if (byte == '#' && buffer[i - 1] == '\n' && IsCommentLine(buffer, i)) {
            i = static_cast<std::size_t>(static_cast<const char *>(memchr(buffer + i, '\n', at - i)) - buffer);
        } else if (byte != '\n' && route.Take(byte) == KeyStep::kEnded) {
            return false;
        }
    }
    route.TakeNamed(); // the lines that the search passed over hold no part
    return true;
}

// What the readings of a line name when it is read on past a backslash
// just before its line feed: one address each, or -1.
struct JoinedReadings {
    int by_token = -1;
    int by_key = -1;
    int by_sendmail_key = -1;
    int by_route = -1;

    bool NamesAny() const { return by_token >= 0 || by_key >= 0 || by_sendmail_key >= 0 || by_route >= 0; }
};

// sendmail (its alias reading's contline) and OpenSMTPD's makemap (its
// fparseln) take away a backslash just before a line feed and read the
// next line as the rest of this one; sendmail joins the lines that begin
// with a space or a tab to it too. So the readings still open at such a
// backslash, each a copy (nullptr for one that is not), are read on from
// buffer[at], the line after it, with the backslashes and line feeds they
// take away passed over: the token as far as makemap's line goes, the
// keys as far as sendmail's. Bytes past got are not in the buffer: the
// line ends there only where the file does. (sendmail's routing is read
// line by line, RouteReader::AtAJoin for what is open at the backslash.)
JoinedReadings ReadOnPastTheJoin(const char *buffer, std::size_t at, std::size_t got, bool file_ends_there,
    const TokenReader *token, const KeyReader *key, const KeyReader *sendmail_key)
{
    std::optional<TokenReader> joined_token;
    std::optional<KeyReader> joined_key;
    std::optional<KeyReader> joined_sendmail_key;
    if (token != nullptr) {
        joined_token.emplace(*token);
    }
    if (key != nullptr) {
        joined_key.emplace(*key);
    }
    if (sendmail_key != nullptr) {
        joined_sendmail_key.emplace(*sendmail_key);
    }
    JoinedReadings named;
    auto token_ends = [&]() {
        if (joined_token) {
            named.by_token = FirstOf(joined_token->Named());
            joined_token.reset();
        }
    };
    // sendmail's whole line read: a key that no ':' ended names nothing
    // unless a ':' stands in it (quoted, in a comment), where it names
    // each address it agrees with. Where the buffer ends first, the line
    // may go on: each names what it agrees with.
    auto entry_ends = [&](bool cut) {
        token_ends();
        for (auto [reader, by] :
            {std::pair {&joined_key, &named.by_key}, {&joined_sendmail_key, &named.by_sendmail_key}}) {
            if (*reader && (cut || (*reader)->HasColonInside())) {
                *by = FirstOf((*reader)->Agreeing());
            }
        }
        joined_key.reset();
        joined_sendmail_key.reset();
    };
    auto feed_key = [](std::optional<KeyReader> &reader, unsigned char byte, int *by) {
        if (!reader) {
            return;
        }
        const KeyStep step = reader->Take(byte);
        if (step == KeyStep::kEnded) {
            *by = FirstOf(reader->Named(true));
        }
        if (step != KeyStep::kGoOn) {
            reader.reset();
        }
    };
    for (std::size_t i = at; joined_token || joined_key || joined_sendmail_key; ++i) {
        if (i == got) {
            entry_ends(!file_ends_there);
            break;
        }
        const auto byte = static_cast<unsigned char>(buffer[i]);
        if (byte == '\\' && i + 1 < got && buffer[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (byte == '\n') {
            token_ends();
            if (i + 1 < got && (buffer[i + 1] == ' ' || buffer[i + 1] == '\t')) {
                continue;
            }
            entry_ends(false);
            break;
        }
        if (joined_token) {
            const KeyStep step = joined_token->Take(byte);
            if (step == KeyStep::kEnded) {
                token_ends();
            } else if (step == KeyStep::kNamesNothing) {
                joined_token.reset();
            }
        }
        feed_key(joined_key, byte, &named.by_key);
        feed_key(joined_sendmail_key, byte, &named.by_sendmail_key);
    }
    return named;
}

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

// What a scan looks for: a new list's addresses, past its own block, or
// one address alone, which every line that names it takes (a block for a
// list of that name too).
enum class Sought { kListAddresses, kAddressAlone };

int Scan(int fd, off_t size, const char *name, Sought sought, AliasFileVerdict *verdict)
{
    const bool lists_addresses = sought == Sought::kListAddresses;
    const ListKeys keys(name, lists_addresses ? kListAddresses : 1);
    // Where the posting alias stands in a block: after the two line feeds
    // and the heading line.
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    const off_t posting_line = static_cast<off_t>(pieces[0].iov_len + pieces[1].iov_len + pieces[2].iov_len);
    const off_t block_length = static_cast<off_t>(AliasBlockLength(keys.NameLength()));

    const NameStart name_start = StartOf(name, keys.NameLength());

    const CandidateSearch next_candidate_line = ChooseCandidateSearch();
    // kComment passes over a comment line inside an entry whose key goes
    // on; kRestOfLine leaves the candidate search to find the next line.
    enum class State { kLineStart, kKey, kComment, kRestOfLine };
    State state = State::kLineStart;
    off_t line_start = 0;
    KeyReader key(keys);
    TokenReader token(keys);
    bool reading_key = false; // the key reader takes this line's bytes
    bool reading_token = false; // the token reader does
    bool key_goes_on = false; // a key no ':' ended runs on into the next lines
    off_t key_start = 0; // where the line of the key reader's entry starts
    // A line that begins with CR, FF or VT goes on with an entry whose key
    // is still open for postfix, and begins an entry of its own for
    // sendmail, which the second key reader reads. What it names counts
    // when the line is left, after the other readings of the line; a key
    // that the line leaves open names all it agrees with.
    KeyReader sendmail_key(keys);
    bool reading_sendmail_key = false;
    int named_by_sendmail = -1;
    // sendmail's routing of each entry's key (its entries go on only in
    // lines that begin with a space or a tab). What a line's parts name
    // counts when the line is left, after its other readings.
    RouteReader route(keys);
    bool reading_route = false; // the route reader takes this line's bytes
    bool route_open = false; // the entry's key goes on
    bool route_followed = true; // no line since the last entry passed over
    off_t route_start = 0; // where the line of the entry starts
    int named_by_route = -1;
    // What the line's readings name when read on past a backslash before
    // its line feed; counted when the line is left, after the rest.
    JoinedReadings joined;
    off_t route_closed_through = -1; // a line whose entry's key has ended
    off_t last_entry_start = -1; // the last entry's first line before this piece's end
    RoutingBytes routing;
    off_t ours_end = 0; // a line starting before this is in a block of ours
    bool found_ours = false;

    char buffer[kChunk];
    // What a reading that named address on the line at where means: 1 for
    // a line of a block of ours (passed over), 0 when the address is taken.
    auto weigh = [&](int address, off_t where) {
        if (where < ours_end) {
            return 1; // a line of a block of ours found before
        }
        if (lists_addresses && address == 0 && IsOurBlockAt(fd, where - posting_line, size, name)) {
            found_ours = true;
            ours_end = where - posting_line + block_length;
            return 1;
        }
        return 0;
    };
    // A key that ends with its entry, no ':' in it.
    auto key_without_colon = [&]() {
        key_goes_on = false;
        const int named = FirstOf(key.Named(false));
        return named >= 0 && key_start >= ours_end ? named : -1;
    };

    // Each piece after the first is read from the start of the page that
    // holds the byte before the last one's final byte, the bytes before the
    // scan's place in it (from) read again: so the line feed before the
    // entry that the piece goes on with is in the buffer, and the byte
    // before it (whether a backslash joins the line to the one before),
    // and a walk back finds that entry's first line.
    off_t offset = 0;
    std::size_t from = 0;
    while (offset + static_cast<off_t>(from) < size) {
        const off_t left = size - offset;
        ssize_t got =
            ReadAt(fd, buffer, left < static_cast<off_t>(kChunk) ? static_cast<std::size_t>(left) : kChunk, offset);
        if (got < 0) {
            return errno;
        }
        if (static_cast<std::size_t>(got) <= from) {
            break; // cut short under us: what is gone names nothing
        }
        const std::size_t length = offset + got < size ? UpToTheLastEntry(buffer, from, static_cast<std::size_t>(got))
                                                       : static_cast<std::size_t>(got);
        // The last entry that began before this piece, which the scan read
        // from its first line at a piece's start, as it will this piece's
        // last.
        const off_t entry_before_this_piece = last_entry_start;
        if (length < static_cast<std::size_t>(got) && BeginsAnEntry(buffer, length)) {
            last_entry_start = offset + static_cast<off_t>(length);
        }
        routing.Reset(buffer, length);
        for (std::size_t i = from; i < length;) {
            const auto byte = static_cast<unsigned char>(buffer[i]);
            int by_token = -1;
            int by_key = -1;
            switch (state) {
            case State::kRestOfLine:
                route_followed = false;
                i = FirstRoutingLine(buffer, i, next_candidate_line(buffer, i, length, name_start), routing);
                if (i < length) {
                    state = State::kLineStart;
                    line_start = offset + static_cast<off_t>(i);
                } else if (buffer[length - 1] == '\n') {
                    state = State::kLineStart; // the next chunk begins a line
                    line_start = offset + static_cast<off_t>(length);
                }
                continue;
            case State::kComment: {
                const void *end = memchr(buffer + i, '\n', length - i);
                if (end == nullptr) {
                    i = length;
                    continue;
                }
                i = static_cast<std::size_t>(static_cast<const char *>(end) - buffer) + 1;
                state = State::kLineStart;
                line_start = offset + static_cast<off_t>(i);
                continue;
            }
            case State::kLineStart: {
                if (byte == '\n') {
                    ++i;
                    line_start = offset + static_cast<off_t>(i);
                    continue;
                }
                if (byte == '#' && IsCommentLine(buffer, i)) {
                    state = key_goes_on || route_open ? State::kComment : State::kRestOfLine;
                    continue;
                }
                const bool continues = key_goes_on && IsKeySpace(byte);
                if (key_goes_on && !continues) {
                    if (const int named = key_without_colon(); named >= 0) {
                        return Taken(fd, key_start, named, buffer, verdict);
                    }
                }
                reading_sendmail_key = continues && byte != ' ' && byte != '\t';
                if (reading_sendmail_key) {
                    // For sendmail the entry ended on the line before.
                    if (const int named = FirstOf(key.Named(false)); named >= 0 && key_start >= ours_end) {
                        return Taken(fd, key_start, named, buffer, verdict);
                    }
                    sendmail_key.Start();
                    named_by_sendmail = -1;
                }
                const bool space_or_tab = byte == ' ' || byte == '\t';
                if (route_open && !space_or_tab) {
                    route.Finish(); // the entry ends without a ':'
                    route_open = false;
                    if (const int named = FirstOf(route.TakeNamed()); named >= 0 && weigh(named, route_start) == 0) {
                        return Taken(fd, route_start, named, buffer, verdict);
                    }
                }
                if (!space_or_tab) {
                    route.Start();
                    route_open = route_followed = true;
                    route_start = line_start;
                } else if (!route_followed && LineMayRoute(buffer, i, length)) {
                    std::size_t entry = i;
                    route_open = RouteGoesOn(buffer, i, offset == 0, route_closed_through - offset,
                        entry_before_this_piece <= route_closed_through, route, &entry);
                    route_followed = true;
                    route_start = offset + static_cast<off_t>(entry);
                    route_closed_through = route_open ? route_closed_through : line_start;
                }
                reading_route = route_open;
                named_by_route = -1;
                // A line that begins with a space or a tab starts no key
                // of postfix's or sendmail's, only a token.
                reading_key = continues || (byte != ' ' && byte != '\t');
                if (reading_key && !continues) {
                    key.Start();
                    key_start = line_start;
                }
                key_goes_on = false;
                token.Start();
                reading_token = true;
                state = State::kKey;
                continue;
            }
            case State::kKey:
                if (byte == '\n') {
                    if (reading_token) {
                        by_token = FirstOf(token.Named());
                    }
                    if (reading_sendmail_key) {
                        named_by_sendmail = FirstOf(sendmail_key.Agreeing());
                    }
                    key_goes_on = reading_key;
                    reading_key = reading_token = reading_sendmail_key = reading_route = false;
                    state = State::kLineStart;
                } else {
                    if (byte == '\\' && i + 1 < static_cast<std::size_t>(got) && buffer[i + 1] == '\n') {
                        joined = ReadOnPastTheJoin(buffer, i + 2, static_cast<std::size_t>(got), offset + got == size,
                            reading_token ? &token : nullptr, reading_key ? &key : nullptr,
                            reading_sendmail_key ? &sendmail_key : nullptr);
                        joined.by_route = reading_route ? FirstOf(route.AtAJoin()) : -1;
                    }
                    if (reading_token) {
                        const KeyStep step = token.Take(byte);
                        reading_token = step == KeyStep::kGoOn;
                        by_token = step == KeyStep::kEnded ? FirstOf(token.Named()) : -1;
                    }
                    if (reading_key) {
                        const KeyStep step = key.Take(byte);
                        reading_key = step == KeyStep::kGoOn;
                        by_key = step == KeyStep::kEnded ? FirstOf(key.Named(true)) : -1;
                    }
                    if (reading_sendmail_key) {
                        const KeyStep step = sendmail_key.Take(byte);
                        reading_sendmail_key = step == KeyStep::kGoOn;
                        if (step == KeyStep::kEnded) {
                            named_by_sendmail = FirstOf(sendmail_key.Named(true));
                        }
                    }
                    if (reading_route) {
                        reading_route = route.Take(byte) == KeyStep::kGoOn;
                        route_open = reading_route;
                        route_closed_through = route_open ? route_closed_through : line_start;
                        if (const int named = FirstOf(route.TakeNamed()); named >= 0 && named_by_route < 0) {
                            named_by_route = named;
                        }
                    }
                    if (!reading_token && !reading_key && !reading_sendmail_key && !reading_route) {
                        state = State::kRestOfLine;
                    }
                }
                ++i;
                break;
            }
            if (by_token >= 0 && weigh(by_token, line_start) == 0) {
                return Taken(fd, line_start, by_token, buffer, verdict);
            }
            if (by_key >= 0 && weigh(by_key, key_start) == 0) {
                return Taken(fd, key_start, by_key, buffer, verdict);
            }
            if (named_by_sendmail >= 0 && state != State::kKey) {
                if (weigh(named_by_sendmail, line_start) == 0) {
                    return Taken(fd, line_start, named_by_sendmail, buffer, verdict);
                }
                named_by_sendmail = -1;
            }
            if (named_by_route >= 0 && state != State::kKey) {
                if (weigh(named_by_route, route_start) == 0) {
                    return Taken(fd, route_start, named_by_route, buffer, verdict);
                }
                named_by_route = -1;
            }
            if (state != State::kKey && joined.NamesAny()) {
                const std::pair<int, off_t> readings[] = {{joined.by_token, line_start}, {joined.by_key, key_start},
                    {joined.by_sendmail_key, line_start}, {joined.by_route, route_start}};
                joined = {};
                for (const auto &[named, where] : readings) {
                    if (named >= 0 && weigh(named, where) == 0) {
                        return Taken(fd, where, named, buffer, verdict);
                    }
                }
            }
            if (state == State::kLineStart && byte == '\n') {
                line_start = offset + static_cast<off_t>(i);
            }
        }
        const off_t next = offset + static_cast<off_t>(length);
        offset = next < 2 ? 0 : (next - 2) & ~off_t {4095};
        from = static_cast<std::size_t>(next - offset);
    }
    // A last line without a line feed, and a key that no ':' ended.
    if (state == State::kKey && reading_token) {
        if (const int named = FirstOf(token.Named()); named >= 0 && weigh(named, line_start) == 0) {
            return Taken(fd, line_start, named, buffer, verdict);
        }
    }
    if (state == State::kKey && reading_sendmail_key) {
        named_by_sendmail = FirstOf(sendmail_key.Agreeing());
    }
    if (named_by_sendmail >= 0 && weigh(named_by_sendmail, line_start) == 0) {
        return Taken(fd, line_start, named_by_sendmail, buffer, verdict);
    }
    if (named_by_route >= 0 && weigh(named_by_route, route_start) == 0) {
        return Taken(fd, route_start, named_by_route, buffer, verdict);
    }
    if (state == State::kKey && reading_key) {
        key_goes_on = true;
    }
    if (key_goes_on) {
        if (const int named = key_without_colon(); named >= 0) {
            return Taken(fd, key_start, named, buffer, verdict);
        }
    }
    if (route_open) {
        route.Finish();
        if (const int named = FirstOf(route.TakeNamed()); named >= 0 && weigh(named, route_start) == 0) {
            return Taken(fd, route_start, named, buffer, verdict);
        }
    }
    verdict->kind = found_ours ? AliasFileVerdict::kOurs : AliasFileVerdict::kFree;
    return 0;
}

} // namespace

int ScanAliasFile(int fd, off_t size, const char *name, AliasFileVerdict *verdict)
{
    return Scan(fd, size, name, Sought::kListAddresses, verdict);
}

int ScanAliasFileForAddress(int fd, off_t size, const char *address, AliasFileVerdict *verdict)
{
    return Scan(fd, size, address, Sought::kAddressAlone, verdict);
}
