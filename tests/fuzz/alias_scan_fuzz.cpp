// SPDX-License-Identifier: MIT
// libFuzzer: arbitrary alias file bytes and a list name. The scan must
// not crash, and its verdict must agree with a plain reference: split the
// file into lines, read each line's key as the agents do (quoting,
// comments, brackets, white space and the domain part taken away), compare
// it folded with the list's three addresses (an uncertain key: each
// address it agrees with as far as both go), and let a key stand in this
// build's own block for the list, byte for byte, only when that block is
// found there.
// Input: byte 0 chooses whether the block is spliced into the file and
// byte 1 where; then the name (mapped onto the name rule's alphabet) up
// to the first line feed; the rest is the file.

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "alias_block.h"
#include "alias_scan.h"

namespace {

std::string Folded(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Block(const std::string &name)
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

Key ReadKey(const std::string &line)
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
        } else if (std::string(" \t\r\f\v<>").find(c) == std::string::npos) {
            keep(c);
        }
    }
    key.uncertain = stray || quoted || depth > 0 || escaped || colon_inside;
    return key;
}

bool Names(const Key &key, const std::string &address)
{
    std::string local = Folded(key.local);
    if (key.uncertain)
        return local.compare(0, address.size(), address, 0, local.size()) == 0;
    return key.ended && local == address;
}

AliasFileVerdict Reference(const std::string &file, const std::string &name)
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    static const char kFirst[] = "aAbBdDrRq0";
    static const char kLater[] = "aAbBdDmMiInNrReEqQuUsStT0-_.";
    const bool splice = (data[0] & 1) != 0;
    const std::size_t where = data[1];
    std::string name;
    std::size_t at = 2;
    for (; at < size && data[at] != '\n' && name.size() < 40; ++at)
        name += name.empty() ? kFirst[data[at] % (sizeof kFirst - 1)] : kLater[data[at] % (sizeof kLater - 1)];
    if (name.empty() || !LegalListName(name.c_str()))
        return 0;
    std::string file(reinterpret_cast<const char *>(data + at), size - at);
    if (splice)
        file.insert(file.size() * where / 255, Block(name));

    int fd = memfd_create("aliases", MFD_CLOEXEC);
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        std::abort();
    AliasFileVerdict got;
    int error = ScanAliasFile(fd, static_cast<off_t>(file.size()), name.c_str(), &got);
    close(fd);
    AliasFileVerdict expected = Reference(file, name);
    if (error != 0 || got.kind != expected.kind ||
        (got.kind == AliasFileVerdict::kTaken && got.address != expected.address)) {
        std::fprintf(stderr, "FINDING: scan says %d/%d, reference %d/%d for name %s\n", got.kind, got.address,
                     expected.kind, expected.address, name.c_str());
        std::abort();
    }
    return 0;
}
