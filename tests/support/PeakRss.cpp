// peak-rss PROGRAM [ARGS...]: runs PROGRAM and prints its peak resident memory on stderr
// ("peak-rss: N KiB"), then exits with its status. A child spawned straight from a test
// inherits the test's own peak in that figure; forked from this small process, the figure is
// the program's.

#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: peak-rss PROGRAM [ARGS...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        ::execv(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return 2;
    std::fprintf(stderr, "peak-rss: %ld KiB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
