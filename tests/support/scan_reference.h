// SPDX-License-Identifier: MIT
// The reference scan of an alias file, written for clarity, not speed: split
// the file into lines, read each line's key as the agents do (quoting,
// comments, brackets, white space and the domain part taken away), compare
// it folded with the list's three addresses (an uncertain key: each
// address it agrees with as far as both go), and let a key stand in this
// build's own block for the list, byte for byte, only when that block is
// found there. The fuzz target and the differential test hold the scan to
// it.
#pragma once

#include <sys/uio.h>

#include <string>
#include <string_view>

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
    bool ended = false;
    bool uncertain = false;
};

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
            return key;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            depth = 1;
        } else if (c == ')') {
            stray = true;
        } else if (c == '@') {
            domain = true;
        } else if (std::string_view(" \t\r\f\v<>").find(c) == std::string_view::npos) {
            keep(c);
        }
    }
    key.uncertain = stray || quoted || depth > 0 || escaped || colon_inside;
    return key;
}

inline bool Names(const Key &key, const std::string &address)
{
    std::string local = Folded(key.local);
    if (key.uncertain)
        return local.compare(0, address.size(), address, 0, local.size()) == 0;
    return key.ended && local == address;
}

inline AliasFileVerdict Reference(const std::string &file, const std::string &name)
{
    const std::string block = Block(name);
    const std::size_t posting = block.find('\n', 2) + 1;  // after the heading line
    AliasFileVerdict verdict;
    std::size_t ours_end = 0;
    bool ours = false;
    for (std::size_t start = 0; start < file.size();) {
        std::size_t end = file.find('\n', start);
        if (end == std::string::npos)
            end = file.size();
        std::string line = file.substr(start, end - start);
        if (!line.empty() && line[0] != '#' && line[0] != ' ' && line[0] != '\t') {
            Key key = ReadKey(line);
            for (int k = 0; k < kListAddresses; ++k) {
                if (!Names(key, Folded(name + kListAddressSuffixes[k])) || start < ours_end)
                    continue;
                if (k == 0 && !key.uncertain && start >= posting &&
                    file.compare(start - posting, block.size(), block) == 0) {
                    ours = true;
                    ours_end = start - posting + block.size();
                    continue;
                }
                verdict.kind = AliasFileVerdict::kTaken;
                verdict.address = k;
                return verdict;
            }
        }
        start = end + 1;
    }
    verdict.kind = ours ? AliasFileVerdict::kOurs : AliasFileVerdict::kFree;
    return verdict;
}

}  // namespace scan_reference
