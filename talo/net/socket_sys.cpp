// The real socket calls behind talo::net::sys().
#include "talo/net/socket_seam.h"

#include <sys/ioctl.h>

namespace talo::net {

namespace {

constexpr sys_ops real = {
    ::socket,     ::bind,   [](int fd, int on) { return ::ioctl(fd, FIONBIO, &on); },
    ::setsockopt, ::sendto, ::recvfrom,
};

} // namespace

base::seam<sys_ops> &sys()
{
    static constinit base::seam<sys_ops> s(real);
    return s;
}

} // namespace talo::net
