// bench_startup [RUNS [offscreen|x|both [LANGUAGE]]]: the program's start-up time and peak resident
// memory beside a bare Qt Widgets program that shows the same widgets (startup_bare), the two run
// alternately in one go after one warm-up run each, in two ways (or both):
//   offscreen  the offscreen platform, process start to the first paint of the main window
//              (startup_child builds the window as the program does, in process);
//   X          a private Xvfb and the xcb platform, process start to the main window mapped by
//              the X server, seen by one watcher for both programs (the installed program
//              itself, not a stand-in), which then closes the window as a user would.
// The program runs in the built-in English (LANGUAGE=en), or with LANGUAGE's translation loaded
// ("de"). It prints medians, p90 and the ratios; it asserts nothing.

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sample
{
    double ms = 0;
    long maxRssKb = 0;
};

// fork + exec with extra environment; the child's stdout goes to outFd, its chatter nowhere.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    dup2(outFd, STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    for (const std::string& e : env)
        putenv(strdup(e.c_str()));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for the child, killing it after timeoutMs; true when it ended by itself with status 0.
bool reap(pid_t pid, int timeoutMs, rusage& usage)
{
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return false;
        }
        usleep(1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Offscreen: the child prints a line at its first paint and quits.
bool offscreenRun(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, Sample& out)
{
    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> childEnv = env;
    childEnv.push_back("QT_QPA_PLATFORM=offscreen");
    const auto start = Clock::now();
    const pid_t pid = spawn(argv, childEnv, pipeFd[1]);
    close(pipeFd[1]);
    char buf[16] = {};
    const ssize_t n = read(pipeFd[0], buf, sizeof buf - 1);
    const auto shown = Clock::now();
    close(pipeFd[0]);
    rusage usage{};
    if (!reap(pid, 10000, usage) || n <= 0)
        return false;
    out.ms = std::chrono::duration<double, std::milli>(shown - start).count();
    out.maxRssKb = usage.ru_maxrss;
    return true;
}

// A private X server on a free display, ended with the object.
class Xvfb
{
public:
    bool start()
    {
        int pipeFd[2];
        if (pipe(pipeFd) != 0)
            return false;
        fcntl(pipeFd[0], F_SETFD, FD_CLOEXEC);
        m_pid = fork();
        if (m_pid == 0) {
            close(pipeFd[0]);
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDERR_FILENO);
            const std::string fd = std::to_string(pipeFd[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFd[1]);
        std::string number;
        char c;
        while (read(pipeFd[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(pipeFd[0]);
        if (number.empty())
            return false;
        m_display = ":" + number;
        return true;
    }
    ~Xvfb()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Watches the root window for top-level windows being mapped, and closes them as a window
// manager's close button does (WM_DELETE_WINDOW).
class MapWatcher
{
public:
    bool open(const std::string& display)
    {
        m_c = xcb_connect(display.c_str(), nullptr);
        if (!m_c || xcb_connection_has_error(m_c))
            return false;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, m_root, XCB_CW_EVENT_MASK, &mask);
        m_protocols = atom("WM_PROTOCOLS");
        m_delete = atom("WM_DELETE_WINDOW");
        return m_protocols && m_delete;
    }
    ~MapWatcher()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }

    // The next top-level window mapped before the deadline, or 0.
    xcb_window_t waitForMap(Clock::time_point deadline)
    {
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
                std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(e, &std::free);
                if ((e->response_type & 0x7f) != XCB_MAP_NOTIFY)
                    continue;
                auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (map->event == m_root && !map->override_redirect)
                    return map->window;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || xcb_connection_has_error(m_c))
                return 0;
            pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
            poll(&p, 1, int(left.count()));
        }
    }

    void close(xcb_window_t window)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = m_protocols;
        message.data.data32[0] = m_delete;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_c);
    }

private:
    xcb_atom_t atom(const char* name)
    {
        auto cookie = xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(m_c, cookie, nullptr), &std::free);
        return reply ? reply->atom : 0;
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_protocols = 0;
    xcb_atom_t m_delete = 0;
};

