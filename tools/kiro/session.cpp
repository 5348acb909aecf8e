// The receive loop and the endpoint session shared by the commands.
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/kiro/tool.h"

namespace kiro_tool {

namespace {

using clock = std::chrono::steady_clock;

int signal_fd = -1;

// Datagrams handled before the loop looks at the signals again.
constexpr int batch = 64;

} // namespace

bool watch_stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    return signal_fd >= 0;
}

loop_end receive_loop(int fd, const std::function<bool()> &receive_one,
                      const std::function<bool()> &done, std::optional<clock::time_point> deadline)
{
    loop_end end;
    auto past_deadline = [&] { return deadline && clock::now() >= *deadline; };
    for (;;) {
        if (done())
            return end;
        if (past_deadline()) {
            end.deadline = true;
            return end;
        }
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0) {
            if (errno == EINTR)
                continue;
            end.failed = true;
            return end;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                end.signal = static_cast<int>(info.ssi_signo);
                return end;
            }
        }
        if (fds[1].revents == 0)
            continue;
        for (int i = 0; i < batch; ++i) {
            if (!receive_one() || done() || past_deadline())
                break;
        }
    }
}

std::optional<session> session::open(std::uint32_t id, std::string *why)
{
    kiro_handler *h = kiro_create_handler(id);
    if (h == nullptr) {
        *why = "cannot create endpoint " + std::to_string(id) + " (is the id taken?)";
        return std::nullopt;
    }
    return session(h);
}

session::~session()
{
    // Tells the other endpoints that this one is gone.
    kiro_destroy_handler(handler_);
}

loop_end session::run(std::optional<clock::time_point> deadline, const std::function<bool()> &done)
{
    kiro_handler *h = handler_;
    return receive_loop(
        kiro_get_sockfd(h), [h] { return kiro_receive(h) != KIRO_ERR_NOTHING; }, done, deadline);
}

std::optional<std::uint32_t> free_port(std::string *why)
{
    // Binding to port 0 asks the kernel for a port, as for any socket that was not bound;
    // the socket is closed at once and the endpoint binds the number itself. The kernel
    // hands the process id to the process's own sockets only, and counts its own range
    // downwards, so nothing takes the number in between.
    const int fd = network_init();
    if (fd < 0) {
        *why = std::string("cannot open a netlink socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    sockaddr_nl addr{};
    socklen_t size = sizeof addr;
    const bool ok = network_bind(fd, 0, 0) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size) == 0 &&
                    addr.nl_pid != 0;
    const int err = errno;
    network_release(fd);
    if (!ok) {
        *why = std::string("cannot get a port from the kernel: ") + std::strerror(err);
        return std::nullopt;
    }
    return addr.nl_pid;
}

bool is_network_id(std::uint32_t mid)
{
    return mid > KIRO_MID_CONTROL_MAX && mid <= KIRO_MID_NETWORK_MAX;
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> neighbour_table(kiro_handler *h)
{
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> table;
    g_network_module.send_mutex_lock(h->mutex);
    for (list_head *node = h->neighbors.next; node != &h->neighbors; node = node->next) {
        const auto *n = reinterpret_cast<const kiro_neighbor *>(node);
        table.emplace_back(n->id, std::vector<std::uint32_t>(n->mids, n->mids + n->mid_count));
    }
    g_network_module.send_mutex_unlock(h->mutex);
    return table;
}

std::vector<std::uint32_t> neighbours_for(kiro_handler *h, std::uint32_t mid)
{
    std::vector<std::uint32_t> ids;
    for (const auto &[id, mids] : neighbour_table(h))
        if (std::find(mids.begin(), mids.end(), mid) != mids.end())
            ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace kiro_tool
