// SPDX-License-Identifier: MIT
// libFuzzer: arbitrary alias file bytes and a list name. The scan must
// not crash, and its verdict must agree with the reference scan
// (support/scan_reference.h).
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
#include "scan_reference.h"

using scan_reference::Block;
using scan_reference::Reference;

// output.cpp names the program in its messages.
extern const char kProgramName[] = "alias-wrapper";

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
