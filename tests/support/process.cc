#include "support/process.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "support/tmpdir.h"

namespace tavtest {

ProcessResult run_command(const std::string &dir, const std::string &command) {
    const std::string out = dir + "/.stdout", err = dir + "/.stderr";
    // The command runs as one group whose output is captured: redirections
    // of its own (`cmd > file`) then still send its output where it says.
    int st = system(("{ " + command + "\n} >" + out + " 2>" + err).c_str());
    return ProcessResult{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_text(out), read_text(err)};
}

} // namespace tavtest

namespace tavtest {

int open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the listing's own descriptor
}

} // namespace tavtest
