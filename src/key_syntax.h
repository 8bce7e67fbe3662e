// SPDX-License-Identifier: MIT
// How the agents read the key of an alias file's line, and which of a
// list's addresses it names: the classes of bytes that the candidate
// search and the readers share, the list's addresses matched a byte at a
// time, and the three readers of a key. The key reader reads a key as
// postfix and sendmail do (RFC 822 quoting and comments, the first ':'
// ends it, continuation lines joined before it is read); the token reader
// reads the first word of a line as exim and OpenSMTPD do (white space or
// a ':' ends it); the route reader reads where sendmail may route a key
// (angle brackets, a source route, "host!"). A name is taken when any
// reading names one of its addresses. Each also tells the keys that
// cannot be read with certainty.
// Inline, as the scan runs them for every byte of a key and the candidate
// search for every line it weighs.
#pragma once

#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "list_addresses.h"

constexpr unsigned char Fold(unsigned char byte)
{
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// The white space that the agents pass over between the parts of a key,
// and that ends a token: space, tab, CR, FF and VT. A line that begins
// with one continues a key that no ':' has ended yet.
inline bool IsKeySpace(unsigned char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\f' || byte == '\v';
}

// The bytes other than a letter that a key may begin with: those the
// agents read as quoting, a comment, brackets, the end of the local part,
// white
// space (before a token, or before a key of sendmail's), and the first
// bytes of the characters that postfix folds into ASCII letters.
inline constexpr unsigned char kKeyOpeners[] = {
    '"', '\\', '@', '%', ';', ',', '<', '>', '(', ')', ' ', '\t', '\r', '\f', '\v', 0xc3, 0xc5, 0xe1, 0xe2, 0xef};
// The bytes that the readers below weigh at the start of a key: the
// openers, and those that end the key or the line.
inline constexpr unsigned char kKeyStops[] = {':', '\n'};

inline bool MayOpenAKey(unsigned char byte)
{
    return std::ranges::find(kKeyOpeners, byte) != std::end(kKeyOpeners);
}

// What a byte is worth at the start of a key that the KeyReader would read
// without a change of state: the byte folded, or kSpecial for a byte it
// weighs. No name holds 0xff, so it may stand for kSpecial too: such a
// line is only read the slow way.
inline constexpr unsigned char kSpecial = 0xff;

constexpr std::array<unsigned char, 256> KeyBytes()
{
    std::array<unsigned char, 256> bytes {};
    for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
        bytes[byte] = Fold(static_cast<unsigned char>(byte));
    }
    for (const unsigned char opener : kKeyOpeners) {
        bytes[opener] = kSpecial;
    }
    for (const unsigned char stop : kKeyStops) {
        bytes[stop] = kSpecial;
    }
    return bytes;
}

inline constexpr std::array<unsigned char, 256> kKeyBytes = KeyBytes();

// The characters whose full Unicode case folding is ASCII letters, which
// postfix (with SMTPUTF8, its default) folds a key's UTF-8 into: in
// Unicode's CaseFolding.txt, exactly these (a test holds the table to the
// Unicode data of the machine).
struct AsciiFold {
    unsigned char utf8[3];
    std::size_t length;
    const char *folded;
};
inline constexpr AsciiFold kAsciiFolds[] = {
    {{0xc3, 0x9f}, 2, "ss"}, // U+00DF sharp s
    {{0xc5, 0xbf}, 2, "s"}, // U+017F long s
    {{0xe1, 0xba, 0x9e}, 3, "ss"}, // U+1E9E capital sharp s
    {{0xe2, 0x84, 0xaa}, 3, "k"}, // U+212A Kelvin sign
    {{0xef, 0xac, 0x80}, 3, "ff"}, // U+FB00 to U+FB06, the Latin ligatures
    {{0xef, 0xac, 0x81}, 3, "fi"},
    {{0xef, 0xac, 0x82}, 3, "fl"},
    {{0xef, 0xac, 0x83}, 3, "ffi"},
    {{0xef, 0xac, 0x84}, 3, "ffl"},
    {{0xef, 0xac, 0x85}, 3, "st"},
    {{0xef, 0xac, 0x86}, 3, "st"},
};

// The three addresses of a list, or the first of them alone (the name
// itself), matched a byte at a time.
class ListKeys {
public:
    explicit ListKeys(const char *name, int addresses = kListAddresses)
        : name_(name)
        , name_length_(strlen(name))
        , addresses_(addresses)
    {
        for (int k = 0; k < kListAddresses; ++k) {
            length_[k] = name_length_ + strlen(kListAddressSuffixes[k]);
        }
    }

