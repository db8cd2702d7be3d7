// Agent-to-agent file transfer: two real agents on loopback, each driven by
// a scripted work server, moving files from and into a tmpfs directory, with
// the agents' default settings (automatic block sizes).
//
//   bench_file_transfer [MiB]   (default 1024: transfers of 1 GiB)
//
// Prints, all measured in the same run, the sides interleaved round by round
// (three rounds, the median ratio of the rounds):
//   - one transfer of the whole size against the same work done plainly (a
//     loopback TCP copy with the MD5 of each 512 KiB block at both ends, one
//     thread per side) and against one core's MD5 rate; the cores each agent
//     used (its CPU time over the wall time) and the destination's minor
//     page faults per GiB;
//   - 16 concurrent transfers of 64 MiB against one, and the destination's
//     peak RSS per concurrent transfer against its window and 4 MiB;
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
#include <cstring>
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

// Every wait on a work-server reply uses this ten-minute limit, so a stalled 1 GiB transfer still
// ends as a failure rather than a hang.
const int kWaitMs = 600000;
// Rates are in decimal megabytes: 1 GiB over one second prints as 1073.7 MB/s.
const double kMB = 1000.0 * 1000.0;

double Seconds(Clock::time_point begin)
{
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The fixed seed gives the same content on every run; any tail past the last whole 8 bytes stays
// zero.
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

// Returns the number after pszKey in the process's status file (kB for VmRSS and VmHWM), or 0 when
// the file or key is absent; strtoull skips the spaces after the key.
uint64_t RssKiB(pid_t pid, const char* pszKey)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string strLine;
    const size_t nKeyLen = strlen(pszKey);
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, nKeyLen, pszKey) == 0) {
            return std::strtoull(strLine.c_str() + nKeyLen, nullptr, 10);
        }
    }
    return 0;
}

// For an even count this picks the upper of the two middle values; with three rounds {3, 1, 2} it
// sorts to {1, 2, 3} and returns 2.
double Median(std::vector<double> vec)
{
    if (vec.empty()) {
        return 0;
    }
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

// Fills the routing fields that every request sent by the scripted servers carries; the
// source-server fields are the same for every work.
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

    // Both scripted servers sign with the one key pair, and each agent is given its public key
    // before it starts. bAutoAdjust sets the automatic speed adjustment on both agents. Returns
    // true only once each agent's heartbeat reaches its server within 10 s.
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
        // Only the source agent serves files, so only it gets a listening port, taken from an
        // unused loopback port.
        srcConfig["file_trans_svr_begin_bind_port"] = std::to_string(loopback::UnusedPort());
        // Key and config must be written before StartForeground, since the agent reads them as it
        // starts.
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
        // The source agent's reply carries the address and port it serves this work on, and the
        // destination's create request is built from them.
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
        // The log position before sending is passed to the wait, so the reply is looked for from
        // this request onward.
        const size_t nDstFrom = m_dstServer->PacketLogSize();
        m_dstServer->Send(create, 2);
        WorkReply<RspWorkFileDstCreate> created;
        return m_dstServer->WaitForReply(nWorkId, kWaitMs, created, nDstFrom) && created.msg.ret == 0;
    }

    // Sends set-action 1 to the destination and returns the log position from before the send, for
    // WaitDone to start from.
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
        // Replies are skipped until a query report with status 2 arrives; the work then counts as
        // done only if that report's ret is 0.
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

// The plain work's block size, also used to step the one-core MD5 rate.
const size_t kPlainBlock = 512 * 1024;

// Reads up to nLen bytes, fewer only at the end of the stream.
size_t ReadFull(int fd, char* pBuf, size_t nLen)
{
    size_t nGot = 0;
    while (nGot < nLen) {
        const ssize_t n = read(fd, pBuf + nGot, nLen - nGot);
        if (n <= 0) {
            break;
        }
        nGot += static_cast<size_t>(n);
    }
    return nGot;
}

std::string Md5Of(const char* pData, size_t nLen)
{
    tovr_lib::MD5 md5;
    md5.update(pData, static_cast<uint32_t>(nLen));
    return md5.finalize().hexdigest();
}

