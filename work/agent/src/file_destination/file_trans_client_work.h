// FileTransClient: the record of one destination file work, from its create
// request until its write thread forgets it; and the names (states, transfer
// types) shared by the destination side's files. Its flag bits and result
// codes are those both sides share (file_trans_work_codes.h).
//
// Ownership: a record lives in the m_mapWork of exactly one CFileWriteThread
// and is touched only by that thread, including its destination descriptor.
#ifndef QUV_FILE_TRANS_CLIENT_WORK_H
#define QUV_FILE_TRANS_CLIENT_WORK_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "file_trans_work_codes.h"

namespace file_client {

const uint32_t STATUS_CREATED = 0;
const uint32_t STATUS_RUNNING = 1;
const uint32_t STATUS_FINISHED = 2;
const uint32_t STATUS_QUERY_FAILED = 4;

const int TRANS_COMMON = 0;
const int TRANS_MASTER = 1;
const int TRANS_SLAVE = 2;

// Blocks go to a hidden file of this prefix beside the destination until
// the file is complete.
const char* const PART_FILE_PREFIX = ".quv_part_";

// A request's time limit of 0 means none.
const int NO_TIME_LIMIT = 2147483647;

}  // namespace file_client

struct FileTransClient {
    uint32_t nWorkId = 0;
    std::string strSrcFile;
    std::string strDstFile;
    std::string strDstPath;
    std::vector<std::string> vecSrcServerIp;
    uint16_t nSrcServerPort = 0;
    uint32_t nNowUseServerIp = 0;
    bool bConnectOk = false;
    bool bIsFirstMaster = false;
    uint32_t nSrcWorkId = 0;
    uint32_t nFlag = 0;
    int nTimeoutSecond = 0;
    int nAppend = 0;
    uint32_t nRouteSrcServerIp = 0;
    uint32_t nRouteSrcServerId = 0;
    uint32_t nConnectId = 0;
    uint32_t nStatus = file_client::STATUS_CREATED;
    uint32_t nRetryConnectCount = 0;
    uint32_t nNowGetNum = 0;
    uint32_t nNowAllGetNum = 0;
    uint32_t nNowInGetNum = 0;
    uint32_t nNowGetSize = 0;
    uint64_t lInGetSize = 0;
    uint64_t lStatSpeedSum = 0;
    uint32_t nStatDataSize = 0;
    uint32_t nStatPacketNum = 0;
    uint32_t nStatDealMSecond = 0;
    uint32_t nStatDealDataSize = 0;
    time_t nStatBeginTime = 0;
    time_t nLastReqTime = 0;
    time_t nLastRspTime = 0;
    time_t nBeginTime = 0;
    time_t nEndTime = 0;
    uint32_t nNowReportResultCount = 0;
    int nErrno = 0;
    uint64_t nNowPos = 0;
    uint64_t nTotalSize = 0;
    int nTransType = file_client::TRANS_COMMON;
    std::string strCacheId;
    uint32_t nFirstSrcAgentId = 0;
    std::string strFirstSrcFile;
    time_t tFileModify = 0;
    uint64_t lFileSize = 0;

    // Kept beside the fields above so that a work is checked against what it
    // asked for and writes through one descriptor of its own.
    bool bConnectionUp = false;     // nConnectId has reported TOVR_CONNECT_OK
    bool bHasIdentity = false;      // size and modify time were announced at create
    uint64_t lAskedEnd = 0;         // end of the furthest block asked for on this connection
    uint32_t nAskedMaxGetSize = 0;  // the largest block asked for on this connection
    uint32_t nUnaskedBlocks = 0;    // blocks dropped in a row as not asked for
    uint64_t lBudgetHeld = 0;       // room of the window budget taken and not given back
    bool bWaitingForRoom = false;   // a full request waits in line for the budget
    time_t tWaitSince = 0;          // since when it waits
    time_t tLastKeepAlive = 0;      // last keep-alive on this connection while it waits; 0: none yet
    bool bFreeReconnect = false;    // its connection closed while it waited: the next reconnect is not counted
    int nDstDirFd = -1;             // the destination's folder, open from the block at 0 to the end
    int nDstFd = -1;                // the part file, likewise
    bool bDstCreated = false;       // the work created strPartFile and has not published or removed it
    std::string strPartFile;        // where the blocks go until the file is complete
    uint64_t nPartDev = 0;          // the part file's identity, to see it replaced or gone
    uint64_t nPartIno = 0;
    bool bPartAsDaemon = false;  // created, and so renamed, as "daemon" (a new file of a 0x8000 work)
    uint32_t nDstMode = 0;       // permission bits a new file gets (the source's)

    bool IsQuiet() const { return (nFlag & file_work::FLAG_QUIET) != 0; }
    // Clears the statistics of the automatic adjustment.
    void ClearStat();
    // Takes the master's progress (everything but ids, flag, addresses,
    // connection, times, routing and budget room).
    void CopyProgressFrom(const FileTransClient& master);
    // A new connection: nothing asked on it yet.
    void ForgetAsked();
    // Whether a connection being opened replaces one the work had (a
    // reconnect) rather than being its first.
    bool IsReconnect() const { return nRetryConnectCount != 0 || bConnectOk; }
    // Takes over the master's part file and its descriptors.
    void TakePartFileFrom(FileTransClient& master);
    // The same file on the source side: path, size and modify time.
    bool SameSourceAs(const FileTransClient& other) const;
    const char* TransTypeName() const;
    std::string NowServerIp() const;
};

#endif
