// CTest label: threaded
// The agent core's periodic duties on an injected clock: heartbeats at their
// interval and two seconds after a new connection, each due at its moment on
// the test's clock, with the core asleep in between.
#include "process_common.h"

#include <string>

#include <gtest/gtest.h>

#include "asn_parse.h"
#include "fake_clock.h"
#include "poll_until.h"
#include "temp_dir.h"

namespace {

const int kWaitMs = 10000;

class ProcessCommonTimersTest : public quv_test::TempDirTest {
protected:
    void SetUp() override
    {
        quv_test::TempDirTest::SetUp();
        quv_test::WriteWholeFile(PathOf("config"),
                                 "heartbeat_second = 50\n"
                                 "server_heartbeat_respond_second = 600\n"
                                 "public_key_version = 1\n");
        m_core.SetCfgFile(PathOf("config"));
        m_core.SetClock(m_clock);
        ASSERT_EQ(0, m_core.Start());
    }
    void TearDown() override
    {
        m_core.Stop();
        quv_test::TempDirTest::TearDown();
    }

    // Waits for the next packet the core sends; its choice id, -1 for none.
    int NextSent()
    {
        uint32_t nSize = 0;
        char* pData = nullptr;
        if (!test_support::PollUntil([&] { return (pData = m_sendQueue.GetFrontAndPop(nSize, 0)) != nullptr; }, kWaitMs,
                                     10)) {
            return -1;
        }
        QuvPacket packet;
        size_t nUsed = 0;
        const int nChoiceId = tovr_lib::ParseFromBuffer(packet, nUsed, pData, nSize) == 0 && packet.body != nullptr
                                  ? static_cast<int>(packet.body->choiceId)
                                  : -2;
        tovr_lib::CDataBufferSTLDeque::FreePopData(pData);
        return nChoiceId;
    }
    void Advance(int64_t nSeconds)
    {
        m_clock.Advance(nSeconds);
        m_core.Wake();
    }

    CFakeClock m_clock;
    tovr_lib::CDataBufferSTLDeque m_receiveQueue{true, 0};
    tovr_lib::CDataBufferSTLDeque m_sendQueue{false, 0};
    CProcessCommon m_core{m_receiveQueue, m_sendQueue};
};

TEST_F(ProcessCommonTimersTest, HeartbeatsFollowTheirIntervalAndANewConnection)
{
    EXPECT_EQ(Quv::reqWorkAgentHeartbeatCid, NextSent());  // at once
    Advance(49);
    Advance(1);
    EXPECT_EQ(Quv::reqWorkAgentHeartbeatCid, NextSent());  // 50 s later, not before
    EXPECT_TRUE(m_sendQueue.Empty());

    Advance(10);
    m_core.NetConnected(tovr_lib::TOVR_CONNECT_OK);
    Advance(2);
    EXPECT_EQ(Quv::reqWorkAgentHeartbeatCid, NextSent());  // two seconds after it
    Advance(49);
    Advance(1);
    EXPECT_EQ(Quv::reqWorkAgentHeartbeatCid, NextSent());  // and counts from there
    EXPECT_TRUE(m_sendQueue.Empty());
}

}  // namespace
