// A destination agent for end-to-end tests of the file source: a blocking
// loopback TCP client (from a chosen local address) that sends the
// agent-to-agent requests built with the message module and reads the
// source's block replies, each within a deadline.
//
// Thread ownership: used by the test thread only.
#ifndef QUV_E2E_SCRIPTED_FILE_PEER_H
#define QUV_E2E_SCRIPTED_FILE_PEER_H

#include <cstdint>
#include <string>

#include "quv_pkt.h"

// One decoded RspWorkFileAgentGet.
struct FileBlockReply {
    int nAppend = 0;
    int nRet = 0;
    uint32_t nDstWorkId = 0;
    uint32_t nSrcWorkId = 0;
    uint32_t nAccessBit = 0;
    std::string strContent;
    std::string strMd5;
    uint64_t lBeginPos = 0;  // with the high half's bit 31 as sent
    uint64_t lTotalSize = 0;
};

class CScriptedFilePeer {
public:
    CScriptedFilePeer();
    ~CScriptedFilePeer();
    CScriptedFilePeer(const CScriptedFilePeer&) = delete;
    CScriptedFilePeer& operator=(const CScriptedFilePeer&) = delete;

    // Connects from strLocalIp (any 127/8 address) to 127.0.0.1:nPort.
    bool Connect(uint16_t nPort, const std::string& strLocalIp = "127.0.0.1");
    void Close();

    bool SendGet(uint32_t nSrcWorkId, uint32_t nDstWorkId, uint64_t lPos, int32_t nGetSize, int32_t nGetNum,
                 bool bPreGet = false, int nAppend = 1);
    bool SendHeartbeat(uint32_t nSrcWorkId, uint32_t nDstWorkId);
    bool SendRaw(const std::string& strBytes);

    // The next reply; false when none came in time, the connection closed,
    // or it was not a RspWorkFileAgentGet.
    bool ReadReply(FileBlockReply& reply, int nTimeoutMs);
    // True when the source closed the connection within the time (replies
    // still arriving before the close are skipped).
    bool WaitClosed(int nTimeoutMs);

    // Reads and drops nCount whole packets without decoding them (for
    // benchmarks, where decoding would cost more than the source's work);
    // their bytes go to lBytes. False on time-out or close.
    bool SkipPackets(size_t nCount, uint64_t& lBytes, int nTimeoutMs);

    // Fetches the whole file in windows of nGetNum blocks; false on any
    // failure reply, bad block MD5 or time-out. The first reply's permission
    // bits go to *pAccessBit.
    bool FetchFile(uint32_t nSrcWorkId, int32_t nGetSize, int32_t nGetNum, std::string& strContent,
                   uint32_t* pAccessBit = nullptr, int nTimeoutMs = 20000);

private:
    // The next whole packet from the stream; empty on time-out or close.
    std::string ReadPacket(int nTimeoutMs, bool* pClosed = nullptr);

    int m_fd;
    std::string m_strBuffer;
};

#endif
