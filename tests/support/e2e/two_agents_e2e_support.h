// Two real agents for end-to-end tests of file transfer: a source agent
// with a scripted work server of its own beside the destination agent of
// FileDstE2ETest, all on loopback.
//
// Thread ownership: used by the test thread only.
#ifndef QUV_E2E_TWO_AGENTS_SUPPORT_H
#define QUV_E2E_TWO_AGENTS_SUPPORT_H

#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "file_dst_e2e_support.h"

class TwoAgentsTest : public FileDstE2ETest {
protected:
    void SetUp() override
    {
        FileDstE2ETest::SetUp();
        m_srcServer.reset(new CScriptedWorkServer(s_pKeys));
        m_srcConfig = CAgentProcess::FastConfig(m_srcAgent.Root(), m_srcServer->Port());
        m_srcConfig["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        m_srcAgent.WritePublicKey(s_pKeys->PublicKeyPem());
    }

    void TearDown() override
    {
        if (m_srcAgent.Running()) {
            m_srcAgent.StopGracefully();
        }
        if (HasFailure()) {
            std::cerr << "---- source agent log ----\n" << m_srcAgent.Log();
        }
        FileDstE2ETest::TearDown();
    }

    void StartBoth()
    {
        m_srcAgent.WriteConfig(m_srcConfig);
        m_srcAgent.StartForeground();
        ASSERT_TRUE(m_srcServer->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, kWaitMs)) << "no source heartbeat";
        StartConnected();
    }

    // Registers the file on the source agent; the address and port its
    // listener answers with.
    void RegisterSource(uint32_t nWorkId, const std::string& strPath, int& nIp, uint16_t& nPort)
    {
        ReqWorkFileSrcCreate req;
        SetRouting(req, nWorkId);
        req.srcFile.ReSet(strPath.data(), strPath.size());
        req.dstIp = LoopbackIp();
        req.flag = 0;
        ASSERT_TRUE(m_srcServer->Send(req, kFileAppend));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        size_t nFrom = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            ReceivedPacket packet;
            size_t nIndex = 0;
            if (!m_srcServer->WaitForPacket(Quv::rspWorkFileSrcCreateCid, 100, &packet, nFrom, &nIndex)) {
                continue;
            }
            nFrom = nIndex + 1;
            RspWorkFileSrcCreate rsp;
            if (DecodeBody(packet, rsp) && static_cast<uint32_t>(static_cast<int>(rsp.workId)) == nWorkId) {
                ASSERT_EQ(0, static_cast<int>(rsp.ret));
                nIp = rsp.srcServerIp;
                nPort = static_cast<uint16_t>(static_cast<int>(rsp.srcServerPort));
                return;
            }
        }
        FAIL() << "no source registration answer";
    }

    CAgentProcess m_srcAgent;
    std::unique_ptr<CScriptedWorkServer> m_srcServer;
    std::map<std::string, std::string> m_srcConfig;
};

#endif
