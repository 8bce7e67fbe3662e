// SPDX-License-Identifier: MIT
// The reference scan of an alias file, written for clarity, not speed: split
// the file into lines and entries, read each entry's key as postfix and
// sendmail do (quoting, comments, brackets, white space and the domain
// part taken away, continuation lines joined until a ':' ends it) and
// each line's first word as exim and OpenSMTPD do, compare each reading
// folded with the list's three addresses (an uncertain key: each address
// it agrees with as far as both go), and let a key stand in this build's
// own block for the list, byte for byte, only when that block is found
// there. The fuzz target and the differential test hold the scan to it.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alias_block.h"
#include "alias_scan.h"

namespace scan_reference {


inline std::string Folded(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline std::string Block(const std::string &name)
{
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name.c_str(), pieces);
    std::string block;
    for (const struct iovec &piece : pieces)
        block.append(static_cast<const char *>(piece.iov_base), piece.iov_len);
    return block;
}

// A line's key, read in one go: its local part, whether a ':' ended it,
// and whether it can be read with certainty.
struct Key {
    std::string local;
    std::string raw;  // the local part before the folding of its UTF-8
    bool ended = false;
    bool uncertain = false;
};

// The local part as postfix folds its UTF-8: each character whose full
// case folding is ASCII letters (sharp s, long s, capital sharp s, the
// Kelvin sign, the ligatures U+FB00 to U+FB06) replaced by them; any
// other byte kept.
inline std::string Utf8Folded(const std::string &local)
{
    static const std::pair<std::string_view, std::string_view> kFolds[] = {{"\xc3\x9f", "ss"}, {"\xc5\xbf", "s"},
        {"\xe1\xba\x9e", "ss"}, {"\xe2\x84\xaa", "k"}, {"\xef\xac\x80", "ff"}, {"\xef\xac\x81", "fi"},
        {"\xef\xac\x82", "fl"}, {"\xef\xac\x83", "ffi"}, {"\xef\xac\x84", "ffl"}, {"\xef\xac\x85", "st"},
        {"\xef\xac\x86", "st"}};
    std::string folded;
    for (std::size_t i = 0; i < local.size();) {
        bool replaced = false;
        for (const auto &[utf8, ascii] : kFolds) {
            if (local[i] != utf8[0])
                continue;
            if (std::string_view(local).substr(i, utf8.size()) == utf8) {
                folded += ascii;
                i += utf8.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            folded += local[i++];
    }
    return folded;
}

inline Key ReadKey(const std::string &line)
{
    Key key;
    bool quoted = false, escaped = false, domain = false, stray = false, colon_inside = false;
    int depth = 0;
    auto keep = [&](char c) {
        if (!domain)
            key.local += c;
    };
    for (char c : line) {
        if (escaped && c == ':' && !quoted && depth == 0) {
            // sendmail ends a key at its first ':', escaped too.
            key.ended = true;
            key.uncertain = stray;
            key.raw = key.local;
            key.local = Utf8Folded(key.local);
            return key;
        }
        if (escaped) {
            escaped = false;
            colon_inside |= c == ':';
            if (depth == 0)
                keep(c);
        } else if (c == '\\') {
            escaped = true;
        } else if (quoted) {
            if (c == '"')
                quoted = false;
            else {
                colon_inside |= c == ':';
                keep(c);
            }
        } else if (depth > 0) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
            colon_inside |= c == ':';
        } else if (c == ':') {
            key.ended = true;
            key.uncertain = stray;
            key.raw = key.local;
            key.local = Utf8Folded(key.local);
            return key;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            depth = 1;
        } else if (c == ')') {
            stray = true;
        } else if (c == '@' || c == '%' || c == ';' || c == ',') {
            domain = true;
        } else if (std::string_view(" \t\r\f\v<>").find(c) == std::string_view::npos) {
            keep(c);
        }
    }
    key.uncertain = stray || quoted || depth > 0 || escaped || colon_inside;
    key.raw = key.local;
    key.local = Utf8Folded(key.local);
    return key;
}

// A line's first word: after white space, a quoted string (left open,
// uncertain) or the bytes up to white space, a ':', a NUL or the line's
// end. In the quoted string a backslash quotes the next byte, or for exim
// begins one of its escapes: \ooo (up to three octal digits), \xHH (up
// to two hex digits, none a NUL), \b \f \n \r \t \v.
inline Key ReadToken(const std::string &line, bool exim = false)
{
    Key key;
    std::size_t i = line.find_first_not_of(" \t\r\f\v");
    if (i == std::string::npos)
        return key;
    auto digit = [&](std::size_t at, int base) {
        if (at >= line.size())
            return -1;
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[at])));
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        return value < base ? value : -1;
    };
    if (line[i] == '"') {
        for (++i; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"' || c == '\0') {
                key.ended = true;
                return key;
            }
            if (c != '\\') {
                key.local += c;
                continue;
            }
            if (++i == line.size())
                break;
            const char next = line[i];
            if (!exim) {
                key.local += next;
            } else if (digit(i, 8) >= 0) {
                int value = 0;
                for (int n = 0; n < 3 && digit(i, 8) >= 0; ++n, ++i)
                    value = value * 8 + digit(i, 8);
                --i;
                key.local += static_cast<char>(value);
            } else if (next == 'x') {
                int value = 0;
                for (int n = 0; n < 2 && digit(i + 1, 16) >= 0; ++n, ++i)
                    value = value * 16 + digit(i + 1, 16);
                key.local += static_cast<char>(value);
            } else if (const char *letter = next != '\0' ? std::strchr("bfnrtv", next) : nullptr) {
                key.local += "\b\f\n\r\t\v"[letter - "bfnrtv"];
            } else {
                key.local += next;
            }
        }
        key.uncertain = true;
        return key;
    }
    for (; i < line.size() && line[i] != '\0' && std::string_view(" \t\r\f\v:").find(line[i]) == std::string_view::npos;
         ++i)
        key.local += line[i];
    key.ended = true;
    return key;
}

