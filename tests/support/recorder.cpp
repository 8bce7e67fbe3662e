// A stand-in for the alias database rebuild. It writes down how it was
// started, to "<argv[0]>.record", and exits with the status found in
// "<argv[0]>.status" (0 when there is none). It learns nothing from its
// environment, which alias-wrapper replaces.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

std::string Slurp(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        std::fclose(file);
    }
    return text;
}

// The descriptors open in this process, with what each one names.
std::string OpenDescriptors()
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return "?";
    int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char target[4096] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        list += std::string(entry->d_name) + "=" + (length > 0 ? target : "?") + "\n";
    }
    closedir(dir);
    return list;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 1 || argv[0] == nullptr)
        return 99;
    std::string base = argv[0];
    std::string record = "argc " + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        record += "argv " + std::string(argv[i]) + "\n";
    for (char **variable = environ; *variable != nullptr; ++variable)
        record += "env " + std::string(*variable) + "\n";
    std::string status = Slurp("/proc/self/status");
    for (const char *key : {"Umask:", "Uid:", "Gid:", "Groups:", "SigBlk:", "SigIgn:"}) {
        std::size_t at = status.find(std::string("\n") + key);
        if (at != std::string::npos)
            record += status.substr(at + 1, status.find('\n', at + 1) - at);
    }
    record += "fds\n" + OpenDescriptors();

    std::string path = base + ".record";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) || close(fd) != 0)
        return 98;
    std::string exit_status = Slurp(base + ".status");
    return exit_status.empty() ? 0 : std::atoi(exit_status.c_str());
}
