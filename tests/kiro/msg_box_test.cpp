// The message box before a process has opened it: every call answers at once and no socket
// is touched. And the level and keyword settings, which exist without a box.
#include <kiro.h>

#include <gtest/gtest.h>

#include <string>

#include "kiro/diag_text.h"
#include "kiro/transport/sys.h"
#include "support/stdout_capture.h"

namespace {

// It only supplies a valid function pointer, so that a refused attach or detach cannot be put down
// to a missing callback.
int cb(kiro_handler *, const void *, uint32_t, uint32_t)
{
    return 0;
}

// Any system call of the transport fails the test.
const kiro::transport::sys_ops no_calls = {
    [](int, int, int) {
        // Each entry records a failure and returns -1 as a failing system call does, so the code
        // under test carries on and the test can report further calls.
        ADD_FAILURE() << "socket";
        return -1;
    },
    [](int, int, int, const void *, socklen_t) {
        ADD_FAILURE() << "setsockopt";
        return -1;
    },
    [](int) {
        ADD_FAILURE() << "fcntl";
        return -1;
    },
    [](int, int) {
        ADD_FAILURE() << "fcntl";
        return -1;
    },
    [](int, const sockaddr *, socklen_t) {
        ADD_FAILURE() << "bind";
        return -1;
    },
    [](int, const msghdr *, int) -> ssize_t {
        ADD_FAILURE() << "sendmsg";
        return -1;
    },
    [](int, msghdr *, int) -> ssize_t {
        ADD_FAILURE() << "recvmsg";
        return -1;
    },
    [](int) {
        ADD_FAILURE() << "close";
        return -1;
    },
};

TEST(MsgBoxBeforeInit, EveryCallFailsWithoutTouchingASocket)
{
    base::scoped_seam<kiro::transport::sys_ops> swap(kiro::transport::sys(), no_calls);
    ASSERT_EQ(g_msg_box_handler, nullptr);
    std::string out = support::capture_stdout([] {
        EXPECT_EQ(msg_debug(2, "f", 1, "text"), -1);
        EXPECT_EQ(msg_debug(2, nullptr, 1, "text"), -1);
    });
    EXPECT_EQ(out, ""); // silently

    out = support::capture_stdout([] {
        EXPECT_EQ(msg_push_log(2, "f", 1, "text"), -1);
        EXPECT_EQ(msg_attach_handler(40, cb), KIRO_ERR_INVALID);
        EXPECT_EQ(msg_detach_handler(40, cb), KIRO_ERR_INVALID);
        EXPECT_EQ(msg_send(40, "x", 1), KIRO_ERR_INVALID);
        EXPECT_EQ(msg_get_fd(), KIRO_ERR_INVALID);
        EXPECT_EQ(msg_recv_handler(3), -1);
        EXPECT_EQ(msg_find_handler(40), KIRO_ERR_INVALID);
        EXPECT_EQ(msg_wait_handler(40, -1), KIRO_ERR_INVALID); // at once, even without a limit
    });
    EXPECT_EQ(bus_test::diag_texts(out),
              (std::vector<std::string>{
                  "msgbox: do not init ready.\n", "params sanity check failed.\n",
                  "params sanity check failed.\n", "params sanity check failed.\n",
                  "params sanity check failed.\n", "msg_recv_handler: invalid fd.\n",
                  "params sanity check failed.\n", "params sanity check failed.\n"}));
    // Refused ids are refused before anything else.
    out = support::capture_stdout([] {
        EXPECT_EQ(msg_attach_handler(32, cb), -1);
        EXPECT_EQ(msg_send(12289, "x", 1), -1);
        EXPECT_EQ(msg_find_handler(32), -1);
        EXPECT_EQ(msg_wait_handler(30000, 100), -1);
    });
    EXPECT_EQ(out, "");
}

TEST(MsgBoxSettings, LevelThresholdAndKeywordSlots)
{
    EXPECT_EQ(msg_set_debug_level(3), -1);
    // The largest value would pass as -1 if the level were compared as a signed number.
    EXPECT_EQ(msg_set_debug_level(UINT32_MAX), -1);
    for (uint32_t level : {0u, 1u, 2u})
        EXPECT_EQ(msg_set_debug_level(level), 0);

    EXPECT_EQ(msg_add_debug_keywords(nullptr), -1);
    EXPECT_EQ(msg_add_debug_keywords(""), -1);
    // There are ten slots, and an equal keyword is not merged with the one already there. Ten
    // times "same" therefore fills them, and the eleventh keyword is refused until a reset frees
    // them.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(msg_add_debug_keywords("same"), 0) << i; // duplicates take slots too
    EXPECT_EQ(msg_add_debug_keywords("eleventh"), -1);
    EXPECT_EQ(msg_reset_debug_keywords(), 0);
    EXPECT_EQ(msg_add_debug_keywords("fits again"), 0);
    // The settings are global to the process, so the list is left empty for whatever runs next.
    // The level ends at 2, the last value of the loop above.
    msg_reset_debug_keywords();
}

} // namespace