// The same work done plainly: the file through one loopback TCP connection
// into tmpfs, 512 KiB at a time, with the MD5 of each block at both ends,
// one thread per side.
double PlainMd5CopyMBps(const std::string& strSrc, const std::string& strDst, size_t nSize)
{
    // A 1 GiB file passes as 2048 blocks of 512 KiB, each hashed once by the sender and once by
    // the receiver.
    const std::pair<int, int> fds = loopback::ConnectedPair();
    if (fds.first < 0) {
        return 0;
    }
    const auto begin = Clock::now();
    std::thread sender([&] {
        int fdIn = open(strSrc.c_str(), O_RDONLY);
        std::vector<char> buf(kPlainBlock);
        size_t n;
        while ((n = ReadFull(fdIn, buf.data(), buf.size())) > 0) {
            // The digest is tested so its computation is part of the loop's result; a failed
            // socket write ends the sender.
            if (Md5Of(buf.data(), n).empty() || !loopback::WriteAll(fds.first, buf.data(), n)) {
                break;
            }
        }
        close(fdIn);
        // Closing the sending end gives the receiver end of stream, which is what ends its read
        // loop.
        close(fds.first);
    });
    int fdOut = open(strDst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(kPlainBlock);
    size_t nTotal = 0;
    size_t n;
    while ((n = ReadFull(fds.second, buf.data(), buf.size())) > 0) {
        if (Md5Of(buf.data(), n).empty()) {
            break;
        }
        // nTotal adds write()'s return values, so a short or failed write shows up as a size
        // mismatch below.
        nTotal += static_cast<size_t>(write(fdOut, buf.data(), n));
    }
    sender.join();
    close(fdOut);
    close(fds.second);
    // The timing covers thread start to join and both closes, but not the unlink of the copy.
    const double dSeconds = Seconds(begin);
    unlink(strDst.c_str());
    // A copy that did not deliver exactly nSize bytes reports 0 rather than a rate.
    return nTotal == nSize ? nSize / kMB / dSeconds : 0;
}

// One core's MD5 rate over the content, in 512 KiB blocks.
double Md5MBps(const std::string& strContent)
{
    const auto begin = Clock::now();
    for (size_t i = 0; i < strContent.size(); i += kPlainBlock) {
        // The last block is cut to what remains, so a size that is not a multiple of 512 KiB is
        // still hashed whole.
        if (Md5Of(strContent.data() + i, std::min(kPlainBlock, strContent.size() - i)).empty()) {
            return 0;
        }
    }
    return strContent.size() / kMB / Seconds(begin);
}

double OneTransferMBps(CBenchRig& rig, uint32_t nWorkId, const std::string& strSrc, const std::string& strDst,
                       size_t nSize)
{
    if (!rig.Prepare(nWorkId, strSrc, strDst)) {
        return 0;
    }
    // The timer starts after Prepare, so only set-action to the final report is measured.
    const auto begin = Clock::now();
    const size_t nFrom = rig.Start(nWorkId);
    if (!rig.WaitDone(nWorkId, nFrom)) {
        return 0;
    }
    const double dMBps = nSize / kMB / Seconds(begin);
    unlink(strDst.c_str());
    return dMBps;
}

// nCount transfers of the same file at once; their aggregate MB/s.
double ConcurrentMBps(CBenchRig& rig, uint32_t nFirstId, uint32_t nCount, const std::string& strSrc,
                      const std::string& strDstPrefix, size_t nSize)
{
    // All works are registered and created before any starts, so the timed part is only the
    // transfers.
    for (uint32_t i = 0; i < nCount; ++i) {
        if (!rig.Prepare(nFirstId + i, strSrc, strDstPrefix + std::to_string(i))) {
            return 0;
        }
    }
    const auto begin = Clock::now();
    std::vector<size_t> vecFrom;
    for (uint32_t i = 0; i < nCount; ++i) {
        vecFrom.push_back(rig.Start(nFirstId + i));
    }
    bool bAll = true;
    for (uint32_t i = 0; i < nCount; ++i) {
        // WaitDone is called first, so every work is waited on even after one has failed.
        bAll = rig.WaitDone(nFirstId + i, vecFrom[i]) && bAll;
    }
    // For 16 works of 64 MiB the timed bytes are 16 × 67108864 = 1073.7 MB; any failure makes the
    // result 0.
    const double dMBps = bAll ? nCount * nSize / kMB / Seconds(begin) : 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        unlink((strDstPrefix + std::to_string(i)).c_str());
    }
    return dMBps;
}

const int kRounds = 3;