// sendmail's routing of an entry's key: the address inside the last angle
// brackets, a source route ("@host:") taken away, a "host!" followed to
// any host. Each '<' and '!' (quoted too) and each ':' inside angle
// brackets begins a part; '>', '@', '%', ';', ',' or the key's end (the
// first ':' outside quotes, comments and brackets) ends it; quotes,
// comments and white space are not part of it. Fed the entry's lines in
// turn: the lines that begin with a space or a tab go on with it.
class RouteReading {
public:
    // The parts that end on the line; true when the key ends on it.
    bool Line(const std::string &line, std::vector<Key> &parts)
    {
        for (char c : line) {
            if (escaped_) {
                escaped_ = false;
                if (comments_ == 0)
                    Keep(c);
            } else if (c == '\\') {
                escaped_ = true;
            } else if (comments_ > 0 && !quoted_) {
                comments_ += c == '(' ? 1 : c == ')' ? -1 : 0;
            } else if (c == '<' || c == '!' || (c == ':' && angles_ > 0)) {
                angles_ += c == '<';
                part_ = std::string();
            } else if (c == '>' || c == '@' || c == '%' || c == ';' || c == ',') {
                if (c == '>' && angles_ > 0)
                    --angles_;
                End(parts);
            } else if (c == '"') {
                quoted_ = !quoted_;
            } else if (quoted_) {
                Keep(c);
            } else if (c == ':') {
                End(parts);
                return true;
            } else if (c == '(') {
                comments_ = 1;
            } else if (c != ')' && std::string_view(" \t\r\f\v").find(c) == std::string_view::npos) {
                Keep(c);
            }
        }
        return false;
    }

    // What the key so far may name where the next line is joined to it:
    // the open part, as far as it goes; any address in an open bracket.
    std::optional<Key> AtAJoin() const
    {
        if (angles_ == 0 && !part_)
            return std::nullopt;
        Key key;
        key.local = angles_ > 0 ? std::string() : *part_;
        key.ended = true;
        key.uncertain = true;
        return key;
    }

    // The part the entry's end leaves, if any: uncertain when a quote, a
    // comment or a bracket is left open.
    std::optional<Key> Finish()
    {
        if (!part_)
            return std::nullopt;
        Key key;
        key.local = *part_;
        key.ended = true;
        key.uncertain = quoted_ || escaped_ || comments_ > 0 || angles_ > 0;
        return key;
    }

private:
    void Keep(char c)
    {
        if (part_)
            *part_ += c;
    }

