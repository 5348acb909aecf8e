// Raw packet sockets bound to one network interface.
#include <talo/net.h>

#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>

extern "C" {

// Ties a packet socket to one interface: the name is resolved to an index, and the bind then uses
// that index with the protocol. The protocol comes in host order and is swapped here.
int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname)
{
    if (fd < 0 || ifname == nullptr)
        return -1;
    ifreq ifr{};
    // The name field holds IFNAMSIZ - 1 characters and its NUL.
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0)
        return -1;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(protocol);
    link.sll_ifindex = ifr.ifr_ifindex;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&link), sizeof link) != 0)
        return -1;
    return 0;
}

int sock_create_raw(uint16_t protocol, const char *ifname)
{
    base::unique_fd fd(socket(AF_PACKET, SOCK_RAW, htons(protocol)));
    // On failure the descriptor stays with the unique_fd, which closes it; on success release()
    // makes the caller its owner.
    if (!fd || sock_bind_to_device(fd.get(), protocol, ifname) != 0)
        return -1;
    return fd.release();
}

} // extern "C"