// The whole file: the plain work, the agents and one core's MD5, round by round.
bool BenchWholeFile(const std::string& strShm, const std::string& strBig, const std::string& strContent, size_t nMiB)
{
    const size_t nSize = strContent.size();
    CBenchRig rig;
    if (!rig.Start(true)) {
        fprintf(stderr, "agents did not start\n");
        return false;
    }
    // Each round adds one entry to every vector, so the medians below come from the same three
    // rounds.
    std::vector<double> vecPlain, vecMd5, vecAgent, vecToPlain, vecToMd5, vecSrcCores, vecDstCores, vecFaults;
    for (int r = 0; r < kRounds; ++r) {
        // The plain copy runs before the agents' transfer in each round, interleaving the two
        // sides.
        vecPlain.push_back(PlainMd5CopyMBps(strBig, strShm + "/plain.copy", nSize));
        // The counters bracket only the agents' transfer, so the plain copy and the MD5 run are
        // not counted in the agents' cores or faults.
        const ProcessCounters src0 = ReadProcessCounters(rig.SrcPid());
        const ProcessCounters dst0 = ReadProcessCounters(rig.DstPid());
        const auto begin = Clock::now();
        // Work ids 1 to 3, one per round.
        vecAgent.push_back(OneTransferMBps(rig, static_cast<uint32_t>(1 + r), strBig, strShm + "/big.dst", nSize));
        const double dWall = Seconds(begin);
        const ProcessCounters src1 = ReadProcessCounters(rig.SrcPid());
        const ProcessCounters dst1 = ReadProcessCounters(rig.DstPid());
        vecMd5.push_back(Md5MBps(strContent));
        // CPU time is in clock ticks; ticks / ticks per second / wall seconds gives cores, for
        // example 250 ticks at 100 per second over 1.25 s is 2.0.
        const double dTick = static_cast<double>(sysconf(_SC_CLK_TCK));
        vecSrcCores.push_back((src1.nCpuTicks - src0.nCpuTicks) / dTick / dWall);
        vecDstCores.push_back((dst1.nCpuTicks - dst0.nCpuTicks) / dTick / dWall);
        // Scaled to a GiB: at 1024 MiB the factor is 1, at 512 MiB it is 2.
        vecFaults.push_back((dst1.nMinorFaults - dst0.nMinorFaults) * 1024.0 / nMiB);
        vecToPlain.push_back(vecAgent.back() / vecPlain.back());
        vecToMd5.push_back(vecAgent.back() / vecMd5.back());
        printf("  round %d: agents %.1f MB/s, plain work %.1f MB/s, one core's MD5 %.1f MB/s\n", r + 1, vecAgent.back(),
               vecPlain.back(), vecMd5.back());
    }
    rig.Stop();
    printf(
        "%zu MiB between two agents: %.1f MB/s; x%.2f of the plain work (TCP copy with per-block MD5 at both "
        "ends, %.1f MB/s; target >= 1.5), x%.2f of one core's MD5 (%.1f MB/s; target >= 1.5)\n",
        nMiB, Median(vecAgent), Median(vecToPlain), Median(vecPlain), Median(vecToMd5), Median(vecMd5));
    printf("  cores used: source agent %.2f, destination agent %.2f; destination minor faults %.0f per GiB\n",
           Median(vecSrcCores), Median(vecDstCores), Median(vecFaults));
    return true;
}

