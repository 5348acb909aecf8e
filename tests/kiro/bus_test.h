// What the bus tests share: every program runs in a private network namespace of its own,
// entered before main (so before any thread), where netlink port ids meet nothing else on
// the machine. A test that needs the bus starts with REQUIRE_BUS(), which skips it with the
// reason where no namespace can be made (not root, qemu-user).
#ifndef TESTS_KIRO_BUS_TEST_H
#define TESTS_KIRO_BUS_TEST_H

#include <gtest/gtest.h>

#include <string>

#include "support/netns.h"

namespace bus_test {

inline const std::string &problem()
{
    static const std::string why = [] {
        std::string reason;
        return support::enter_private_netns(&reason) ? std::string() : reason;
    }();
    return why;
}

// Enters the namespace while the program is still single-threaded.
inline const bool entered_early = problem().empty();

} // namespace bus_test

#define REQUIRE_BUS()                                                                              \
    do {                                                                                           \
        if (!bus_test::problem().empty())                                                          \
            GTEST_SKIP() << bus_test::problem();                                                   \
    } while (0)

#endif // TESTS_KIRO_BUS_TEST_H
