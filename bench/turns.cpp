// SPDX-License-Identifier: MIT
// Times commands in turns: each round runs every case once, so that a
// change in the machine's load falls on all of them alike, which timing
// one command's runs in a block does not give. The order of the cases is
// shuffled each round (the same shuffles every time), so that no case
// always follows the same one.
//
//   turns ROUNDS UID GID CASES [PAUSE]
//
// CASES is a file of one case a line: a name, a tab, a shell command run
// (as root, not timed) before each run, a tab, and the command, its words
// separated by spaces. Every command is started the same way: forked,
// given UID and GID (no supplementary groups), its standard input, output
// and error /dev/null, and executed with an empty environment. Prints one
// line a case: its name and its ROUNDS wall-clock times in seconds, in the
// order of the rounds. With PAUSE, each run waits that many seconds first
// (after its preparation), as a lone run would. Fails if a command does.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string name;
    std::string prepare;
    std::vector<std::string> words;
};

std::vector<std::string> Split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

double Now()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs words as uid and gid; the wall-clock time from the fork to the end.
double TimeOne(const std::vector<std::string> &words, uid_t uid, gid_t gid)
{
    std::vector<char *> argv;
    for (const std::string &word : words) {
        argv.push_back(const_cast<char *>(word.c_str()));
    }
    argv.push_back(nullptr);
    char *envp[] = {nullptr};
    const double start = Now();
    pid_t child = fork();
    if (child < 0) {
        std::perror("turns: fork");
        std::exit(1);
    }
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            std::perror("turns: /dev/null");
            _exit(126);
        }
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
            std::perror("turns: the identity");
            _exit(126);
        }
        execve(argv[0], argv.data(), envp);
        std::perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("turns: waitpid");
            std::exit(1);
        }
    }
    const double took = Now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "turns: %s: status %d\n", words[0].c_str(), status);
        std::exit(1);
    }
    return took;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: turns ROUNDS UID GID CASES [PAUSE]\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    const auto gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
    FILE *file = std::fopen(argv[4], "r");
    if (file == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    std::vector<Case> cases;
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        std::vector<std::string> fields = Split(text, '\t');
        if (fields.size() != 3) {
            std::fprintf(stderr, "turns: %s: not name<tab>prepare<tab>command: %s\n", argv[4], text.c_str());
            return 2;
        }
        cases.push_back({fields[0], fields[1], Split(fields[2], ' ')});
    }
    std::fclose(file);

    const double pause = argc == 6 ? std::atof(argv[5]) : 0.0;
    const timespec pause_time {static_cast<time_t>(pause),
                               static_cast<long>((pause - static_cast<double>(static_cast<time_t>(pause))) * 1e9)};

    std::vector<std::vector<double>> times(cases.size());
    std::vector<std::size_t> order(cases.size());
    for (std::size_t c = 0; c < order.size(); ++c) {
        order[c] = c;
    }
    std::mt19937 shuffles(20261226);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffles);
        for (std::size_t c : order) {
            if (!cases[c].prepare.empty() && std::system(cases[c].prepare.c_str()) != 0) {
                std::fprintf(stderr, "turns: %s: the preparation failed\n", cases[c].name.c_str());
                return 1;
            }
            if (pause > 0.0) {
                nanosleep(&pause_time, nullptr);
            }
            times[c].push_back(TimeOne(cases[c].words, uid, gid));
        }
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::printf("%s", cases[c].name.c_str());
        for (double took : times[c]) {
            std::printf(" %.9f", took);
        }
        std::printf("\n");
    }
    return 0;
}
