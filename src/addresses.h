// SPDX-License-Identifier: MIT
// Whether the machine already delivers mail to an address that a new
// list would take, outside the alias file: the mail system's own names
// and the local accounts, which an alias would override.
#pragma once

#include <cstddef>

struct TakenAddress {
    enum Kind {
        kFree,
        kMailSystem, // postmaster or mailer-daemon
        kDeliveryErrors, // owner-X: the agents send the delivery errors of X there
        kAccount, // a local account, through the system's name service
        kUnknown, // the name service failed: error says why
    };
    Kind kind = kFree;
    int address = 0; // which of the list's addresses (see alias_scan.h)
    int error = 0;
};

// A name that begins with "owner-" (in any case) is taken whatever else
// is true: both agents send the delivery errors of an alias X to owner-X
// when it exists, and X may be added later. Otherwise looks at the list's
// addresses in order, each lower-cased (the agents fold alias names and
// their local delivery looks up the folded name), each looked up once;
// the first that is taken, or that the name service cannot answer for,
// is the result.
TakenAddress FindAddressTakenHere(const char *name);

// The same for one address alone, the part of a name before a recipient
// delimiter: the mail system's own names and the local accounts.
TakenAddress FindAddressAloneTakenHere(const char *address);

// How many bytes of name stand before its first recipient delimiter (a
// byte of delimiters): an agent that splits addresses there delivers mail
// for an address that no alias names to that part. 0 when name holds no
// delimiter, or begins with one.
std::size_t PartBeforeDelimiter(const char *name, const char *delimiters);
