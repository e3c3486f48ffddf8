// kelvo-soak-idle HOST PORT COUNT SECONDS
// Holds COUNT idle TCP connections open to HOST:PORT for SECONDS: clients that connect and
// send nothing. A connection the server closes (its idle time-out) is opened again at once, so
// COUNT stay open the whole time. Prints one line at the end:
//   IDLE <count> <fewest open once all were up> <reopened after a server close> <failed connects>
// Plain POSIX, so it adds nothing of its own to the figures it stands beside.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

struct Slot
{
    int fd = -1;
    bool connected = false;
    Clock::time_point retryAt{};
};

bool startConnect(Slot& slot, const sockaddr_in& address)
{
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0)
        return false;
    slot.connected = false;
    const int rc = ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0) {
        slot.connected = true;
        return true;
    }
    if (errno == EINPROGRESS)
        return true;
    ::close(slot.fd);
    slot.fd = -1;
    return false;
}

void raiseDescriptorLimit(std::size_t wanted)
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0)
        return;
    if (r.rlim_cur >= wanted)
        return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY || r.rlim_max >= wanted ? wanted : r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: kelvo-soak-idle HOST PORT COUNT SECONDS\n");
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
        std::fprintf(stderr, "kelvo-soak-idle: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const long count = std::atol(argv[3]);
    const long seconds = std::atol(argv[4]);
    if (count < 1 || count > 100000 || seconds < 1) {
        std::fprintf(stderr, "kelvo-soak-idle: COUNT 1..100000 and SECONDS >= 1\n");
        return 2;
    }
    raiseDescriptorLimit(static_cast<std::size_t>(count) + 64);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<Slot> slots(static_cast<std::size_t>(count));
    long reopened = 0;
    long failures = 0;
    long fewestOpen = -1; // counted once all connections have been up at the same time
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;

    while (!g_stop && Clock::now() < end) {
        const auto now = Clock::now();
        for (Slot& s : slots)
            if (s.fd < 0 && now >= s.retryAt && !startConnect(s, address)) {
                ++failures;
                s.retryAt = now + std::chrono::milliseconds(100);
            }

        fds.clear();
        owners.clear();
        long open = 0;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].fd < 0)
                continue;
            open += slots[i].connected ? 1 : 0;
            fds.push_back(
                {slots[i].fd, static_cast<short>(slots[i].connected ? POLLIN : POLLOUT), 0});
            owners.push_back(i);
        }
        if (open == count && fewestOpen < 0)
            fewestOpen = count;
        if (fewestOpen >= 0 && open < fewestOpen)
            fewestOpen = open;

        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            Slot& s = slots[owners[k]];
            if (!s.connected) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0) {
                    s.connected = true;
                    continue;
                }
                ++failures;
                s.retryAt = Clock::now() + std::chrono::milliseconds(100);
            } else {
                char buffer[512];
                if (::read(s.fd, buffer, sizeof buffer) > 0)
                    continue; // an idle client is sent nothing, but reads whatever comes
                ++reopened;
            }
            ::close(s.fd);
            s.fd = -1;
            s.connected = false;
        }
    }
    for (Slot& s : slots)
        if (s.fd >= 0)
            ::close(s.fd);
    std::printf("IDLE %ld %ld %ld %ld\n", count, fewestOpen < 0 ? 0 : fewestOpen, reopened,
                failures);
    return 0;
}
