// Agent-to-agent file transfer: two real agents on loopback, each driven by
// a scripted work server, moving files from and into a tmpfs directory.
//
//   bench_file_transfer [MiB]   (default 1024: one transfer of 1 GiB)
//
// Prints, all measured in the same run:
//   - one transfer of the whole size, with the default block sizes and with
//     automatic adjustment, in MB/s and as ratios to a plain loopback socket
//     copy of the same bytes into tmpfs and to this project's MD5 rate, and
//     the destination agent's minor page faults per GiB moved;
//   - 16 concurrent transfers of 64 MiB: aggregate MB/s, its ratio to one
//     transfer, and the peak RSS of each agent;
//   - 200 transfers of 64 KiB one after another: works per second and the
//     median time from set-action to the final report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "address_util.h"
#include "agent_process.h"
#include "loopback.h"
#include "md5.h"
#include "scripted_work_server.h"
#include "test_crypto.h"

using Clock = std::chrono::steady_clock;

namespace {

const int kWaitMs = 600000;
const double kMB = 1000.0 * 1000.0;

double Seconds(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

std::string RandomBytes(size_t nLen)
{
    std::mt19937_64 gen(42);
    std::string str(nLen, '\0');
    for (size_t i = 0; i + 8 <= nLen; i += 8) {
        const uint64_t v = gen();
        memcpy(&str[i], &v, 8);
    }
    return str;
}

void WriteFileTo(const std::string& strPath, const std::string& strContent)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    out.write(strContent.data(), static_cast<std::streamsize>(strContent.size()));
}

// Minor page faults of the process so far (field 10 of /proc/<pid>/stat).
uint64_t MinorFaults(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    const size_t nEnd = strStat.rfind(')');
    if (nEnd == std::string::npos) {
        return 0;
    }
    std::istringstream fields(strStat.substr(nEnd + 2));
    std::string strField;
    for (int i = 3; i < 10 && fields >> strField; ++i) {
    }
    uint64_t nFaults = 0;
    fields >> nFaults;
    return nFaults;
}

uint64_t PeakRssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, 6, "VmHWM:") == 0) {
            return std::strtoull(strLine.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

template <class T>
void Route(T& req, uint32_t nWorkId)
{
    req.workId = static_cast<int>(nWorkId);
    req.routeSrcServerIp = 0x0200007F;
    req.routeSrcServerId = 1;
}

class CBenchRig {
public:
    CBenchRig() : m_keys(2048) {}

    bool Start(bool bAutoAdjust)
    {
        m_srcServer.reset(new CScriptedWorkServer(&m_keys));
        m_dstServer.reset(new CScriptedWorkServer(&m_keys));
        m_src.reset(new CAgentProcess);
        m_dst.reset(new CAgentProcess);
        auto srcConfig = CAgentProcess::FastConfig(m_src->Root(), m_srcServer->Port());
        auto dstConfig = CAgentProcess::FastConfig(m_dst->Root(), m_dstServer->Port());
        for (auto* pConfig : {&srcConfig, &dstConfig}) {
            (*pConfig)["log_level"] = "WARNING";
            (*pConfig)["file_trans_client_enable_auto_adjust_speed"] = bAutoAdjust ? "1" : "0";
            (*pConfig)["file_trans_client_max_concurrent"] = "1000";
            (*pConfig)["file_trans_svr_max_concurrent"] = "1000";
        }
        srcConfig["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        for (auto& p : {std::make_pair(m_src.get(), &srcConfig), std::make_pair(m_dst.get(), &dstConfig)}) {
            p.first->WritePublicKey(m_keys.PublicKeyPem());
            p.first->WriteConfig(*p.second);
            p.first->StartForeground();
        }
        return m_srcServer->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, 10000) &&
               m_dstServer->WaitForPacket(Quv::reqWorkAgentHeartbeatCid, 10000);
    }

    void Stop()
    {
        m_src->StopGracefully();
        m_dst->StopGracefully();
    }

    // Registers strSrc and creates the destination work; false on failure.
    bool Prepare(uint32_t nWorkId, const std::string& strSrc, const std::string& strDst)
    {
        ReqWorkFileSrcCreate reg;
        Route(reg, nWorkId);
        reg.srcFile.ReSet(strSrc.data(), strSrc.size());
        reg.dstIp = static_cast<int>(tovr_lib::IpStringToInt("127.0.0.1"));
        m_srcServer->Send(reg, 1);
        WorkReply<RspWorkFileSrcCreate> registered;
        if (!m_srcServer->WaitForReply(nWorkId, kWaitMs, registered) || registered.msg.ret != 0) {
            return false;
        }
        const RspWorkFileSrcCreate& rsp = registered.msg;
        ReqWorkFileDstCreate create;
        Route(create, nWorkId);
        create.srcFile.ReSet(strSrc.data(), strSrc.size());
        create.dstPath.ReSet(strDst.data(), strDst.size());
        create.srcServerIp = rsp.srcServerIp;
        create.srcServerPort = rsp.srcServerPort;
        create.srcWorkId = static_cast<int>(nWorkId);
        const size_t nDstFrom = m_dstServer->PacketLogSize();
        m_dstServer->Send(create, 2);
        WorkReply<RspWorkFileDstCreate> created;
        return m_dstServer->WaitForReply(nWorkId, kWaitMs, created, nDstFrom) && created.msg.ret == 0;
    }

    size_t Start(uint32_t nWorkId)
    {
        const size_t nFrom = m_dstServer->PacketLogSize();
        ReqWorkFileDstSetAction set;
        Route(set, nWorkId);
        set.action = 1;
        m_dstServer->Send(set, 3);
        return nFrom;
    }

    bool WaitDone(uint32_t nWorkId, size_t nFrom)
    {
        WorkReply<RspWorkFileDstQuery> done;
        return m_dstServer->WaitForReply(nWorkId, kWaitMs, done, nFrom, [](const auto& r) {
            return r.msg.status == 2;
        }) && done.msg.ret == 0;
    }

    pid_t SrcPid() const { return m_src->Pid(); }
    pid_t DstPid() const { return m_dst->Pid(); }

private:
    CTestRsaKeyPair m_keys;
    std::unique_ptr<CScriptedWorkServer> m_srcServer;
    std::unique_ptr<CScriptedWorkServer> m_dstServer;
    std::unique_ptr<CAgentProcess> m_src;
    std::unique_ptr<CAgentProcess> m_dst;
};

// The plain alternative: the same bytes from the tmpfs file through a
// loopback socket into another tmpfs file.
double PlainSocketCopyMBps(const std::string& strSrc, const std::string& strDst, size_t nSize)
{
    const std::pair<int, int> fds = loopback::ConnectedPair();
    if (fds.first < 0) {
        return 0;
    }
    const auto begin = Clock::now();
    std::thread sender([&] {
        int fdIn = open(strSrc.c_str(), O_RDONLY);
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = read(fdIn, buf.data(), buf.size());
            if (n <= 0 || !loopback::WriteAll(fds.first, buf.data(), static_cast<size_t>(n))) {
                break;
            }
        }
        close(fdIn);
        close(fds.first);
    });
    const int fd = fds.second;
    int fdOut = open(strDst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(1 << 20);
    size_t nTotal = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0) {
        nTotal += static_cast<size_t>(write(fdOut, buf.data(), static_cast<size_t>(n)));
    }
    sender.join();
    close(fdOut);
    close(fd);
    const double dSeconds = Seconds(begin);
    return nTotal == nSize ? nSize / kMB / dSeconds : 0;
}

