// Window memory of many concurrent transfers: the source and destination
// managers in this process, connected on loopback, move 64 files at once
// with automatic block sizes. Counted, not timed: the most bytes of blocks
// the destination had asked for and not yet written, and the most the
// source had read and not yet sent, each against its window budget. Each
// budget may be passed by one block (one per read thread on the source,
// whose threads look at the total before they read), never more.
//
// Rounds: the default budget (256 MiB), and 32 MiB, where it binds.
//
// Usage: bench_file_window [MiB per file, default 32] (files in /dev/shm)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "address_util.h"
#include "asn_parse.h"
#include "file_trans_client_manager.h"
#include "file_trans_svr_manager.h"
#include "loopback.h"
#include "quv_body.h"
#include "work_reporter.h"

namespace {

// One MiB in bytes, used both for budgets and for the sizes printed.
const uint64_t kMiB = 1048576;
const uint32_t kWorks = 64;
// The bound on one block, allowed over the budget on each side.
const uint32_t kLargestBlock = 16 * kMiB;

// Collects what both managers tell the work server.
class CCountingReporter final : public CWorkReporter {
public:
    // Packets that fail to parse or have no body are dropped. A source registration records its
    // port, overwriting the previous one; done reports go into a set keyed by work id, while
    // failures are counted on every done report.
    void SendEncodedToServer(const char* pData, uint32_t nLen) override
    {
        QuvPacket packet;
        size_t nUsed = 0;
        if (tovr_lib::ParseFromBuffer(packet, nUsed, pData, nLen) != 0 || packet.body == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (packet.body->choiceId == Quv::rspWorkFileSrcCreateCid) {
            m_nPort = static_cast<uint16_t>(static_cast<int>(packet.body->rspWorkFileSrcCreate->srcServerPort));
            ++m_nRegistered;
        } else if (packet.body->choiceId == Quv::rspWorkFileDstCreateCid) {
            ++m_nCreated;
        } else if (packet.body->choiceId == Quv::rspWorkFileDstQueryCid &&
                   packet.body->rspWorkFileDstQuery->status == 2) {
            m_setDone.insert(static_cast<uint32_t>(static_cast<int>(packet.body->rspWorkFileDstQuery->workId)));
            m_nFailed += packet.body->rspWorkFileDstQuery->ret != 0 ? 1 : 0;
        }
        // Every accepted packet wakes the waiters, who check their own condition again.
        m_cond.notify_all();
    }

    template <class Pred>
    bool Wait(Pred pred)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is called with the mutex held, so it may read the public counters; it
        // returns false if five minutes pass first.
        return m_cond.wait_for(lock, std::chrono::minutes(5), [&] { return pred(*this); });
    }