    void End(std::vector<Key> &parts)
    {
        if (!part_)
            return;
        Key key;
        key.local = *part_;
        key.ended = true;
        parts.push_back(key);
        part_.reset();
    }

    std::optional<std::string> part_;
    bool quoted_ = false, escaped_ = false;
    int comments_ = 0, angles_ = 0;
};

inline bool Names(const Key &key, const std::string &address)
{
    std::string local = Folded(key.local);
    if (key.uncertain)
        return local.compare(0, address.size(), address, 0, local.size()) == 0;
    return key.ended && local == address;
}

// Whether a key that has not ended may yet name an address: its local
// part so far and some address begin one another.
inline bool MayStillName(const Key &key, const std::string (&addresses)[kListAddresses])
{
    // The start of a character that may yet fold is not compared so far.
    std::string raw = key.raw;
    for (std::size_t held = std::min<std::size_t>(2, raw.size()); held > 0; --held) {
        const std::string tail = raw.substr(raw.size() - held);
        if (Utf8Folded(tail) == tail && (tail == "\xc3" || tail == "\xc5" || tail == "\xe1" || tail == "\xe2" ||
                                         tail == "\xef" || tail == "\xe1\xba" || tail == "\xe2\x84" || tail == "\xef\xac")) {
            raw.resize(raw.size() - held);
            break;
        }
    }
    const std::string local = Folded(Utf8Folded(raw));
    for (const std::string &address : addresses) {
        if (address.compare(0, local.size(), local) == 0 || local.compare(0, address.size(), address) == 0)
            return true;
    }
    return false;
}

// sendmail and OpenSMTPD's makemap read a backslash just before a line
// feed, and the line feed, as nothing: the line goes on with the next.
// sendmail also joins a line that begins with a space or a tab. The rest
// of a line so joined, from after, as each reads it.
inline std::string JoinedRest(const std::string &file, std::size_t after, bool sendmail)
{
    std::string rest;
    for (std::size_t i = after; i < file.size(); ++i) {
        if (file[i] == '\\' && i + 1 < file.size() && file[i + 1] == '\n') {
            ++i;
        } else if (file[i] != '\n') {
            rest += file[i];
        } else if (!sendmail || i + 1 == file.size() || (file[i + 1] != ' ' && file[i + 1] != '\t')) {
            break;
        }
    }
    return rest;
}

