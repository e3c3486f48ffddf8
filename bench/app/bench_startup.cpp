// bench_startup [RUNS]: the program's start-up time to its first painted window and its peak
// resident memory, beside a bare Qt window with the same widgets, run alternately in one go.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample
{
    double ms = 0;
    long maxRssKb = 0;
};

bool runOnce(const std::string& child, bool bare, Sample& out)
{
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        close(pipeFd[0]);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        if (bare)
            execl(child.c_str(), child.c_str(), "--bare", nullptr);
        else
            execl(child.c_str(), child.c_str(), nullptr);
        _exit(127);
    }
    close(pipeFd[1]);
    char buf[16] = {};
    const ssize_t n = read(pipeFd[0], buf, sizeof buf - 1); // "shown"
    const auto shown = std::chrono::steady_clock::now();
    close(pipeFd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    out.ms = std::chrono::duration<double, std::milli>(shown - start).count();
    out.maxRssKb = usage.ru_maxrss;
    return true;
}

void report(const char* name, std::vector<Sample> s)
{
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    long rss = 0;
    for (const auto& x : s)
        rss = std::max(rss, x.maxRssKb);
    std::printf("%-8s start-up median %7.1f ms  p90 %7.1f ms  peak RSS %6.1f MiB  (%zu runs)\n",
                name, s[s.size() / 2].ms, s[s.size() * 9 / 10].ms, rss / 1024.0, s.size());
}

} // namespace

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::string self = argv[0];
    const std::string child = self.substr(0, self.rfind('/') + 1) + "bench_startup_child";
    std::vector<Sample> ulvane, bare;
    for (int i = 0; i < runs; ++i) {
        Sample a, b;
        if (!runOnce(child, false, a) || !runOnce(child, true, b)) {
            std::fprintf(stderr, "bench_startup: a run failed (is %s built?)\n", child.c_str());
            return 1;
        }
        ulvane.push_back(a);
        bare.push_back(b);
    }
    report("ulvane", ulvane);
    report("bare", bare);
    auto median = [](std::vector<Sample> s) {
        std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
        return s[s.size() / 2];
    };
    const Sample u = median(ulvane), b = median(bare);
    std::printf("ratio    start-up %.2f  peak RSS %.2f\n", u.ms / b.ms,
                double(u.maxRssKb) / double(std::max(1L, b.maxRssKb)));
    return 0;
}
