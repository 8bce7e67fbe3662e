// SPDX-License-Identifier: MIT
// libFuzzer: arbitrary bytes as a list name. The name rule must accept
// exactly the names made of the allowed bytes, and every block it lets
// through must keep the shape an agent reads: ten lines, three pipe
// aliases whose command splits into the wrapper, the command word and the
// name and ends at its closing quote, the fixed comments, and the length
// 199 + 11 x |L| + 3 x |W|.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alias_block.h"
#include "settings.h"

// output.cpp names the program in its messages.
extern const char kProgramName[] = "alias-wrapper";

namespace {

[[noreturn]] void Finding(const char *what, const std::string &name, const std::string &block)
{
    std::fprintf(stderr, "FINDING: %s\nname (%zu bytes): ", what, name.size());
    for (unsigned char byte : name)
        std::fprintf(stderr, "\\x%02x", byte);
    std::fprintf(stderr, "\nblock:\n%s\n", block.c_str());
    std::abort();
}

bool AllowedFirst(unsigned char byte)
{
    static const char kLettersAndDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return byte != 0 && std::memchr(kLettersAndDigits, byte, sizeof kLettersAndDigits - 1) != nullptr;
}

bool AllowedLater(unsigned char byte) { return AllowedFirst(byte) || byte == '-' || byte == '_' || byte == '.'; }

bool ShouldBeLegal(const std::string &name)
{
    if (name.empty() || !AllowedFirst(static_cast<unsigned char>(name[0])))
        return false;
    for (unsigned char byte : name) {
        if (!AllowedLater(byte))
            return false;
    }
    return true;
}

std::vector<std::string> Lines(const std::string &block)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = block.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(block.substr(start, end - start));
    if (start != block.size())
        lines.push_back(block.substr(start) + "<no line feed>");
    return lines;
}

// Reads "alias: \t|"program word list"" (or the bar inside the quotes) the
// way an agent would: the alias name ends at the first colon, the command
// at the first double quote after the opening one, and splits at spaces.
void CheckPipeAlias(const std::string &line, const std::string &name, const char *suffix, const char *word,
                    const std::string &block)
{
    const std::string open = ALIAS_PIPE_BAR_INSIDE_QUOTES ? "\"|" : "|\"";
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || line.compare(colon, 3 + open.size(), ": \t" + open) != 0)
        Finding("a pipe alias lacks its separator and opening", name, block);
    if (line.substr(0, colon) != name + suffix)
        Finding("a pipe alias has the wrong alias name", name, block);
    std::size_t command_start = colon + 3 + open.size();
    std::size_t close = line.find('"', command_start);
    if (close == std::string::npos || close + 1 != line.size())
        Finding("a pipe command does not end at its closing quote", name, block);
    std::vector<std::string> fields;
    std::string command = line.substr(command_start, close - command_start);
    for (std::size_t at = 0, space; at <= command.size(); at = space + 1) {
        space = command.find(' ', at);
        if (space == std::string::npos)
            space = command.size();
        fields.push_back(command.substr(at, space - at));
    }
    if (fields.size() != 3 || fields[0] != WRAPPER || fields[1] != word || fields[2] != name)
        Finding("a pipe command is not the wrapper, the command word and the name", name, block);
}

std::string WrittenBlock(const std::string &name)
{
    static const int fd = memfd_create("block", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    if (WriteListAliases(fd, name.c_str()) != 0)
        Finding("the block could not be written", name, "");
    std::string block(static_cast<std::size_t>(lseek(fd, 0, SEEK_CUR)), '\0');
    if (pread(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()))
        std::abort();
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // An argument ends at its first NUL byte.
    std::string name(reinterpret_cast<const char *>(data), size);
    name = name.substr(0, name.find('\0'));

    bool legal = LegalListName(name.c_str());
    if (legal != ShouldBeLegal(name))
        Finding(legal ? "the rule accepts a name it must refuse" : "the rule refuses a name it must accept", name, "");
    if (!legal)
        return 0;

    std::string block = WrittenBlock(name);
    if (block.size() != 199 + 11 * name.size() + 3 * (sizeof WRAPPER - 1))
        Finding("the block breaks the length rule", name, block);
    std::vector<std::string> lines = Lines(block);
    if (lines.size() != 10)
        Finding("the block is not ten lines", name, block);
    if (!lines[0].empty() || !lines[1].empty() || !lines[9].empty())
        Finding("the empty lines are not empty", name, block);
    if (lines[2] != "#-- " + name + " -- mailing list aliases:")
        Finding("the heading line is wrong", name, block);
    CheckPipeAlias(lines[3], name, "", "post", block);
    CheckPipeAlias(lines[4], name, "-admin", "mailowner", block);
    CheckPipeAlias(lines[5], name, "-request", "mailcmd", block);
    if (lines[6] != "# I think we don't want this one... it'll change the unix from line...")
        Finding("the remark line is wrong", name, block);
    if (lines[7] != "#owner-" + name + ": \t" + name + "-admin" || lines[8] != "#" + name + "-owner: \t" + name + "-admin")
        Finding("the owner alias lines are wrong", name, block);
    return 0;
}
