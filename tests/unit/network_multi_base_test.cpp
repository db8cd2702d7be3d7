// The epoll interest of an established connection under the rate limits:
// receiving is wanted unless receiving is paused, writability only while
// there is something to send and sending is not paused.
#include <sys/epoll.h>

#include <gtest/gtest.h>

#include "network_multi_base.h"

namespace {

struct InterestCase {
    bool bSendPaused;
    bool bRecvPaused;
    uint32_t nNothingToSend;
    uint32_t nDataToSend;
};

TEST(ConnectionInterestTest, FollowsThePausesAndThePendingData)
{
    const uint32_t IN = EPOLLIN;
    const uint32_t OUT = EPOLLOUT;
    const InterestCase cases[] = {
        {false, false, IN, IN | OUT},
        {true, false, IN, IN},
        {false, true, 0, OUT},
        {true, true, 0, 0},
    };
    for (const InterestCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "send paused: " << c.bSendPaused << ", recv paused: " << c.bRecvPaused);
        EXPECT_EQ(c.nNothingToSend, tovr_lib::ConnectionInterest(false, c.bSendPaused, c.bRecvPaused));
        EXPECT_EQ(c.nDataToSend, tovr_lib::ConnectionInterest(true, c.bSendPaused, c.bRecvPaused));
    }
}

}  // namespace
