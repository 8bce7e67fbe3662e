// SPDX-License-Identifier: MIT
#include "addresses.h"

#include <errno.h>
#include <pwd.h>
#include <string.h>

#include <algorithm>
#include <cstddef>

#include "list_addresses.h"

namespace {

// No argument is longer than the kernel's MAX_ARG_STRLEN (32 pages, the
// terminating NUL included), so a list name always fits.
constexpr std::size_t kLongestName = 32 * 4096 - 1;

// Mail to these must always reach the administrator: RFC 5321 requires
// postmaster, and the agents send their bounces as mailer-daemon.
constexpr const char *kMailSystemNames[] = {"postmaster", "mailer-daemon"};

// Address k of the list, lower-cased, into address; false if the name is
// longer than any argument can be.
bool LowerCaseAddress(const char *name, int k, char *address, std::size_t size)
{
    std::size_t length = strlen(name);
    const char *suffix = kListAddressSuffixes[k];
    if (length + strlen(suffix) >= size) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        char byte = name[i];
        address[i] = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
    }
    memcpy(address + length, suffix, strlen(suffix) + 1);
    return true;
}

// The owner- prefix, compared without regard to ASCII case.
bool NamesDeliveryErrors(const char *name)
{
    static constexpr char kOwner[] = "owner-";
    for (std::size_t i = 0; i < sizeof kOwner - 1; ++i) {
        char byte = name[i];
        if ((byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte) != kOwner[i]) {
            return false; // a shorter name ends at its NUL, which differs
        }
    }
    return true;
}

bool IsMailSystemName(const char *address)
{
    return std::ranges::any_of(
        kMailSystemNames, [address](const char *reserved) { return strcmp(address, reserved) == 0; });
}

// The first of name's first addresses addresses (alias_scan.h's order)
// that is taken, or that the name service cannot answer for.
TakenAddress FindTakenOf(const char *name, int addresses)
{
    TakenAddress taken;
    char address[kLongestName + sizeof "-request"];
    // The name service needs room for the whole line of the account
    // database it is reading, whichever account that is: one long comment
    // anywhere in /etc/passwd makes every lookup with a small buffer fail
    // with ERANGE. A megabyte is more than any real entry; it is static,
    // so that the stack stays small, and only the pages used are touched.
    static char entry[1024 * 1024];
    for (int k = 0; k < addresses; ++k) {
        taken.address = k;
        if (!LowerCaseAddress(name, k, address, sizeof address)) {
            taken.kind = TakenAddress::kUnknown;
            taken.error = ENAMETOOLONG;
            return taken;
        }
        if (IsMailSystemName(address)) {
            taken.kind = TakenAddress::kMailSystem;
            return taken;
        }
        struct passwd account;
        struct passwd *found = nullptr;
        int error = getpwnam_r(address, &account, entry, sizeof entry, &found);
        if (found != nullptr) {
            taken.kind = TakenAddress::kAccount;
            return taken;
        }
        // Not found is a 0 with no entry; anything else means the answer
        // is unknown, and an unknown account may well exist.
        if (error != 0) {
            taken.kind = TakenAddress::kUnknown;
            taken.error = error;
            return taken;
        }
    }
    taken.kind = TakenAddress::kFree;
    return taken;
}

} // namespace

TakenAddress FindAddressTakenHere(const char *name)
{
    if (NamesDeliveryErrors(name)) {
        TakenAddress taken;
        taken.kind = TakenAddress::kDeliveryErrors;
        return taken;
    }
    return FindTakenOf(name, kListAddresses);
}

TakenAddress FindAddressAloneTakenHere(const char *address)
{
    return FindTakenOf(address, 1);
}

std::size_t PartBeforeDelimiter(const char *name, const char *delimiters)
{
    const std::size_t part = strcspn(name, delimiters);
    return name[part] == '\0' ? 0 : part;
}