    uint16_t m_nPort = 0;
    uint32_t m_nRegistered = 0;
    uint32_t m_nCreated = 0;
    std::set<uint32_t> m_setDone;
    uint32_t m_nFailed = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

void WriteText(const std::string& strPath, const std::string& strText)
{
    std::ofstream(strPath) << strText;
}

// One round: 64 transfers of nFileBytes under both budgets of nBudgetMiB.
bool Round(const std::string& strDir, uint64_t nFileBytes, uint32_t nBudgetMiB)
{
    // The same budget is given to both managers, through separate config files.
    const std::string strBudget = std::to_string(nBudgetMiB);
    WriteText(strDir + "/src.cfg",
              "file_trans_svr_bind_eth = 127.0.0.1\nfile_trans_svr_bind_ip = 127.0.0.1\n"
              "file_trans_svr_begin_bind_port = " +
                  std::to_string(loopback::UnusedPort()) + "\nfile_trans_svr_window_budget_mb = " + strBudget + "\n");
    WriteText(strDir + "/dst.cfg", "file_trans_client_window_budget_mb = " + strBudget + "\n");
    CCountingReporter reporter;
    CFileTransSvrManager source;
    source.SetCfgFile(strDir + "/src.cfg");
    source.SetWorkReporter(&reporter);
    CFileTransClientManager destination(reporter);
    destination.SetCfgFile(strDir + "/dst.cfg");
    if (source.Start() != 0 || destination.Start() != 0) {
        return false;
    }
    const std::string strSrc = strDir + "/src.bin";
    // The source file is created empty and then extended by truncate, so its content is all zero
    // bytes.
    WriteText(strSrc, "");
    if (truncate(strSrc.c_str(), static_cast<off_t>(nFileBytes)) != 0) {
        return false;
    }
    for (uint32_t i = 1; i <= kWorks; ++i) {
        ReqWorkFileSrcCreate reg;
        reg.workId = static_cast<int>(i);
        reg.flag = 0x1;
        reg.srcFile.ReSet(strSrc.data(), strSrc.size());
        // Source works are ids 1 to 64; their registrations must all be reported before the
        // destinations are created, since the destinations need the reported port.
        source.CreateTransSvr(reg, "", 1);
    }
    reporter.Wait([](CCountingReporter& r) { return r.m_nRegistered == kWorks; });
    for (uint32_t i = 1; i <= kWorks; ++i) {
        ReqWorkFileDstCreate create;
        // Destination works are ids 101 to 164, each pointed at source work i and writing its own
        // file.
        create.workId = static_cast<int>(100 + i);
        create.flag = 0x1;
        create.srcWorkId = static_cast<int>(i);
        create.srcFile.ReSet(strSrc.data(), strSrc.size());
        const std::string strDst = strDir + "/dst" + std::to_string(i) + ".bin";
        create.dstPath.ReSet(strDst.data(), strDst.size());
        create.srcServerIp = static_cast<int>(tovr_lib::IpStringToInt("127.0.0.1"));
        create.srcServerPort = reporter.m_nPort;
        destination.CreateTransClient(create, 2);
    }
    reporter.Wait([](CCountingReporter& r) { return r.m_nCreated == kWorks; });
    // The peaks are reset after all works are created, so only the transfers are counted.
    destination.WindowBudget().ResetPeak();
    source.ResetWindowPeak();
    const auto begin = std::chrono::steady_clock::now();
    for (uint32_t i = 1; i <= kWorks; ++i) {
        ReqWorkFileDstSetAction action;
        action.workId = static_cast<int>(100 + i);
        action.action = 1;
        destination.SetActionWork(action, 3);
    }
    const bool bDone = reporter.Wait([](CCountingReporter& r) { return r.m_setDone.size() == kWorks; });
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Done works are counted as soon as all 64 are reported, or when the wait times out; bDone
    // records which.
    const uint64_t nBudget = nBudgetMiB * kMiB;
    const double dDstPeak = static_cast<double>(destination.WindowBudget().Peak()) / kMiB;
    const double dSrcPeak = static_cast<double>(source.WindowPeak()) / kMiB;
    printf(
        "%u transfers of %llu MiB, budget %u MiB: destination peak %.1f MiB (bound %u MiB + one block of at most "
        "%u MiB), source peak %.1f MiB (bound %u MiB + one block per read thread); %u failed, %.1f MB/s "
        "aggregate\n",
        kWorks, static_cast<unsigned long long>(nFileBytes / kMiB), nBudgetMiB, dDstPeak, nBudgetMiB,
        kLargestBlock / static_cast<uint32_t>(kMiB), dSrcPeak, nBudgetMiB, reporter.m_nFailed,
        static_cast<double>(kWorks * nFileBytes) / 1e6 / dSeconds);
    // For a 32 MiB budget the destination bound is 48 MiB and the source bound is 32 + 4 × (16 MiB
    // + 64 KiB) = 96.25 MiB.
    const bool bWithin = destination.WindowBudget().Peak() <= nBudget + kLargestBlock &&
                         source.WindowPeak() <= nBudget + 4ULL * (kLargestBlock + 65536);
    printf("  within the budgets: %s\n", bWithin ? "yes" : "NO");
    destination.Stop();
    source.Stop();
    for (uint32_t i = 1; i <= kWorks; ++i) {
        unlink((strDir + "/dst" + std::to_string(i) + ".bin").c_str());
    }
    // A round passes only if all 64 works finished, both peaks were within bounds, and no done
    // report failed.
    return bDone && bWithin && reporter.m_nFailed == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The file size is at least 1 MiB, even for a zero or invalid argument.
    const uint64_t nFileMiB = argc > 1 ? std::max(1, atoi(argv[1])) : 32;
    char szDir[] = "/dev/shm/bench_file_window_XXXXXX";
    if (mkdtemp(szDir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string strDir = szDir;
    bool bOk = true;
    for (uint32_t nBudget : {256u, 32u}) {
        // The round runs first, so the 32 MiB round runs even when the 256 MiB round failed.
        bOk = Round(strDir, nFileMiB * kMiB, nBudget) && bOk;
    }
    unlink((strDir + "/src.bin").c_str());
    unlink((strDir + "/src.cfg").c_str());
    unlink((strDir + "/dst.cfg").c_str());
    rmdir(strDir.c_str());
    return bOk ? 0 : 1;
}
