// FileTransClient: the small operations over one destination work record.
#include "file_trans_client_work.h"

#include <utility>

// Zeroes only the six statistics fields; the window fields nNowAllGetNum, nNowInGetNum and
// nNowGetSize that the adjustment works on are left as they are.
void FileTransClient::ClearStat()
{
    lStatSpeedSum = 0;
    nStatDataSize = 0;
    nStatPacketNum = 0;
    nStatDealMSecond = 0;
    nStatDealDataSize = 0;
    nStatBeginTime = 0;
}

void FileTransClient::CopyProgressFrom(const FileTransClient& master)
{
    // A work that already has a destination name keeps it; only an empty name takes the master's.
    if (strDstFile.empty()) {
        strDstFile = master.strDstFile;
    }
    nStatus = master.nStatus;
    nNowGetNum = master.nNowGetNum;
    nNowAllGetNum = master.nNowAllGetNum;
    nNowInGetNum = master.nNowInGetNum;
    nNowGetSize = master.nNowGetSize;
    lInGetSize = master.lInGetSize;
    lStatSpeedSum = master.lStatSpeedSum;
    nStatDataSize = master.nStatDataSize;
    nStatPacketNum = master.nStatPacketNum;
    nStatDealMSecond = master.nStatDealMSecond;
    nStatDealDataSize = master.nStatDealDataSize;
    nStatBeginTime = master.nStatBeginTime;
    nLastReqTime = master.nLastReqTime;
    nLastRspTime = master.nLastRspTime;
    nErrno = master.nErrno;
    nNowPos = master.nNowPos;
    nTotalSize = master.nTotalSize;
}

void FileTransClient::ForgetAsked()
{
    lAskedEnd = 0;
    nAskedMaxGetSize = 0;
    nUnaskedBlocks = 0;
    tLastKeepAlive = 0;
}

// The descriptors are swapped, not copied, so each open descriptor stays with exactly one record,
// and closing the master afterwards closes only what the heir held before; bDstCreated moves the
// same way, so only the heir still counts the part file as its own.
void FileTransClient::TakePartFileFrom(FileTransClient& master)
{
    strDstFile = master.strDstFile;
    std::swap(nDstDirFd, master.nDstDirFd);
    std::swap(nDstFd, master.nDstFd);
    bDstCreated = master.bDstCreated;
    master.bDstCreated = false;
    strPartFile = master.strPartFile;
    nPartDev = master.nPartDev;
    nPartIno = master.nPartIno;
    bPartAsDaemon = master.bPartAsDaemon;
    nDstMode = master.nDstMode;
}

// All three must match; a mismatch makes HandOverMaster end the heir with RET_SRC_CHANGED rather
// than continue one source's bytes with another's.
bool FileTransClient::SameSourceAs(const FileTransClient& other) const
{
    return strSrcFile == other.strSrcFile && lFileSize == other.lFileSize && tFileModify == other.tFileModify;
}

const char* FileTransClient::TransTypeName() const
{
    switch (nTransType) {
    case file_client::TRANS_MASTER:
        return "master";
    case file_client::TRANS_SLAVE:
        return "slave";
    default:
        return "common";
    }
}

std::string FileTransClient::NowServerIp() const
{
    // An index past the list, such as with an empty address list, gives an empty string for the
    // logs instead of reading out of range.
    return nNowUseServerIp < vecSrcServerIp.size() ? vecSrcServerIp[nNowUseServerIp] : std::string();
}