double Md5MBps(const std::string& strContent)
{
    const auto begin = Clock::now();
    tovr_lib::MD5 md5;
    const size_t nStep = 1 << 20;
    for (size_t i = 0; i < strContent.size(); i += nStep) {
        md5.update(strContent.data() + i, static_cast<uint32_t>(std::min(nStep, strContent.size() - i)));
    }
    md5.finalize();
    return strContent.size() / kMB / Seconds(begin);
}

double OneTransferMBps(CBenchRig& rig, uint32_t nWorkId, const std::string& strSrc, const std::string& strDst,
                       size_t nSize)
{
    if (!rig.Prepare(nWorkId, strSrc, strDst)) {
        return 0;
    }
    const auto begin = Clock::now();
    const size_t nFrom = rig.Start(nWorkId);
    if (!rig.WaitDone(nWorkId, nFrom)) {
        return 0;
    }
    return nSize / kMB / Seconds(begin);
}

}  // namespace

int main(int argc, char** argv)
{
    BecomeChildSubreaper();
    const size_t nMiB = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 1024;
    const size_t nSize = nMiB * 1024 * 1024;
    char szShm[] = "/dev/shm/quv_bench_XXXXXX";
    if (mkdtemp(szShm) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string strShm = szShm;
    chmod(strShm.c_str(), 0755);
    const std::string strContent = RandomBytes(nSize);
    const std::string strBig = strShm + "/big.src";
    WriteFileTo(strBig, strContent);

    const double dPlain = PlainSocketCopyMBps(strBig, strShm + "/plain.copy", nSize);
    unlink((strShm + "/plain.copy").c_str());
    const double dMd5 = Md5MBps(strContent);
    const double dLower = std::min(dPlain, dMd5);
    printf("plain loopback socket copy into tmpfs: %.1f MB/s\n", dPlain);
    printf("project MD5 rate:                       %.1f MB/s\n", dMd5);

    for (bool bAuto : {false, true}) {
        CBenchRig rig;
        if (!rig.Start(bAuto)) {
            fprintf(stderr, "agents did not start\n");
            return 1;
        }
        const uint64_t nFaultsBefore = MinorFaults(rig.DstPid());
        const double d = OneTransferMBps(rig, bAuto ? 2 : 1, strBig, strShm + "/big.dst", nSize);
        const uint64_t nFaults = MinorFaults(rig.DstPid()) - nFaultsBefore;
        unlink((strShm + "/big.dst").c_str());
        printf(
            "%zu MiB between two agents, %s: %.1f MB/s (x%.2f of plain copy, x%.2f of MD5; target >= 0.7 of "
            "the lower: %.2f); destination minor faults %.0f per GiB\n",
            nMiB, bAuto ? "automatic adjustment" : "default block sizes", d, d / dPlain, d / dMd5, d / dLower,
            nFaults * 1024.0 / nMiB);
        rig.Stop();
    }

    {
        const size_t nEach = 64 * 1024 * 1024;
        const std::string strMid = strShm + "/mid.src";
        WriteFileTo(strMid, strContent.substr(0, std::min(nEach, strContent.size())));
        const size_t nBytes = std::min(nEach, strContent.size());
        CBenchRig rig;
        if (!rig.Start(true)) {
            return 1;
        }
        const double dSingle = OneTransferMBps(rig, 10, strMid, strShm + "/mid.single", nBytes);
        unlink((strShm + "/mid.single").c_str());
        for (uint32_t i = 0; i < 16; ++i) {
            rig.Prepare(100 + i, strMid, strShm + "/mid." + std::to_string(i));
        }
        const auto begin = Clock::now();
        std::vector<size_t> vecFrom;
        for (uint32_t i = 0; i < 16; ++i) {
            vecFrom.push_back(rig.Start(100 + i));
        }
        bool bAll = true;
        for (uint32_t i = 0; i < 16; ++i) {
            bAll = rig.WaitDone(100 + i, vecFrom[i]) && bAll;
        }
        const double dAggregate = bAll ? 16.0 * nBytes / kMB / Seconds(begin) : 0;
        printf(
            "16 concurrent 64 MiB transfers: %.1f MB/s aggregate (x%.2f of one 64 MiB transfer at %.1f MB/s; "
            "target >= 3)\n",
            dAggregate, dAggregate / dSingle, dSingle);
        printf("peak RSS: source agent %llu KiB, destination agent %llu KiB\n",
               static_cast<unsigned long long>(PeakRssKiB(rig.SrcPid())),
               static_cast<unsigned long long>(PeakRssKiB(rig.DstPid())));
        for (uint32_t i = 0; i < 16; ++i) {
            unlink((strShm + "/mid." + std::to_string(i)).c_str());
        }

        const std::string strSmall = strShm + "/small.src";
        WriteFileTo(strSmall, strContent.substr(0, 65536));
        std::vector<double> vecMs;
        const auto beginSmall = Clock::now();
        for (uint32_t i = 0; i < 200; ++i) {
            const uint32_t nWorkId = 1000 + i;
            if (!rig.Prepare(nWorkId, strSmall, strShm + "/small.dst")) {
                fprintf(stderr, "small work %u failed\n", nWorkId);
                break;
            }
            const auto t0 = Clock::now();
            const size_t nFrom = rig.Start(nWorkId);
            if (!rig.WaitDone(nWorkId, nFrom)) {
                break;
            }
            vecMs.push_back(Seconds(t0) * 1000.0);
        }
        const double dSmallSeconds = Seconds(beginSmall);
        std::sort(vecMs.begin(), vecMs.end());
        printf(
            "200 transfers of 64 KiB one after another: %.1f works/s, median set-action to final report %.2f ms "
            "(%zu done)\n",
            vecMs.size() / dSmallSeconds, vecMs.empty() ? 0.0 : vecMs[vecMs.size() / 2], vecMs.size());
        rig.Stop();
    }
    for (const char* pszName : {"/big.src", "/mid.src", "/small.src", "/small.dst"}) {
        unlink((strShm + pszName).c_str());
    }
    rmdir(strShm.c_str());
    return 0;
}