// 16 concurrent 64 MiB transfers against one, then 200 small ones, with a
// fresh pair of agents so that the peak RSS is theirs.
bool BenchManyFiles(const std::string& strShm, const std::string& strContent)
{
    // Files are 64 MiB unless the content is smaller, in which case the whole content is used.
    const size_t nEach = std::min<size_t>(64 * 1024 * 1024, strContent.size());
    const std::string strMid = strShm + "/mid.src";
    WriteFileTo(strMid, strContent.substr(0, nEach));
    CBenchRig rig;
    if (!rig.Start(true)) {
        return false;
    }
    // Taken after the agents start and before any transfer, as the idle destination's baseline.
    const uint64_t nBaseRssKiB = RssKiB(rig.DstPid(), "VmRSS:");
    std::vector<double> vecRatio, vecOne, vecMany, vecCores;
    for (int r = 0; r < kRounds; ++r) {
        // Single works use ids 10 to 12; the concurrent rounds use 100 to 115, 116 to 131 and 132
        // to 147, so no id repeats within this rig.
        vecOne.push_back(OneTransferMBps(rig, static_cast<uint32_t>(10 + r), strMid, strShm + "/mid.single", nEach));
        const ProcessCounters src0 = ReadProcessCounters(rig.SrcPid());
        const ProcessCounters dst0 = ReadProcessCounters(rig.DstPid());
        const auto begin = Clock::now();
        vecMany.push_back(
            ConcurrentMBps(rig, static_cast<uint32_t>(100 + 16 * r), 16, strMid, strShm + "/mid.", nEach));
        const double dWall = Seconds(begin);
        const ProcessCounters src1 = ReadProcessCounters(rig.SrcPid());
        const ProcessCounters dst1 = ReadProcessCounters(rig.DstPid());
        // Both agents' ticks are summed, so this counts the cores used by the pair.
        const double dTicks = static_cast<double>(src1.nCpuTicks - src0.nCpuTicks + dst1.nCpuTicks - dst0.nCpuTicks);
        vecCores.push_back(dTicks / static_cast<double>(sysconf(_SC_CLK_TCK)) / dWall);
        vecRatio.push_back(vecMany.back() / vecOne.back());
    }
    // VmHWM is the peak over the agent's whole life, single transfers included; the rise over the
    // baseline is shared among the 16 concurrent works.
    const double dPerTransferMiB = (RssKiB(rig.DstPid(), "VmHWM:") - nBaseRssKiB) / 1024.0 / 16;
    printf("16 concurrent 64 MiB transfers: %.1f MB/s aggregate, x%.2f of one at %.1f MB/s (target >= 3)\n",
           Median(vecMany), Median(vecRatio), Median(vecOne));
    // Every byte is hashed once on each side: the machine's cores bound the
    // aggregate at cores x one core's MD5 / 2, whatever the agents do.
    const double dMd5 = Md5MBps(strContent.substr(0, nEach));
    const long nCores = sysconf(_SC_NPROCESSORS_ONLN);
    printf(
        "  both agents used %.2f of the %ld cores; the cores' MD5 bound on the aggregate is %.1f MB/s (x%.2f of one)\n",
        Median(vecCores), nCores, nCores * dMd5 / 2, nCores * dMd5 / 2 / Median(vecOne));
    printf(
        "  destination peak RSS per concurrent transfer: %.1f MiB above the idle agent (target <= its window, "
        "at most 5 blocks of 5 MiB, + 4 MiB = 29 MiB)\n",
        dPerTransferMiB);
    unlink(strMid.c_str());

    // The small works reuse one source and one destination path, each done before the next starts.
    const std::string strSmall = strShm + "/small.src";
    WriteFileTo(strSmall, strContent.substr(0, 65536));
    std::vector<double> vecMs;
    // The works-per-second clock also covers each Prepare, while each entry in vecMs covers only
    // set-action to the final report.
    const auto beginSmall = Clock::now();
    for (uint32_t i = 0; i < 200; ++i) {
        const uint32_t nWorkId = 1000 + i;
        // Work ids 1000 to 1199; a failure stops the loop, and the rate and median use only the
        // works done.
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
    printf(
        "200 transfers of 64 KiB one after another: %.1f works/s (target >= 400), median set-action to final "
        "report %.2f ms (target <= 1.5; %zu done)\n",
        vecMs.size() / dSmallSeconds, Median(vecMs), vecMs.size());
    rig.Stop();
    unlink(strSmall.c_str());
    unlink((strShm + "/small.dst").c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    BecomeChildSubreaper();
    // A size given on the command line is in MiB and goes through atoi.
    const size_t nMiB = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 1024;
    const size_t nSize = nMiB * 1024 * 1024;
    // mkdtemp replaces the six X's in place, so the buffer must be writable.
    char szShm[] = "/dev/shm/quv_bench_XXXXXX";
    if (mkdtemp(szShm) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string strShm = szShm;
    // mkdtemp creates the directory with mode 0700; this widens it to 0755.
    chmod(strShm.c_str(), 0755);
    const std::string strContent = RandomBytes(nSize);
    const std::string strBig = strShm + "/big.src";
    WriteFileTo(strBig, strContent);
    // The many-file bench runs only if the whole-file bench returned true.
    const bool bOk = BenchWholeFile(strShm, strBig, strContent, nMiB) && BenchManyFiles(strShm, strContent);
    unlink(strBig.c_str());
    rmdir(strShm.c_str());
    return bOk ? 0 : 1;
}
