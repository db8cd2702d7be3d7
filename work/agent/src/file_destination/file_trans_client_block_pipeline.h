// The block pipeline of one destination work, as pure decisions over its
// record: which window the next request asks for, whether a pre-get is due,
// whether a received block is the one expected, and what follows a written
// block; and the work's share of the window budget, taken before a request
// and given back as blocks are written. The write thread does the sending
// and writing around them.
//
// The window in motion, N blocks per request and P = pre-get count:
//
//   full request  [nNowPos ......... lInGetSize)   expects N blocks
//   N-P written → pre-get [lInGetSize ... +N')      expects P + N'
//   N' written  → next pre-get, and so on; a pre-get is skipped once the
//   whole file has been requested, or when the budget has no room for it.
//
// A block is taken at nNowPos whichever request of the connection it
// answers: after a re-get, the blocks of the old window still on their way
// are as good as the new ones. Once nNowPos reaches the end of what the
// current window asked for, a full request asks on from there.
//
// Thread ownership: none of its own; called on the work's write thread.
#ifndef QUV_FILE_TRANS_CLIENT_BLOCK_PIPELINE_H
#define QUV_FILE_TRANS_CLIENT_BLOCK_PIPELINE_H

#include <cstdint>
#include <ctime>

#include "file_trans_client_block_budget.h"
#include "file_trans_client_work.h"

namespace block_pipeline {

// The window of a re-request after a stall.
const uint32_t REGET_GET_NUM = 5;
const uint32_t REGET_GET_SIZE = 51200;
// Blocks dropped in a row as not asked for, after which the connection is cut.
const uint32_t MAX_UNASKED_BLOCKS = 16;
// A work waiting for room asks for nothing, and a source closes a connection
// that has asked for nothing (file_trans_svr_no_req_close_second, at least
// 1 s) and forgets a work not asked for in a long time: the waiting work
// sends an empty get (a keep-alive, never answered) at once on each
// connection, then at this interval.
const int KEEP_ALIVE_SECOND = 5;

// What a full request or pre-get asks for.
struct GetRequest {
    uint64_t lBeginPos;
    uint32_t nGetSize;
    uint32_t nGetNum;
    bool bPreGet;
};

// One measured bandwidth pair and the window it selects.
struct Window {
    uint32_t nGetNum;
    uint32_t nGetSize;
};
Window WindowForBandwidth(uint32_t nNetBandwidth, uint32_t nLocalBandwidth);

// Picks the window from the statistics when enough have been gathered (and
// starts a new period); true when it changed the work's window.
bool AutoAdjustNewReqSizeAndNum(FileTransClient& work, time_t now);

// Full request from nNowPos: gives back the room of the old window and takes
// room for the new one (fewer blocks when less fits); false when the work
// has to wait for room (bWaitingForRoom set, nothing else changed).
bool PlanFullRequest(FileTransClient& work, time_t now, CBlockBudget& budget, GetRequest& req);
// Pre-get from lInGetSize; false (nothing changed) once the whole file has
// been requested, or when the budget has no room now.
bool PlanPreGet(FileTransClient& work, time_t now, CBlockBudget& budget, GetRequest& req);
// The work's window is gone (its connection was cut, it ended): all it holds
// goes back, and it stops waiting.
void ReleaseWindow(FileTransClient& work, CBlockBudget& budget);
// The source closed the work's connection. Its window is gone as above,
// except that a work waiting for room keeps its place in line while it
// reconnects, and that reconnect is not counted against it: a close of a
// connection that carried no request is none of its doing.
void ConnectionClosed(FileTransClient& work, CBlockBudget& budget);
// Whether a waiting work's keep-alive is due at now.
bool KeepAliveDue(const FileTransClient& work, time_t now);
// Sets the stall re-request window: statistics cleared, 5 blocks of 51,200.
void SetReGetWindow(FileTransClient& work);

enum class BlockVerdict {
    ACCEPT,
    OTHER_POSITION,  // late or early block: dropped, the re-request recovers
    UNASKED,         // beyond what was asked for: dropped and counted
    SOURCE_CHANGED,  // the source file shrank or is not the one announced
};
BlockVerdict CheckBlock(const FileTransClient& work, uint64_t lPos, uint32_t nLen, uint64_t lTotal);

enum class NextStep { FINISH, PRE_GET, FULL_REQUEST, WAIT };
// After a block of nLen bytes was written: advances nNowPos and the count,
// gives its room back and says what comes next.
NextStep AfterBlockWritten(FileTransClient& work, uint32_t nLen, CBlockBudget& budget);

}  // namespace block_pipeline

#endif
