// DNS servers for the resolver's tests and soak, inside a private network namespace
// (support/netns.h): scripted UDP servers that answer each query with what a script makes
// of it (error codes, strays, forgeries, duplicates, delays, silence), and dnsmasq with a
// configuration of its own. Everything binds loopback addresses of the namespace.
#ifndef SUPPORT_DNS_SERVERS_H
#define SUPPORT_DNS_SERVERS_H

#include "base/unique_fd.h"
#include "support/dns_message.h"
#include "support/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace support {

using dns_clock = std::chrono::steady_clock;

inline std::string text_of(uint32_t addr)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return text;
}

// addr is stored as it is because callers hold it in network order; port comes in host order and
// is swapped here, so callers write plain 53 or 5353.
inline sockaddr_in socket_address(uint32_t addr, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(port);
    return a;
}

// An empty descriptor stands for a failed socket() or bind(). Port 0 lets the kernel pick a free
// port, as the dnsmasq probe does.
inline base::unique_fd bound_udp(uint32_t addr, uint16_t port)
{
    base::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in a = socket_address(addr, port);
    if (fd && bind(fd.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        fd.reset();
    return fd;
}

// ---------------------------------------------------------------- scripted server

// A reply of a scripted server: the datagram, the socket it leaves from, and its delay.
struct reply {
    // Each choice replies to the querier; only the origin differs. other_port keeps the address
    // that was queried but not port 53, stranger keeps port 53 but not the address.
    enum class source { server, other_port, stranger };
    bytes datagram;
    source via = source::server;
    std::chrono::milliseconds delay{0};
};
using script = std::function<std::vector<reply>(const bytes &query)>;

// A UDP server on port 53 of one loopback address, on a thread of its own, that answers
// every query with what its script makes of it. It can also reply from port 5353 of the
// same address or from port 53 of a stranger address.
class scripted_server {
public:
    // The thread starts in the body, once all members are built, because run() uses the mutex, the
    // queue and the stop flag at once. If one of the three binds fails, no thread starts and ok()
    // is false.
    scripted_server(uint32_t addr, uint32_t stranger_addr)
        : main_(bound_udp(addr, 53)), other_port_(bound_udp(addr, 5353)),
          stranger_(bound_udp(stranger_addr, 53))
    {
        if (ok())
            thread_ = std::thread([this] { run(); });
    }
    // The join comes before the members are destroyed, so the thread cannot use a closed socket or
    // a dead mutex.
    ~scripted_server()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    bool ok() const { return main_ && other_port_ && stranger_; }

    void set_script(script s)
    {
        std::lock_guard lock(mutex_);
        script_ = std::move(s);
    }
    // Forgets the queries seen and the replies not yet sent, and falls silent.
    void reset()
    {
        std::lock_guard lock(mutex_);
        script_ = nullptr;
        queries_.clear();
        due_.clear();
        sent_ = 0;
    }
    std::vector<bytes> queries() const
    {
        std::lock_guard lock(mutex_);
        return queries_;
    }
    // Whether queries() keeps every query (the default); a long run counts them only.
    void keep_queries(bool keep)
    {
        std::lock_guard lock(mutex_);
        keep_queries_ = keep;
    }
    std::size_t received() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    struct due_reply {
        dns_clock::time_point at;
        reply r;
        sockaddr_in to;
    };

    void run()
    {
        // Receiving and sending share this thread. The 5 ms poll limit keeps delayed replies and
        // the stop flag from waiting long when no query comes, and a round takes in at most one
        // query before it looks at the queue.
        while (!stop_) {
            pollfd p{main_.get(), POLLIN, 0};
            if (poll(&p, 1, 5) > 0 && (p.revents & POLLIN) != 0)
                receive();
            send_due();
        }
    }

    void receive()
    {
        bytes query(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(main_.get(), query.data(), query.size(), 0,
                                   reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            return;
        query.resize(static_cast<std::size_t>(n));
        // The lock is held while the script runs, so a script must not call methods of this server
        // that take the mutex, such as set_script() or sent(): the thread would lock it twice.
        std::lock_guard lock(mutex_);
        ++received_;
        if (keep_queries_)
            queries_.push_back(query);
        if (!script_)
            return;
        // The due time is worked out before the reply is moved, since braces evaluate left to
        // right. A script may return no reply, for silence, or several, for duplicates.
        for (reply &r : script_(query))
            due_.push_back({dns_clock::now() + r.delay, std::move(r), from});
    }

    void send_due()
    {
        std::lock_guard lock(mutex_);
        const auto now = dns_clock::now();
        // The queue is in order of arrival, not of due time, so all of it is scanned: with delays
        // of 50 ms and 0 ms the second reply goes out first. erase() returns the next element, so
        // only the skipping branch advances the iterator.
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            const int fd = it->r.via == reply::source::server       ? main_.get()
                           : it->r.via == reply::source::other_port ? other_port_.get()
                                                                    : stranger_.get();
            sendto(fd, it->r.datagram.data(), it->r.datagram.size(), 0,
                   reinterpret_cast<const sockaddr *>(&it->to), sizeof it->to);
            ++sent_;
            it = due_.erase(it);
        }
    }

    base::unique_fd main_, other_port_, stranger_;
    mutable std::mutex mutex_;
    script script_;
    std::vector<bytes> queries_;
    bool keep_queries_ = true;
    std::size_t received_ = 0;
    std::vector<due_reply> due_;
    std::size_t sent_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Scripts.
inline script answers(std::vector<uint32_t> addrs, std::chrono::milliseconds delay = {})
{
    // Captured by value because the server keeps the script after this call returns. An empty
    // addrs gives a reply without error and without records.
    return [addrs, delay](const bytes &q) {
        return std::vector<reply>{{dns_answer_to(q, addrs), reply::source::server, delay}};
    };
}

inline script rcode(uint16_t code, std::chrono::milliseconds delay = {}, int times = 1)
{
    return [code, delay, times](const bytes &q) {
        // All copies carry the same delay: times 2 makes a duplicate, 0 is silence. A negative
        // times would become a huge count in the cast.
        return std::vector<reply>(static_cast<std::size_t>(times),
                                  {dns_answer_to(q, {}, code), reply::source::server, delay});
    };
}

inline script datagram(std::function<bytes(const bytes &query)> make,
                       std::chrono::milliseconds delay = {})
{
    return [make, delay](const bytes &q) {
        return std::vector<reply>{{make(q), reply::source::server, delay}};
    };
}

// ---------------------------------------------------------------- dnsmasq

// dnsmasq on one loopback address of the namespace, with only the names the tests know.
class dnsmasq_server {
public:
    // dnsmasq is ended and reaped before its directory is removed, since it keeps its log there.
    ~dnsmasq_server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            run_command("rm -rf '" + dir_ + "'");
    }

    bool start(uint32_t addr, std::string *why)
    {
        const char *binary = "/usr/sbin/dnsmasq";
        if (access(binary, X_OK) != 0) {
            *why = "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
            return false;
        }
        char dir[] = "/tmp/cam-dnsmasq-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            *why = "cannot make a directory for the dnsmasq configuration";
            return false;
        }
        // Stored before any later step can fail, so the destructor removes the directory after
        // those errors too.
        dir_ = dir;
        const std::string conf = dir_ + "/dnsmasq.conf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // dnsmasq starts. alias.test points to a name with only an IPv6 address, so a query for
        // its A record finds the alias but no address.
        std::ofstream(conf) << "port=53\n"
                            << "listen-address=" << text_of(addr) << "\n"
                            << "bind-interfaces\n"
                               "no-resolv\n"
                               "no-hosts\n"
                               "local=/test/\n"
                               "host-record=one.test,198.18.1.1\n"
                               "host-record=five.test,198.18.5.1\n"
                               "host-record=five.test,198.18.5.2\n"
                               "host-record=five.test,198.18.5.3\n"
                               "host-record=five.test,198.18.5.4\n"
                               "host-record=five.test,198.18.5.5\n"
                               "host-record=v6only.test,2001:db8::1\n"
                               "cname=alias.test,v6only.test\n";
        // Kept in the foreground, dnsmasq remains the process pid_ names, which the destructor
        // signals and reaps.
        std::vector<std::string> args = {
            binary,        "--keep-in-foreground", "--conf-file=" + conf,
            "--pid-file=", "--user=root",          "--log-facility=" + dir_ + "/log"};
        // argv points into the strings of args, so args must stay unchanged until posix_spawn
        // returns.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, binary, nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            *why = "cannot start dnsmasq";
            return false;
        }
        return wait_ready(addr, why);
    }

private:
    // Asks for one.test until dnsmasq answers.
    bool wait_ready(uint32_t addr, std::string *why)
    {
        base::unique_fd probe = bound_udp(ipv4("127.0.0.1"), 0);
        const bytes query = dns_message(0x4242, 0x0100).question("one.test").build();
        const sockaddr_in to = socket_address(addr, 53);
        // A query sent before dnsmasq has bound its port is lost, so each round sends a new one
        // and waits up to 100 ms, for about 10 s in all. An arriving datagram is enough; its
        // content is not read.
        for (auto until = dns_clock::now() + std::chrono::seconds(10); dns_clock::now() < until;) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // waitpid has already reaped the child and its number may be reused; -1 keeps the
                // destructor from signalling it.
                pid_ = -1;
                *why = "dnsmasq ended at once; see its log in " + dir_;
                return false;
            }
            sendto(probe.get(), query.data(), query.size(), 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd p{probe.get(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0)
                return true;
        }
        *why = "dnsmasq does not answer";
        return false;
    }

    pid_t pid_ = -1;
    std::string dir_;
};

} // namespace support

#endif // SUPPORT_DNS_SERVERS_H