inline AliasFileVerdict Reference(const std::string &file, const std::string &name)
{
    const std::string block = Block(name);
    const std::size_t posting = block.find('\n', 2) + 1;  // after the heading line
    AliasFileVerdict verdict;
    std::size_t ours_end = 0;
    bool ours = false;
    std::string addresses[kListAddresses];
    for (int k = 0; k < kListAddresses; ++k)
        addresses[k] = Folded(name + kListAddressSuffixes[k]);
    // True when key, read at the line that starts at start, takes an
    // address: verdict is set.
    auto takes = [&](const Key &key, std::size_t start) {
        for (int k = 0; k < kListAddresses; ++k) {
            if (!Names(key, addresses[k]) || start < ours_end)
                continue;
            if (k == 0 && !key.uncertain && start >= posting && file.compare(start - posting, block.size(), block) == 0) {
                ours = true;
                ours_end = start - posting + block.size();
                continue;
            }
            verdict.kind = AliasFileVerdict::kTaken;
            verdict.address = k;
            verdict.line = static_cast<off_t>(std::count(file.begin(), file.begin() + static_cast<long>(start), '\n') + 1);
            return true;
        }
        return false;
    };
    // An entry whose key no ':' has ended yet, and where it starts.
    std::optional<std::pair<std::string, std::size_t>> open;
    // And sendmail's entry as it routes it.
    std::optional<std::pair<RouteReading, std::size_t>> route;
    for (std::size_t start = 0; start < file.size();) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos)
            end = file.size();
        const std::string line = file.substr(start, end - start);
        const std::size_t line_start = start;
        start = end + 1;
        // A comment line neither ends an entry nor continues it; but a '#'
        // after a backslash that joins its line to the one before is part
        // of that line for sendmail.
        const bool joined_to_the_line_before = line_start >= 2 && file[line_start - 2] == '\\';
        if (line.empty() || (line[0] == '#' && !joined_to_the_line_before))
            continue;
        const bool continues = open && std::string_view(" \t\r\f\v").find(line[0]) != std::string_view::npos;
        if (open && !continues) {
            if (takes(ReadKey(open->first), open->second))
                return verdict;
            open.reset();
        }
        // sendmail continues an entry only with a space or a tab: a line
        // that begins with CR, FF or VT ends the open entry there and
        // begins one of its own (read after the line's other readings).
        const bool sendmail_entry = continues && line[0] != ' ' && line[0] != '\t';
        if (sendmail_entry && takes(ReadKey(open->first), open->second))
            return verdict;
        const bool space_or_tab = line[0] == ' ' || line[0] == '\t';
        if (route && !space_or_tab) {
            if (const std::optional<Key> part = route->first.Finish(); part && takes(*part, route->second))
                return verdict;
            route.reset();
        }
        if (!space_or_tab)
            route.emplace(RouteReading(), line_start);
        std::vector<Key> parts;  // counted after the line's other readings
        const std::size_t route_start = route ? route->second : line_start;
        // A backslash before the line feed joins the next line to this one.
        const bool joins = line.back() == '\\' && end < file.size();
        // sendmail's routing there: the part open at the backslash names
        // each address it agrees with, and an open angle bracket every one.
        std::optional<Key> routed_on;
        if (route && joins) {
            RouteReading stem = route->first;
            std::vector<Key> ignored;
            if (!stem.Line(line.substr(0, line.size() - 1), ignored))
                routed_on = stem.AtAJoin();
        }
        if (route && route->first.Line(line, parts))
            route.reset();
        // The line's readings again, read on past a backslash before its
        // line feed; after its other readings. The key's text, if one is
        // open, ends with the line. (The routing is read line by line.)
        auto joined = [&](const std::optional<std::pair<std::string, std::size_t>> &key_text, bool own_entry) {
            if (!joins)
                return false;
            const std::string stem = line.substr(0, line.size() - 1);
            const std::string makemap = stem + JoinedRest(file, start, false);
            const std::string sendmail_rest = JoinedRest(file, start, true);
            if (takes(ReadToken(makemap), line_start) || takes(ReadToken(makemap, true), line_start))
                return true;
            // sendmail's whole line: a key without a ':' in it is none.
            auto sendmails = [&](const std::string &text, std::size_t at) {
                return text.find(':') != std::string::npos && takes(ReadKey(text), at);
            };
            if (key_text && sendmails(key_text->first.substr(0, key_text->first.size() - 1) + sendmail_rest, key_text->second))
                return true;
            if (own_entry && sendmails(stem + sendmail_rest, line_start))
                return true;
            return routed_on && takes(*routed_on, route_start);
        };
        auto routed = [&]() {
            for (const Key &part : parts)
                if (takes(part, route_start))
                    return true;
            return false;
        };
        if (takes(ReadToken(line), line_start) || takes(ReadToken(line, true), line_start))
            return verdict;
        if (continues) {
            open->first += line;
        } else if (!space_or_tab) {
            open.emplace(line, line_start);
        } else {
            if (routed() || joined(std::nullopt, false))
                return verdict;
            continue;
        }
        const std::optional<std::pair<std::string, std::size_t>> key_at_line = open;
        const Key key = ReadKey(open->first);
        if (key.ended) {
            if (takes(key, open->second))
                return verdict;
            open.reset();
        } else if (!MayStillName(key, addresses)) {
            // No line can make it name an address: a line that begins
            // with CR, FF or VT begins an entry of its own now, as
            // sendmail reads it.
            open.reset();
        }
        if (sendmail_entry) {
            Key own = ReadKey(line);
            own.uncertain = own.uncertain || !own.ended;  // the next lines may go on with it
            if (takes(own, line_start))
                return verdict;
        }
        if (routed() || joined(key_at_line, sendmail_entry))
            return verdict;
    }
    if (open && takes(ReadKey(open->first), open->second))
        return verdict;
    if (route) {
        if (const std::optional<Key> part = route->first.Finish(); part && takes(*part, route->second))
            return verdict;
    }
    verdict.kind = ours ? AliasFileVerdict::kOurs : AliasFileVerdict::kFree;
    return verdict;
}

}  // namespace scan_reference
