/*
 * Puts tests into network namespaces of their own, either a nameless one made with unshare() for
 * the calling thread or a named one run through the ip command. Both get their loopback interface
 * brought up, as it starts down in a new namespace. A named one can be used through child
 * processes with exec(), or by moving a thread into it with enter().
 */
#include "support/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace support {

namespace {

bool bring_loopback_up(std::string *why)
{
    // The socket only carries the ioctls; it belongs to the caller's current namespace, so that
    // one's loopback is changed.
    base::unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s || ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
        *why = std::string("cannot read the loopback flags: ") + std::strerror(errno);
        return false;
    }
    // Adds to the flags just read, so the others keep their values.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
        *why = std::string("cannot bring loopback up: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool under_qemu_user()
{
    // CTest sets CAM_EMULATOR for every test of a cross build it runs through an emulator;
    // qemu-user hides itself well enough from the guest that asking the system is unreliable.
    const char *emulator = std::getenv("CAM_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

bool enter_private_netns(std::string *why)
{
    std::string ignored;
    // Lets callers pass null when they don't want the reason.
    if (why == nullptr)
        why = &ignored;
    if (under_qemu_user()) {
        *why = "qemu-user does not translate network namespaces or netlink";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot create a network namespace (unshare: ") + std::strerror(errno) +
               "); run as root";
        return false;
    }
    return bring_loopback_up(why);
}

int run_command(const std::string &command)
{
    const int status = std::system(command.c_str());
    // A command ended by a signal has no exit status and gives -1 as well.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

named_netns::named_netns(const std::string &tag)
    : name_("cam-" + tag + "-" + std::to_string(getpid()))
{
    if (under_qemu_user())
        return;
    // Clears a namespace left under the same name by an earlier process with this id; normally
    // there is none, so the result is ignored.
    run_command("ip netns del " + name_ + " >/dev/null 2>&1");
    ok_ = run_command("ip netns add " + name_ + " >/dev/null 2>&1") == 0 &&
          exec("ip link set lo up") == 0;
}

named_netns::~named_netns()
{
    if (ok_)
        run_command("ip netns del " + name_ + " >/dev/null 2>&1");
}

int named_netns::exec(const std::string &command) const
{
    // The command goes between single quotes, so it must not contain one itself.
    return run_command("ip netns exec " + name_ + " sh -c '" + command + "'");
}

bool named_netns::enter(std::string *why) const
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    // The descriptor is needed only for setns(); closing it afterwards does not take the thread
    // out of the namespace.
    base::unique_fd ns(open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
        *why = "cannot enter network namespace " + name_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace support
