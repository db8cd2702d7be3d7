// The floods of the hostile-peer tests against the real agent: how much
// memory a flooding peer makes the agent take, against the bounds it keeps,
// and what the flood costs a legitimate transfer, against the same transfer
// with no flood, the two interleaved round by round.
//
//   - request flood, the agent as source: a peer with a live work id writes
//     block requests without pause and reads nothing, while a destination
//     pulls 64 MiB from the same (only) read thread;
//   - block flood, the agent as destination: the source repeats a 4 KiB
//     block 65536 times (256 MiB) before it goes on with a 32 MiB transfer.
//
// Prints per round the transfer time alone and under the flood, the median
// ratio, the bytes the flooding peer got the agent to take, and the agent's
// peak resident memory over its baseline against the bounds.
//
// Usage: bench_file_floods [rounds, default 5] (runs the agent of this build)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "file_bench_support.h"
#include "loopback.h"
#include "packet_flood.h"
#include "scripted_file_peer.h"
#include "scripted_source_peer.h"
#include "scripted_work_server.h"

namespace {

typedef std::chrono::steady_clock Clock;
const uint64_t kMiB = 1048576;
// The bounds the agent keeps (file source and destination managers).
const uint64_t kPeerSendLimit = 16 * kMiB;
const uint64_t kRequestBacklog = kMiB;
const uint64_t kSourceBacklog = 32 * kMiB;

double SecondsSince(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string Pattern(uint64_t nBytes)
{
    std::string s(nBytes, '\0');
    for (uint64_t i = 0; i < nBytes; ++i) {
        s[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return s;
}

// One agent with its scripted work server and a quiet configuration.
class CFloodAgent {
public:
    explicit CFloodAgent(const std::map<std::string, std::string>& extra) : m_server(nullptr)
    {
        auto config = CAgentProcess::FastConfig(m_agent.Root(), m_server.Port());
        config["log_level"] = "ERROR";
        config["heartbeat_second"] = "5";
        config["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        for (const auto& kv : extra) {
            config[kv.first] = kv.second;
        }
        m_agent.WriteConfig(config);
        m_agent.StartForeground();
    }

    bool Connected() { return m_server.WaitForPacket(Quv::reqWorkAgentHeartbeatCid, 10000); }
    std::string Path(const std::string& strName) const { return m_agent.Root() + "/log/" + strName; }
    long PeakKiB() const { return m_agent.StatusKb("VmHWM"); }

    // Registers the file quietly; the listener's port, 0 on failure.
    uint16_t Register(uint32_t nWorkId, const std::string& strPath)
    {
        return file_bench::RegisterSource(m_server, nWorkId, strPath);
    }

    // Fetches through the agent as destination from 127.0.0.1:nPort; the
    // work's result code, -1 when none came.
    int Fetch(uint32_t nWorkId, uint16_t nPort, const std::string& strDst)
    {
        ReqWorkFileDstCreate create;
        create.workId = static_cast<int>(nWorkId);
        create.srcFile.ReSet("/srv/source.bin");
        create.dstPath.ReSet(strDst.data(), strDst.size());
        create.srcServerIp = 0x0100007F;
        create.srcServerPort = nPort;
        create.srcWorkId = 900;
        create.flag = 0x1;
        ReqWorkFileDstSetAction action;
        action.workId = static_cast<int>(nWorkId);
        action.action = 1;
        const size_t nFrom = m_server.PacketLogSize();
        m_server.Send(create, 1);
        m_server.Send(action, 2);
        WorkReply<RspWorkFileDstQuery> done;
        return m_server.WaitForReply(nWorkId, 120000, done, nFrom, [](const auto& r) { return r.msg.status == 2; })
                   ? static_cast<int>(done.msg.ret)
                   : -1;
    }

private:
    CScriptedWorkServer m_server;
    CAgentProcess m_agent;
};

void PrintRatios(const char* pszName, const std::vector<double>& vecAlone, const std::vector<double>& vecFlooded)
{
    std::vector<double> vecRatio;
    for (size_t i = 0; i < vecAlone.size(); ++i) {
        printf("  %s round %zu: alone %.3f s, under the flood %.3f s\n", pszName, i + 1, vecAlone[i], vecFlooded[i]);
        vecRatio.push_back(vecFlooded[i] / vecAlone[i]);
    }
    printf("  %s: median time under the flood / alone: %.2f\n", pszName, Median(vecRatio));
}

bool RequestFlood(int nRounds)
{
    CFloodAgent agent(std::map<std::string, std::string>{{"file_trans_svr_max_file_read_thread", "1"}});
    if (!agent.Connected()) {
        return false;
    }
    // A file of holes to ask for, and a page-cached one to fetch.
    const std::string strBig = agent.Path("big.bin");
    const std::string strLegit = Pattern(64 * kMiB);
    FILE* pBig = fopen(strBig.c_str(), "w");
    FILE* pLegit = fopen(agent.Path("legit.bin").c_str(), "w");
    const bool bWritten = pBig != nullptr && pLegit != nullptr &&
                          fwrite(strLegit.data(), 1, strLegit.size(), pLegit) == strLegit.size() &&
                          ftruncate(fileno(pBig), static_cast<off_t>(64 * kMiB)) == 0;
    for (FILE* pFile : {pBig, pLegit}) {
        if (pFile != nullptr) {
            fclose(pFile);
        }
    }
    if (!bWritten) {
        return false;
    }
    const uint16_t nPort = agent.Register(1, strBig);
    if (nPort == 0 || agent.Register(2, agent.Path("legit.bin")) != nPort) {
        return false;
    }
    const long nBaseKiB = agent.PeakKiB();

    ReqWorkFileAgentGet get;
    get.srcWorkId = 1;
    get.dstWorkId = 9;
    get.srcFile.ReSet("f");
    get.getSize = static_cast<int>(kMiB);
    get.getNum = 64;
    const std::string strRequest = CScriptedWorkServer::EncodePacket(get, 1);
    std::vector<double> vecAlone;
    std::vector<double> vecFlooded;
    uint64_t nMostFlooded = 0;
    for (int r = 0; r < nRounds; ++r) {
        for (bool bFlood : {false, true}) {
            std::unique_ptr<loopback::Peer> pFlooder;
            std::unique_ptr<CPacketFlood> pFlood;
            if (bFlood) {
                pFlooder.reset(new loopback::Peer(loopback::Connect(nPort, true)));
                pFlood.reset(new CPacketFlood(pFlooder->Fd(), strRequest, 1024 * kMiB, 1000));
            }
            CScriptedFilePeer legit;
            std::string strGot;
            const Clock::time_point begin = Clock::now();
            if (!legit.Connect(nPort) || !legit.FetchFile(2, 512 * 1024, 4, strGot) || strGot != strLegit) {
                fprintf(stderr, "the legitimate fetch failed\n");
                return false;
            }
            (bFlood ? vecFlooded : vecAlone).push_back(SecondsSince(begin));
            if (pFlood) {
                nMostFlooded = std::max(nMostFlooded, pFlood->Wait());
            }
        }
    }
    printf("request flood (60-byte requests for 64 x 1 MiB, reading nothing), the agent as source:\n");
    PrintRatios("64 MiB fetch", vecAlone, vecFlooded);
    printf("  the flooding peer wrote at most %.1f MiB before the agent stopped reading it\n",
           static_cast<double>(nMostFlooded) / kMiB);
    printf(
        "  agent peak RSS over its baseline: %.1f MiB; bound: %.0f MiB send limit + %.0f MiB request backlog + "
        "block and encoder buffers\n",
        static_cast<double>(agent.PeakKiB() - nBaseKiB) / 1024, static_cast<double>(kPeerSendLimit) / kMiB,
        static_cast<double>(kRequestBacklog) / kMiB);
    return true;
}

bool BlockFlood(int nRounds)
{
    CFloodAgent agent{std::map<std::string, std::string>()};
    if (!agent.Connected()) {
        return false;
    }
    CScriptedSourcePeer source;
    source.SetFile(Pattern(32 * kMiB));
    const long nBaseKiB = agent.PeakKiB();
    std::vector<double> vecAlone;
    std::vector<double> vecFlooded;
    uint32_t nWorkId = 100;
    for (int r = 0; r < nRounds; ++r) {
        for (bool bFlood : {false, true}) {
            SourcePeerBehaviour behaviour;
            behaviour.nRepeatFirstBlock = bFlood ? 65536 : 0;
            source.SetBehaviour(behaviour);
            const std::string strDst = agent.Path("dst" + std::to_string(nWorkId));
            const Clock::time_point begin = Clock::now();
            const int nRet = agent.Fetch(nWorkId++, source.Port(), strDst);
            if (nRet != 0) {
                fprintf(stderr, "the transfer ended with %d\n", nRet);
                return false;
            }
            (bFlood ? vecFlooded : vecAlone).push_back(SecondsSince(begin));
            unlink(strDst.c_str());
        }
    }
    printf("block flood (a 4 KiB block repeated 65536 times, 256 MiB), the agent as destination:\n");
    PrintRatios("32 MiB transfer", vecAlone, vecFlooded);
    printf("  agent peak RSS over its baseline: %.1f MiB; bound: %.0f MiB of one source's blocks waiting\n",
           static_cast<double>(agent.PeakKiB() - nBaseKiB) / 1024, static_cast<double>(kSourceBacklog) / kMiB);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const int nRounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    if (!RequestFlood(nRounds) || !BlockFlood(nRounds)) {
        return 1;
    }
    return 0;
}
