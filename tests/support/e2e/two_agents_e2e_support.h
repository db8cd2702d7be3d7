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
        WorkReply<RspWorkFileSrcCreate> created;
        ASSERT_TRUE(m_srcServer->WaitForReply(nWorkId, kWaitMs, created)) << "no source registration answer";
        ASSERT_EQ(0, static_cast<int>(created.msg.ret));
        nIp = created.msg.srcServerIp;
        nPort = static_cast<uint16_t>(static_cast<int>(created.msg.srcServerPort));
    }

    // Registers strSrcPath on the source agent as nSrcWorkId; the options of
    // a destination work nDstWorkId that fetches it into strDstName.
    DstCreateOptions RegisterForFetch(uint32_t nSrcWorkId, const std::string& strSrcPath, uint32_t nDstWorkId,
                                      const std::string& strDstName)
    {
        int nIp = 0;
        uint16_t nPort = 0;
        RegisterSource(nSrcWorkId, strSrcPath, nIp, nPort);
        DstCreateOptions o = Options(nDstWorkId, strDstName);
        o.strSrcFile = strSrcPath;
        o.vecIps = {nIp};
        o.nPort = nPort;
        o.nSrcWorkId = nSrcWorkId;
        return o;
    }

    CAgentProcess m_srcAgent;
    std::unique_ptr<CScriptedWorkServer> m_srcServer;
    std::map<std::string, std::string> m_srcConfig;
};

#endif