    std::size_t NameLength() const { return name_length_; }
    int Addresses() const { return addresses_; }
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
    int addresses_;
    std::size_t length_[kListAddresses] = {};
};

// Which of the list's addresses the bytes fed so far begin, and which
// they begin with, one bit each.
class AddressMatch {
public:
    explicit AddressMatch(const ListKeys &keys)
        : keys_(keys)
    {
    }

    void Start()
    {
        at_ = 0;
        alive_ = (1U << keys_.Addresses()) - 1;
        covered_ = 0;
    }

    void Feed(unsigned char byte)
    {
        for (int k = 0; k < kListAddresses; ++k) {
            const unsigned bit = 1U << k;
            if ((alive_ & bit) == 0) {
                continue;
            }
            if (at_ >= keys_.Length(k) || keys_.At(k, at_) != Fold(byte)) {
                alive_ &= ~bit;
            } else if (at_ + 1 == keys_.Length(k)) {
                covered_ |= bit;
            }
        }
        ++at_;
    }

    bool NoneLeft() const { return alive_ == 0 && covered_ == 0; }

    // The addresses the bytes are, whole.
    unsigned Exact() const
    {
        unsigned named = 0;
        for (int k = 0; k < kListAddresses; ++k) {
            if ((alive_ & (1U << k)) != 0 && keys_.Length(k) == at_) {
                named |= 1U << k;
            }
        }
        return named;
    }

    // The addresses the bytes agree with as far as both go: what an
    // uncertain key names.
    unsigned Agreeing() const { return alive_ | covered_; }

private:
    const ListKeys &keys_;
    std::size_t at_ = 0;
    unsigned alive_ = 0; // the addresses the bytes so far begin
    unsigned covered_ = 0; // the addresses the bytes so far begin with
};

// What one more byte of a line, not its line feed, leaves a reader with.
enum class KeyStep { kGoOn, kNamesNothing, kEnded };

// Reads a key as postfix and sendmail read it, byte by byte, and tells
// which of the list's addresses it names. RFC 822 quoting (a
// double-quoted string, a backslash before a byte), comments in
// parentheses, angle brackets and white space are taken away; an '@', a
// '%', a ';' or a ',' ends the local part, and what follows is not
// compared (the domain, sendmail's % routing or the end of its address:
// the agent counts its own host names as local, and refusing is the safe
// side). The first ':' outside quotes and comments ends the key. A key
// that no ':' has ended yet goes on in the continuation lines that
// follow (the agents join them first), past comment lines and empty ones.
//
// A key that cannot be read with certainty (a quote or a comment left
// open, a stray ')', a backslash at the end, a ':' only inside quotes or
// a comment) names every address it could: each that the bytes read
// agree with as far as both go.
class KeyReader {
public:
    explicit KeyReader(const ListKeys &keys)
        : match_(keys)
    {
    }

    void Start()
    {
        match_.Start();
        quoted_ = escaped_ = in_domain_ = stray_ = colon_inside_ = false;
        comment_depth_ = 0;
        held_length_ = 0;
    }

    KeyStep Take(unsigned char byte)
    {
        if (escaped_) {
            escaped_ = false;
            if (byte == ':' && !quoted_ && comment_depth_ == 0) {
                // sendmail's key ends at the first ':', escaped or not:
                // "victim\\:: root" is victim's there. For the others a
                // key with a ':' in it names no list.
                return KeyStep::kEnded;
            }
            colon_inside_ = colon_inside_ || byte == ':';
            if (comment_depth_ == 0) {
                Feed(byte);
            }
        } else if (byte == '\\') {
            escaped_ = true;
        } else if (quoted_) {
            if (byte == '"') {
                quoted_ = false;
            } else {
                colon_inside_ = colon_inside_ || byte == ':';
                Feed(byte);
            }
        } else if (comment_depth_ > 0) {
            comment_depth_ += byte == '(' ? 1 : byte == ')' ? -1 : 0;
            colon_inside_ = colon_inside_ || byte == ':';
        } else if (byte == ':') {
            return KeyStep::kEnded;
        } else if (byte == '"') {
            quoted_ = true;
        } else if (byte == '(') {
            comment_depth_ = 1;
        } else if (byte == ')') {
            stray_ = true;
        } else if (byte == '@' || byte == '%' || byte == ';' || byte == ',') {
            in_domain_ = true;
        } else if (byte != '<' && byte != '>' && !IsKeySpace(byte)) {
            Feed(byte);
        }
        return match_.NoneLeft() ? KeyStep::kNamesNothing : KeyStep::kGoOn;
    }

