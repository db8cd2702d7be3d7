// A source agent for end-to-end tests of the destination side: listens on
// 127.0.0.1, answers every ReqWorkFileAgentGet with RspWorkFileAgentGet
// blocks of the file it was given, and can be told to misbehave (wrong MD5,
// errors, silence, a cut connection, a shrinking file, blocks nobody asked
// for) so that the agent's handling of a bad source can be seen.
//
// Thread ownership: one accept thread and one thread per connection; the
// file, the behaviour and the request log are guarded by m_mutex.
#ifndef QUV_E2E_SCRIPTED_SOURCE_PEER_H
#define QUV_E2E_SCRIPTED_SOURCE_PEER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

struct SourcePeerBehaviour {
    int nRet = 0;                       // non-zero: every request gets one error block
    bool bStall = false;                // requests are read and logged, never answered
    int64_t lBadMd5Pos = -1;            // the block at this position carries a wrong MD5
    int64_t lCutAtPos = -1;             // the first time a block at this position is due, the connection is cut
    int64_t lHoldAtPos = -1;            // a block at this position waits until a behaviour without it is set
    int64_t lShrinkFromPos = -1;        // blocks from this position announce a total one byte smaller
    uint32_t nUnaskedBlocksPerReq = 0;  // extra blocks beyond the request, before its answer
    uint32_t nEmptyBlocksPerReq = 0;    // empty blocks at the asked position, before its answer
    bool bNoAnswer = false;             // the answer itself is left out (the blocks above still go)
    int nForeignWorkId = 0;             // non-zero: each answer is preceded by a block for this work id
    uint32_t nRepeatFirstBlock = 0;     // after the first answer, its first 4 KiB again as a block, this many times
    uint32_t nAccessBit = 0644;
    bool bSendMd5 = true;
    bool bCutOnKeepAlive = false;  // an empty get (a keep-alive, never answered) cuts its connection
};

struct PeerGetRequest {
    int nConnection;
    uint32_t nDstWorkId;
    uint64_t lPos;
    bool bPreGet;
    uint32_t nGetSize;
    uint32_t nGetNum;
};

class CScriptedSourcePeer {
public:
    CScriptedSourcePeer();
    ~CScriptedSourcePeer();
    CScriptedSourcePeer(const CScriptedSourcePeer&) = delete;
    CScriptedSourcePeer& operator=(const CScriptedSourcePeer&) = delete;

    uint16_t Port() const { return m_listener.Port(); }
    void SetFile(const std::string& strContent);
    void SetBehaviour(const SourcePeerBehaviour& behaviour);
    std::vector<PeerGetRequest> Requests();
    bool WaitForRequests(size_t nCount, int nTimeoutMs);
    int ConnectionCount();
    bool WaitForConnections(int nCount, int nTimeoutMs);
    // Waits until a block is held at lHoldAtPos.
    bool WaitHolding(int nTimeoutMs);
    // Repeated blocks written so far (nRepeatFirstBlock).
    uint32_t RepeatedBlocks() const { return m_nRepeated.load(); }

private:
    void AcceptLoop();
    void Serve(int fd, int nConnection);
    // False when the connection should end.
    bool Answer(int fd, const PeerGetRequest& req, const SourcePeerBehaviour& b, const std::string& strFile);
    // Holds the block at lPos while the behaviour asks for it.
    void HoldAt(uint64_t lPos);
    enum class Md5Mode { GOOD, BAD, NONE };
    bool SendBlock(int fd, uint32_t nDstWorkId, uint64_t lPos, const std::string& strContent, uint64_t lTotal,
                   Md5Mode md5Mode, int nRet, uint32_t nAccessBit);
    // The block as fast as the socket takes it, encoded once.
    bool RepeatBlock(int fd, uint32_t nDstWorkId, uint64_t lPos, const std::string& strContent, uint64_t lTotal,
                     uint32_t nAccessBit, uint32_t nTimes);

    loopback::Listener m_listener;
    std::atomic<bool> m_bRun;
    std::thread m_acceptThread;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::thread> m_vecThreads;
    std::vector<int> m_vecFds;
    std::string m_strFile;
    SourcePeerBehaviour m_behaviour;
    bool m_bCutDone;
    bool m_bHolding = false;
    bool m_bRepeatDone;
    std::atomic<uint32_t> m_nRepeated;
    std::vector<PeerGetRequest> m_vecRequests;
    int m_nConnections;
};

#endif