bool xRun(MapWatcher& watcher, const std::string& display, const std::string& program,
          const std::vector<std::string>& env, Sample& out)
{
    std::vector<std::string> childEnv = env;
    childEnv.push_back("QT_QPA_PLATFORM=xcb");
    childEnv.push_back("DISPLAY=" + display);
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, childEnv, devNull);
    const xcb_window_t window = watcher.waitForMap(start + std::chrono::seconds(10));
    const auto mapped = Clock::now();
    close(devNull);
    if (window)
        watcher.close(window);
    rusage usage{};
    if (!reap(pid, 10000, usage) || !window)
        return false;
    out.ms = std::chrono::duration<double, std::milli>(mapped - start).count();
    out.maxRssKb = usage.ru_maxrss;
    return true;
}

Sample median(std::vector<Sample> s)
{
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    return s[s.size() / 2];
}

void report(const char* mode, const std::vector<Sample>& program, const std::vector<Sample>& bare)
{
    auto line = [](const char* name, std::vector<Sample> s) {
        std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
        long rss = 0;
        for (const auto& x : s)
            rss = std::max(rss, x.maxRssKb);
        std::printf("  %-7s median %7.1f ms  p90 %7.1f ms  peak RSS %6.1f MiB  (%zu runs)\n", name,
                    s[s.size() / 2].ms, s[s.size() * 9 / 10].ms, static_cast<double>(rss) / 1024.0,
                    s.size());
    };
    std::printf("%s\n", mode);
    line("ulvane", program);
    line("bare", bare);
    const Sample u = median(program), b = median(bare);
    std::printf("  ratio   start-up %.2f  peak RSS %+.1f MiB\n", u.ms / b.ms,
                double(u.maxRssKb - b.maxRssKb) / 1024.0);
}

// One warm-up run each, then the two alternately.
bool measure(int runs, const std::function<bool(bool bare, Sample&)>& once,
             std::vector<Sample>& program, std::vector<Sample>& bare)
{
    Sample ignored;
    if (!once(false, ignored) || !once(true, ignored))
        return false;
    for (int i = 0; i < runs; ++i) {
        Sample a, b;
        if (!once(false, a) || !once(true, b))
            return false;
        program.push_back(a);
        bare.push_back(b);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::string self = argv[0];
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    const std::string child = dir + "bench_startup_child";
    const std::string bareProgram = dir + "bench_startup_bare";
    const std::string program = dir + "ulvane";

    // Both programs read the same empty settings folder, never the user's.
    char configDir[] = "/tmp/bench-startup.XXXXXX";
    if (!mkdtemp(configDir)) {
        std::perror("bench_startup: mkdtemp");
        return 1;
    }
    // The program in the built-in English, or with the translation named by the third argument
    // loaded; the bare program has none either way.
    const std::string language = argc > 3 ? argv[3] : "en";
    const std::vector<std::string> env{std::string("XDG_CONFIG_HOME=") + configDir,
                                       "LANGUAGE=" + language};
    int rc = 0;

    std::vector<Sample> offProgram, offBare;
    if (only == "x") {
        // the offscreen figure is left out
    } else if (measure(
                   runs,
                   [&](bool bare, Sample& s) {
                       return bare ? offscreenRun(bareProgram, {"--report-paint"}, env, s)
                                   : offscreenRun(child, {}, env, s);
                   },
                   offProgram, offBare)) {
        report("offscreen, process start to the first paint:", offProgram, offBare);
    } else {
        std::fprintf(stderr, "bench_startup: an offscreen run failed (are %s and %s built?)\n",
                     child.c_str(), bareProgram.c_str());
        rc = 1;
    }

    if (only == "offscreen") {
        rmdir(configDir);
        return rc;
    }
    Xvfb x;
    MapWatcher watcher;
    if (!x.start() || !watcher.open(x.display())) {
        std::fprintf(stderr, "bench_startup: no X server (is Xvfb installed?)\n");
        rmdir(configDir);
        return 1;
    }
    std::vector<Sample> xProgram, xBare;
    if (measure(
            runs,
            [&](bool bare, Sample& s) {
                return xRun(watcher, x.display(), bare ? bareProgram : program, env, s);
            },
            xProgram, xBare)) {
        report("X (Xvfb, xcb), process start to the main window mapped:", xProgram, xBare);
    } else {
        std::fprintf(stderr, "bench_startup: an X run failed (are %s and %s built?)\n",
                     program.c_str(), bareProgram.c_str());
        rc = 1;
    }
    rmdir(configDir);
    return rc;
}