    // The addresses named, one bit each: ended is true when a ':' ended
    // the key, false when the entry did.
    unsigned Named(bool ended) const
    {
        const AddressMatch match = MatchSoFar();
        const bool uncertain = stray_ || (!ended && (quoted_ || comment_depth_ > 0 || escaped_ || colon_inside_));
        if (uncertain) {
            return match.Agreeing();
        }
        return ended ? match.Exact() : 0; // no colon at all: no key
    }

    // What a key that may still go on names: every address the bytes so
    // far agree with as far as both go.
    unsigned Agreeing() const { return MatchSoFar().Agreeing(); }

    // Whether a ':' has stood in the key where it did not end it (quoted,
    // escaped, in a comment).
    bool HasColonInside() const { return colon_inside_; }

private:
    // The match, with the bytes of a character not yet whole counted as
    // themselves.
    AddressMatch MatchSoFar() const
    {
        AddressMatch match = match_;
        for (std::size_t k = 0; k < held_length_; ++k) {
            match.Feed(held_[k]);
        }
        return match;
    }

    // One byte of the key's local part, after quoting and comments; the
    // characters that postfix folds into ASCII are compared folded.
    void Feed(unsigned char byte)
    {
        if (in_domain_) {
            return;
        }
        held_[held_length_++] = byte;
        for (;;) {
            bool begins_one = false;
            for (const AsciiFold &fold : kAsciiFolds) {
                if (memcmp(fold.utf8, held_, held_length_) != 0) {
                    continue;
                }
                if (fold.length == held_length_) {
                    for (const char *folded = fold.folded; *folded != '\0'; ++folded) {
                        match_.Feed(static_cast<unsigned char>(*folded));
                    }
                    held_length_ = 0;
                    return;
                }
                begins_one = true;
            }
            if (begins_one) {
                return; // more of the character to come
            }
            // No such character: the first byte is itself, and the rest
            // may begin one.
            match_.Feed(held_[0]);
            memmove(held_, held_ + 1, --held_length_);
            if (held_length_ == 0) {
                return;
            }
        }
    }

    AddressMatch match_;
    unsigned char held_[3] = {}; // the bytes of a character that may fold
    std::size_t held_length_ = 0;
    bool quoted_ = false;
    bool escaped_ = false;
    bool in_domain_ = false;
    bool stray_ = false;
    bool colon_inside_ = false;
    int comment_depth_ = 0;
};

// Reads the first word of a line as exim's lsearch and OpenSMTPD read a
// key: white space before it passed over (OpenSMTPD takes a line that
// begins with white space as a key of its own), then a double-quoted
// string, or bytes up to white space, a ':', a NUL (both read the line as
// a C string) or the line's end. So "victim root", "victim x: root",
// " victim: root", "victim\0: root" and "victim" alone all name victim.
// In a quoted string a backslash quotes the byte after it for OpenSMTPD;
// for exim it begins an escape of its string reading (\ooo, \xHH, \n and
// the other letters of C's), so "vic\x74im" is victim there: the string
// names what either reads. A quote left open names every address its
// bytes agree with.
class TokenReader {
public:
    explicit TokenReader(const ListKeys &keys)
        : match_(keys)
        , exim_(keys)
    {
    }

    void Start()
    {
        match_.Start();
        exim_.Start();
        phase_ = Phase::kBefore;
        escaped_ = false;
        exim_escape_ = {};
    }

    KeyStep Take(unsigned char byte)
    {
        switch (phase_) {
        case Phase::kBefore:
            if (byte == '"') {
                phase_ = Phase::kQuoted;
            } else if (!IsKeySpace(byte)) {
                phase_ = Phase::kBare;
                return TakeBare(byte);
            }
            return KeyStep::kGoOn;
        case Phase::kQuoted:
            if (!escaped_ && (byte == '"' || byte == '\0')) {
                exim_escape_.Finish(exim_);
                phase_ = Phase::kDone;
                return KeyStep::kEnded;
            }
            exim_escape_.Take(byte, exim_);
            if (escaped_) {
                escaped_ = false;
                match_.Feed(byte);
            } else if (byte == '\\') {
                escaped_ = true;
            } else {
                match_.Feed(byte);
            }
            return match_.NoneLeft() && exim_.NoneLeft() ? KeyStep::kNamesNothing : KeyStep::kGoOn;
        case Phase::kBare:
            return TakeBare(byte);
        case Phase::kBareDone:
        case Phase::kDone:
            return KeyStep::kEnded;
        }
        return KeyStep::kGoOn;
    }

