// The block pipeline's decisions: windows, pre-gets, block checks.
#include "file_trans_client_block_pipeline.h"

#include <algorithm>

#include "file_trans_client_config.h"
#include "log.h"

namespace block_pipeline {

namespace {
// A statistics period ends after this many seconds, or after STAT_PACKETS packets or more than
// STAT_BYTES bytes, whichever comes first.
const int STAT_PERIOD_SECOND = 5;
const uint32_t STAT_PACKETS = 15;
const uint32_t STAT_BYTES = 104857599;

void ChooseWindow(FileTransClient& work, time_t now)
{
    if (g_bEnableAutoAdjustSpeed) {
        // The first period starts at the first window choice.
        if (work.nStatBeginTime == 0) {
            work.nStatBeginTime = now;
        }
        AutoAdjustNewReqSizeAndNum(work, now);
    } else {
        // With auto-adjust off, the window comes from the fixed per-request settings.
        work.nNowAllGetNum = g_nGetNumPerReq;
        work.nNowGetSize = g_nGetSizePerReq;
        // The statistics are cleared so that turning auto-adjust on later starts a fresh period.
        work.ClearStat();
    }
}

// What the connection has been asked for, so that a block of any of its
// requests is known when it comes.
void NoteAsked(FileTransClient& work, const GetRequest& req)
{
    // Example: lBeginPos 0 with 5 blocks of 262,144 gives 1,310,720. The max keeps ranges from
    // earlier requests valid.
    work.lAskedEnd = std::max(work.lAskedEnd, req.lBeginPos + static_cast<uint64_t>(req.nGetNum) * req.nGetSize);
    work.nAskedMaxGetSize = std::max(work.nAskedMaxGetSize, req.nGetSize);
}

void TakeRoom(FileTransClient& work, uint32_t nGetNum, uint32_t nGetSize)
{
    // The work's own count of what it holds, kept in step with the budget's Give calls.
    work.lBudgetHeld += static_cast<uint64_t>(nGetNum) * nGetSize;
}
}  // namespace

Window WindowForBandwidth(uint32_t nNetBandwidth, uint32_t nLocalBandwidth)
{
    const bool bNetSlower = nLocalBandwidth > nNetBandwidth;
    // The slower of the two bandwidths chooses the band. Example: net 300,000 and local 2,000,000
    // give b = 300,000, which selects {3, 65536}.
    const uint32_t b = bNetSlower ? nNetBandwidth : nLocalBandwidth;
    if (b > 52428799) {
        return {5, 5242880};
    }
    if (b > 5242879) {
        return {5, 1048576};
    }
    if (b > 1048575) {
        return {5, 262144};
    }
    if (b > 262143) {
        return {3, 65536};
    }
    // In the lowest band a slower network gets smaller blocks.
    return bNetSlower ? Window{3, 16384} : Window{3, 32768};
}

bool AutoAdjustNewReqSizeAndNum(FileTransClient& work, time_t now)
{
    // If the clock went back, the period restarts at now.
    if (work.nStatBeginTime > now) {
        work.nStatBeginTime = now;
    }
    // Both counts must be nonzero; they are the divisors below.
    if (work.nStatDealMSecond == 0 || work.nStatPacketNum == 0) {
        return false;
    }
    const int nStatSecond = static_cast<int>(now - work.nStatBeginTime);
    if (nStatSecond < STAT_PERIOD_SECOND && work.nStatPacketNum < STAT_PACKETS && work.nStatDataSize <= STAT_BYTES) {
        return false;
    }
    // Example: 2,000,000 bytes handled in 500 ms give 4,000,000 bytes per second.
    const uint32_t nLocal =
        static_cast<uint32_t>(static_cast<uint64_t>(work.nStatDealDataSize) * 1000 / work.nStatDealMSecond);
    // The network bandwidth is the mean of the per-packet speeds.
    const uint32_t nNet = static_cast<uint32_t>(work.lStatSpeedSum / work.nStatPacketNum);
    const Window window = WindowForBandwidth(nNet, nLocal);
    work.nNowAllGetNum = window.nGetNum;
    work.nNowGetSize = window.nGetSize;
    tovr_lib::Log(tovr_lib::LOG_LEVEL_DEBUG,
                  "CFileWriteThread::AutoAdjustNewReqSizeAndNum(work id: %u, stat packet: %u, recv data size: %u, "
                  "stat time: %ds, net bandwidth: %u, local bandwidth: %u)",
                  work.nWorkId, work.nStatPacketNum, work.nStatDataSize, nStatSecond, nNet, nLocal);
    work.ClearStat();
    // A new period starts after each adjustment.
    work.nStatBeginTime = now;
    return true;
}

bool PlanFullRequest(FileTransClient& work, time_t now, CBlockBudget& budget, GetRequest& req)
{
    // Everything held goes back first, because TakeFirst is for a work holding nothing.
    budget.Give(work.lBudgetHeld);
    work.lBudgetHeld = 0;
    ChooseWindow(work, now);
    const uint32_t nGranted = budget.TakeFirst(work.nWorkId, work.nNowAllGetNum, work.nNowGetSize);
    // A refused work stays in line and is marked as waiting.
    work.bWaitingForRoom = nGranted == 0;
    if (nGranted == 0) {
        return false;
    }
    TakeRoom(work, nGranted, work.nNowGetSize);
    // Example: nNowPos 1,000,000 with 3 blocks of 65,536 gives lInGetSize 1,196,608.
    work.lInGetSize = work.nNowPos + static_cast<uint64_t>(nGranted) * work.nNowGetSize;
    work.nLastReqTime = now;
    work.nNowGetNum = 0;
    work.nNowInGetNum = nGranted;
    req = {work.nNowPos, work.nNowGetSize, nGranted, false};
    NoteAsked(work, req);
    return true;
}

bool PlanPreGet(FileTransClient& work, time_t now, CBlockBudget& budget, GetRequest& req)
{
    // No pre-get once the whole file has been asked for.
    if (work.lInGetSize >= work.nTotalSize) {
        return false;
    }
    ChooseWindow(work, now);
    const uint32_t nGranted = budget.TakeMore(work.nNowAllGetNum, work.nNowGetSize);
    if (nGranted == 0) {
        return false;
    }
    TakeRoom(work, nGranted, work.nNowGetSize);
    req = {work.lInGetSize, work.nNowGetSize, nGranted, true};
    work.lInGetSize += static_cast<uint64_t>(nGranted) * work.nNowGetSize;
    work.nLastReqTime = now;
    work.nNowGetNum = 0;
    // Besides the new blocks, P blocks of the previous request are still to come.
    work.nNowInGetNum = nGranted + static_cast<uint32_t>(g_nPreGetPacketNum.load());
    NoteAsked(work, req);
    return true;
}

void ReleaseWindow(FileTransClient& work, CBlockBudget& budget)
{
    budget.Give(work.lBudgetHeld);
    work.lBudgetHeld = 0;
    if (work.bWaitingForRoom) {
        budget.Leave(work.nWorkId);
        work.bWaitingForRoom = false;
    }
}

void ConnectionClosed(FileTransClient& work, CBlockBudget& budget)
{
    // A work that is not waiting simply releases its window.
    if (!work.bWaitingForRoom) {
        ReleaseWindow(work, budget);
        return;
    }
    budget.Give(work.lBudgetHeld);
    work.lBudgetHeld = 0;
    budget.StepAway(work.nWorkId);
    // Marks the reconnect as one that does not count against the work.
    work.bFreeReconnect = true;
}

bool KeepAliveDue(const FileTransClient& work, time_t now)
{
    // A tLastKeepAlive of 0 sends the keep-alive at once.
    return work.bWaitingForRoom && work.bConnectionUp &&
           (work.tLastKeepAlive == 0 || now - work.tLastKeepAlive >= KEEP_ALIVE_SECOND);
}

void SetReGetWindow(FileTransClient& work)
{
    work.ClearStat();
    work.nNowAllGetNum = REGET_GET_NUM;
    work.nNowGetSize = REGET_GET_SIZE;
}

// A block is accepted only at the expected position, inside what the
// connection was asked for and no longer than a block it asked for, from a
// source whose file still is the one the transfer began with: anything else
// would splice the file. Which request it answers does not matter.
BlockVerdict CheckBlock(const FileTransClient& work, uint64_t lPos, uint32_t nLen, uint64_t lTotal)
{
    // A block outside every request is rejected before its position is looked at.
    if (nLen > work.nAskedMaxGetSize || lPos + nLen > work.lAskedEnd) {
        return BlockVerdict::UNASKED;
    }
    if (lPos != work.nNowPos) {
        return BlockVerdict::OTHER_POSITION;
    }
    // Only a block the work would take may say that the source changed.
    if (lTotal < work.nTotalSize || (work.bHasIdentity && lTotal != work.lFileSize)) {
        return BlockVerdict::SOURCE_CHANGED;
    }
    const bool bBeyondFile = lPos + nLen > lTotal;
    // A zero-length block is accepted only at the end of the file.
    const bool bEmptyBeforeEnd = nLen == 0 && lPos < lTotal;
    if (bBeyondFile || bEmptyBeforeEnd) {
        return BlockVerdict::UNASKED;
    }
    return BlockVerdict::ACCEPT;
}

NextStep AfterBlockWritten(FileTransClient& work, uint32_t nLen, CBlockBudget& budget)
{
    // The room given back is at most what the work holds; a block from an older window may have
    // had its room returned already.
    const uint64_t nGiven = std::min<uint64_t>(work.lBudgetHeld, nLen);
    budget.Give(nGiven);
    work.lBudgetHeld -= nGiven;
    work.nNowPos += nLen;
    if (work.nNowPos >= work.nTotalSize) {
        return NextStep::FINISH;
    }
    ++work.nNowGetNum;
    // A block of an older window took the work past all the current one
    // asked for.
    if (work.nNowPos >= work.lInGetSize) {
        // A block from an older window carried the position past the current window's end, so a
        // full request asks on from there.
        return NextStep::FULL_REQUEST;
    }
    const uint32_t nPreGet = static_cast<uint32_t>(g_nPreGetPacketNum.load());
    // Example: N 5 and P 2 make the pre-get due after 3 blocks. nNowInGetNum then becomes N' + 2
    // for the next round.
    if (g_bEnablePreGet && work.nNowInGetNum >= nPreGet && work.nNowGetNum == work.nNowInGetNum - nPreGet) {
        return NextStep::PRE_GET;
    }
    if (work.nNowGetNum == work.nNowInGetNum) {
        // All expected blocks are written and no pre-get was made.
        return NextStep::FULL_REQUEST;
    }
    // Otherwise the work waits for more blocks of the window.
    return NextStep::WAIT;
}

}  // namespace block_pipeline
