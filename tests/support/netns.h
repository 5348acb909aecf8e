// Private network namespaces for tests that open real sockets: netlink port ids, loopback
// servers and veth peers then never meet anything else on the machine.
#ifndef SUPPORT_NETNS_H
#define SUPPORT_NETNS_H

#include <string>

namespace support {

// Moves the calling thread (and every thread and child process it creates afterwards) into
// a new network namespace whose loopback interface is up. Call it before the test program
// starts any thread. Returns false, with the reason in *why, where that is not possible
// (not root, no user namespaces, or running under qemu-user, which does not translate the
// calls); the test should then skip itself with that reason.
bool enter_private_netns(std::string *why);

// True when the program runs under qemu-user (netlink and namespaces are not translated).
bool under_qemu_user();

// Runs a shell command (through /bin/sh) and returns its exit status, or -1.
int run_command(const std::string &command);

// A network namespace made with `ip netns add` for the length of a test and removed after,
// with everything in it. The name is derived from the tag and the process id.
class named_netns {
public:
    explicit named_netns(const std::string &tag);
    ~named_netns();
    named_netns(const named_netns &) = delete;
    named_netns &operator=(const named_netns &) = delete;

    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }
    // Runs a command inside the namespace ("ip netns exec NAME sh -c ..."); its exit status.
    int exec(const std::string &command) const;
    // Moves the calling thread (only it) into the namespace with setns(); call it on a
    // thread made for that purpose. Returns false, with the reason in *why, when it fails.
    bool enter(std::string *why) const;

private:
    std::string name_;
    bool ok_ = false;
};

} // namespace support

#endif // SUPPORT_NETNS_H