    // The addresses named once the token has ended, or at the line's end.
    unsigned Named() const
    {
        switch (phase_) {
        case Phase::kBefore:
            return 0;
        case Phase::kQuoted: {
            // A quote left open; for exim, an escape the line's end cut
            // short stands for what it has.
            AddressMatch exim = exim_;
            EximEscape escape = exim_escape_;
            escape.Finish(exim);
            return match_.Agreeing() | exim.Agreeing();
        }
        case Phase::kBare:
        case Phase::kBareDone:
            break;
        case Phase::kDone:
            return match_.Exact() | exim_.Exact();
        }
        return match_.Exact();
    }

private:
    KeyStep TakeBare(unsigned char byte)
    {
        if (IsKeySpace(byte) || byte == ':' || byte == '\0') {
            phase_ = Phase::kBareDone;
            return KeyStep::kEnded;
        }
        match_.Feed(byte);
        return match_.NoneLeft() ? KeyStep::kNamesNothing : KeyStep::kGoOn;
    }

    // exim's reading of a backslash in a quoted key (its
    // string_interpret_escape): up to three octal digits, 'x' and up to
    // two hex digits, one of C's letters, or the byte itself.
    class EximEscape {
    public:
        void Take(unsigned char byte, AddressMatch &exim)
        {
            if (kind_ == Kind::kOctal && byte >= '0' && byte <= '7' && digits_ < 3) {
                Add(byte - '0', 8, exim);
                return;
            }
            if (kind_ == Kind::kHex && IsHexDigit(byte) && digits_ < 2) {
                Add(HexValue(byte), 16, exim);
                return;
            }
            Finish(exim);
            if (kind_ == Kind::kAfterBackslash) {
                Begin(byte, exim);
            } else if (byte == '\\') {
                kind_ = Kind::kAfterBackslash;
            } else {
                exim.Feed(byte);
            }
        }

        // An escape that the key's end cuts short stands for what it has.
        void Finish(AddressMatch &exim)
        {
            if (kind_ == Kind::kOctal || kind_ == Kind::kHex) {
                exim.Feed(static_cast<unsigned char>(value_));
                kind_ = Kind::kNone;
            }
        }

    private:
        enum class Kind { kNone, kAfterBackslash, kOctal, kHex };

        static bool IsHexDigit(unsigned char byte)
        {
            return (byte >= '0' && byte <= '9') || (Fold(byte) >= 'a' && Fold(byte) <= 'f');
        }
        static unsigned HexValue(unsigned char byte) { return byte <= '9' ? byte - '0' : Fold(byte) - 'a' + 10U; }

        void Begin(unsigned char byte, AddressMatch &exim)
        {
            static constexpr char kLetters[] = "bfnrtv";
            static constexpr char kBytes[] = "\b\f\n\r\t\v";
            kind_ = Kind::kNone;
            value_ = 0;
            digits_ = 0;
            if (byte >= '0' && byte <= '7') {
                kind_ = Kind::kOctal;
                Add(byte - '0', 8, exim);
            } else if (byte == 'x') {
                kind_ = Kind::kHex; // no digit after it: a NUL
            } else if (const char *letter = byte != '\0' ? strchr(kLetters, byte) : nullptr) {
                exim.Feed(static_cast<unsigned char>(kBytes[letter - kLetters]));
            } else {
                exim.Feed(byte);
            }
        }

        void Add(unsigned digit, unsigned base, AddressMatch &exim)
        {
            value_ = value_ * base + digit;
            if (++digits_ == (base == 8 ? 3 : 2)) {
                exim.Feed(static_cast<unsigned char>(value_));
                kind_ = Kind::kNone;
            }
        }

        Kind kind_ = Kind::kNone;
        unsigned value_ = 0;
        int digits_ = 0;
    };

    enum class Phase { kBefore, kQuoted, kBare, kBareDone, kDone };
    AddressMatch match_;
    AddressMatch exim_; // a quoted key as exim reads it
    Phase phase_ = Phase::kBefore;
    bool escaped_ = false;
    EximEscape exim_escape_;
};

