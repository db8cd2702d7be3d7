// Shared fixture of the end-to-end tests: one RSA key pair per test binary,
// a scripted work server, and an install tree with a fast configuration.
#ifndef QUV_E2E_FIXTURE_H
#define QUV_E2E_FIXTURE_H

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "poll_until.h"
#include "sanitizer_build.h"
#include "scripted_work_server.h"
#include "test_crypto.h"

// Bounds that only catch hangs: the agent's start and each exchange take a
// sanitizer build on a crowded machine many times what a quiet one needs.
const int kWaitMs = test_support::kMachineWorkDeadlineMs;

class AgentE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        BecomeChildSubreaper();
        if (s_pKeys == nullptr) {
            s_pKeys = new CTestRsaKeyPair(2048);
        }
    }

    void SetUp() override
    {
        m_server.reset(new CScriptedWorkServer(s_pKeys));
        m_config = CAgentProcess::FastConfig(m_agent.Root(), m_server->Port());
        m_agent.WritePublicKey(s_pKeys->PublicKeyPem());
    }

    void TearDown() override
    {
        if (m_agent.Running()) {
            m_agent.StopGracefully();
        }
        if (HasFailure()) {
            std::cerr << "---- agent log ----\n" << m_agent.Log() << "---- console ----\n" << m_agent.Console();
        }
    }

    void StartAgent()
    {
        m_agent.WriteConfig(m_config);
        m_agent.StartForeground();
    }

    // Starts the agent and waits for its first heartbeat on the server.
    void StartConnected()
    {
        StartAgent();
        ASSERT_TRUE(m_server->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs)) << "no heartbeat";
    }

    // Sends ReqWorkAgentInfo and waits for its answer (copied to pAnswer
    // when given). The core handles requests in their order and queues what
    // it sends in order: once the answer is in, every earlier request has
    // been handled, and whatever the core queued before has reached the
    // server. Tests wait for this instead of a time in which nothing more
    // should happen.
    bool AskAgentInfo(ReceivedPacket* pAnswer = nullptr)
    {
        const size_t nFrom = m_server->PacketLogSize();
        ReqWorkAgentInfo request;
        return m_server->Send(request, 0) && m_server->WaitForPacket(Quv::rspWorkAgentInfoCid, kWaitMs, pAnswer, nFrom);
    }

    static inline CTestRsaKeyPair* s_pKeys = nullptr;
    CAgentProcess m_agent;
    std::unique_ptr<CScriptedWorkServer> m_server;
    std::map<std::string, std::string> m_config;
};

// Encodes a value alone, without a packet around it: the inner data of an
// encrypted request.
template <class T>
std::string EncodeInner(T& value)
{
    std::vector<char> buf(1 << 16);
    char* pStart = nullptr;
    size_t nLen = 0;
    EXPECT_EQ(0, tovr_lib::SerializeToBuffer(pStart, nLen, buf.data(), buf.size(), value));
    return std::string(pStart, nLen);
}

// Tests that move hundreds of megabytes or bound the agent's memory skip
// ThreadSanitizer's build, whose shadow memory would multiply them; they run
// in the other builds.
#if defined(TOVR_THREAD_SANITIZER)
const bool kUnderThreadSanitizer = true;
#else
const bool kUnderThreadSanitizer = false;
#endif

// Memory bounds are set for the plain build; AddressSanitizer adds shadow
// memory and redzones, and keeps up to 256 MiB of freed blocks (its
// quarantine) besides what its size classes cache: a flood of small blocks
// that peaks at 37 MiB in the plain build peaks at 420 to 440 MiB under it.
inline long MemoryBoundKb(long nPlainKb)
{
#if defined(TOVR_ADDRESS_SANITIZER)
    return nPlainKb * 2 + 400 * 1024;
#else
    return nPlainKb;
#endif
}

inline mode_t FileMode(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

#endif
