// SPDX-License-Identifier: MIT
#include "alias_block.h"

#include <string.h>

#include "output.h"
#include "settings.h"

namespace {

bool IsAsciiLetterOrDigit(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

// Where the pipe command's opening quote and bar go; both forms close
// with the quote alone.
constexpr const char *kPipeOpen = ALIAS_PIPE_BAR_INSIDE_QUOTES ? ": \t\"|" : ": \t|\"";

} // namespace

bool LegalListName(const char *name)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    if (!IsAsciiLetterOrDigit(bytes[0])) {
        return false; // also refuses the empty name
    }
    for (const unsigned char *p = bytes + 1; *p != '\0'; ++p) {
        if (!IsAsciiLetterOrDigit(*p) && *p != '-' && *p != '_' && *p != '.') {
            return false;
        }
    }
    return true;
}

void AliasBlockPieces(const char *name, struct iovec (&pieces)[kAliasBlockPieces])
{
    const struct iovec list = Piece(name);
    const struct iovec wrapper = Piece(WRAPPER, sizeof WRAPPER - 1);
    // One row a line of the block.
    // clang-format off
    const struct iovec block[kAliasBlockPieces] = {
        // Two line feeds, so that a file whose last line lacks one still
        // gets an empty line before the heading.
        Piece("\n\n#-- "), list, Piece(" -- mailing list aliases:\n"),
        list, Piece(kPipeOpen), wrapper, Piece(" post "), list, Piece("\"\n"),
        list, Piece("-admin"), Piece(kPipeOpen), wrapper, Piece(" mailowner "), list, Piece("\"\n"),
        list, Piece("-request"), Piece(kPipeOpen), wrapper, Piece(" mailcmd "), list, Piece("\"\n"),
        Piece("# I think we don't want this one... it'll change the unix from line...\n"),
        Piece("#owner-"), list, Piece(": \t"), list, Piece("-admin\n"),
        Piece("#"), list, Piece("-owner: \t"), list, Piece("-admin\n"),
        Piece("\n"),
    };
    // clang-format on
    memcpy(pieces, block, sizeof block);
}

std::size_t AliasBlockLength(std::size_t name_length)
{
    return 199 + 11 * name_length + 3 * (sizeof WRAPPER - 1);
}

int WriteListAliases(int fd, const char *name)
{
    struct iovec pieces[kAliasBlockPieces];
    AliasBlockPieces(name, pieces);
    return WriteFully(fd, pieces, kAliasBlockPieces);
}