// Reads an entry's key as sendmail's address parsing may route it, and
// tells which of the list's addresses a routed part names: sendmail takes
// the address inside the last angle brackets (the rest of the key is
// dropped), strips a source route ("@host:") and follows a "host!" to
// any host of its own. So each '<' and each '!' (in quotes too), and each
// ':' inside angle brackets, begins a part; a '>', an '@', a '%', a ';',
// a ',' or the key's end ends it, and it names the address it is, its
// quotes, comments and white space taken away. A '!' or a '<' after a
// part's first bytes makes them a host or dropped text, so they name
// nothing. The key ends at the first ':' outside quotes, comments and
// angle brackets; an entry goes on in the lines that begin with a space
// or a tab. Before its first '<' or '!' a key is the key reader's.
//
// Which host names are sendmail's own is its configuration's, so every
// "host!" is followed; and a part that a quote, a comment or a bracket
// leaves open at the entry's end names each address it agrees with.
class RouteReader {
public:
    explicit RouteReader(const ListKeys &keys)
        : part_(keys)
    {
    }

    // An entry begins. In one whose start could not be read, a ':' may
    // not end the key: it ends a part, and the key goes on.
    void Start(bool start_unknown = false)
    {
        quoted_ = escaped_ = in_part_ = false;
        comment_depth_ = angle_depth_ = 0;
        colon_ends_ = !start_unknown;
        named_ = 0;
    }

    KeyStep Take(unsigned char byte)
    {
        if (escaped_) {
            escaped_ = false;
            if (comment_depth_ == 0) {
                Feed(byte);
            }
        } else if (byte == '\\') {
            escaped_ = true;
        } else if (comment_depth_ > 0 && !quoted_) {
            comment_depth_ += byte == '(' ? 1 : byte == ')' ? -1 : 0;
        } else if (byte == '<') {
            ++angle_depth_;
            BeginPart();
        } else if (byte == '!' || (byte == ':' && angle_depth_ > 0)) {
            BeginPart();
        } else if (byte == '>') {
            angle_depth_ -= angle_depth_ > 0 ? 1 : 0;
            EndPart();
        } else if (byte == '@' || byte == ',' || byte == '%' || byte == ';') {
            EndPart();
        } else if (byte == '"') {
            quoted_ = !quoted_;
        } else if (byte == ':' && !quoted_) {
            EndPart();
            if (colon_ends_) {
                return KeyStep::kEnded;
            }
        } else if ((byte == '(' || byte == ')') && !quoted_) {
            comment_depth_ = byte == '(' ? 1 : 0; // a stray ')' is passed over
        } else if (quoted_ || !IsKeySpace(byte)) {
            Feed(byte);
        }
        return KeyStep::kGoOn;
    }

    // The entry ends without a ':' that ended its key.
    void Finish()
    {
        if (in_part_ && (quoted_ || escaped_ || comment_depth_ > 0 || angle_depth_ > 0)) {
            named_ |= part_.Agreeing();
            in_part_ = false;
        }
        EndPart();
    }

    // What the key may name where sendmail joins the next line to it (a
    // backslash before the line feed): the part being read, each address
    // it agrees with; every address where an angle bracket is open, since
    // a ':' that follows may begin a part.
    unsigned AtAJoin() const
    {
        if (angle_depth_ > 0) {
            AddressMatch any = part_;
            any.Start();
            return any.Agreeing();
        }
        return in_part_ ? part_.Agreeing() : 0;
    }

    // The addresses that the parts ended since the last call name.
    unsigned TakeNamed()
    {
        const unsigned named = named_;
        named_ = 0;
        return named;
    }

private:
    void BeginPart()
    {
        part_.Start();
        in_part_ = true;
    }

    void EndPart()
    {
        if (in_part_) {
            named_ |= part_.Exact();
            in_part_ = false;
        }
    }

    void Feed(unsigned char byte)
    {
        if (in_part_) {
            part_.Feed(byte);
        }
    }

    AddressMatch part_;
    bool quoted_ = false;
    bool escaped_ = false;
    bool in_part_ = false; // a part is being read
    bool colon_ends_ = true;
    int comment_depth_ = 0;
    int angle_depth_ = 0;
    unsigned named_ = 0;
};

// The lowest address of a set of them, one bit each; -1 for none.
inline int FirstOf(unsigned addresses)
{
    for (int k = 0; k < kListAddresses; ++k) {
        if ((addresses & (1U << k)) != 0) {
            return k;
        }
    }
    return -1;
}
