// SPDX-License-Identifier: MIT
// One line in the system log for each run that reaches the caller check,
// as su, sudo and doas leave one for what they did as root: who called,
// for which list, and what came of it.
#pragma once

#include <cstddef>

// What a run did, put together piece by piece in memory of a fixed size.
class AuditLine {
public:
    // The caller's real IDs and the list name (shown escaped, as in the
    // refusal of an illegal name); none for a caller that is refused.
    void Caller(unsigned uid, unsigned gid, const char *name);

    // The outcome: "registered", "already registered", "refused" or
    // "failed", then the pieces of text that say more, as they are.
    template<typename... Pieces> void Outcome(const char *verdict, Pieces... pieces)
    {
        Begin(verdict, sizeof...(pieces) > 0);
        (Add(pieces), ...);
    }

    // A number among the pieces (a count of bytes, seconds).
    static const char *Number(unsigned long long value, char (&digits)[21]);

    // A signal among the pieces: "SIGTERM", as kill -l names it, or
    // "signal 40" for one that has no such name.
    static const char *SignalName(int signal, char (&name)[24]);

    // Sends the line as one datagram to /dev/log (facility authpriv),
    // without waiting: a log daemon that is stuck, or missing, never holds
    // a run, and a line that cannot be sent is dropped.
    void Send() const;

    // Sends, in place of the outcome, that signal ended the run (and what
    // it had not done yet, as before says). Only async-signal-safe calls:
    // a signal handler sends it, from a copy of the caller part.
    void SendEndedBy(int signal, const char *before) const;

private:
    void Begin(const char *verdict, bool more);
    void Add(const char *text);
    void AddEscaped(const char *name);

    static constexpr std::size_t kLongest = 1024;
    char line_[kLongest] = {};
    std::size_t caller_length_ = 0; // where the outcome begins
    std::size_t length_ = 0;
    int priority_ = 0;
};
