// Requests to a destination write thread: small heap objects queued by
// pointer, run by DoReq on the write thread and deleted there.
#ifndef QUV_FILE_TRANS_CLIENT_REQUESTS_H
#define QUV_FILE_TRANS_CLIENT_REQUESTS_H

#include <cstdint>

#include "block_digest_pool.h"
#include "file_trans_client_block_reply.h"
#include "file_trans_client_work.h"
#include "network_callback.h"
#include "network_multi_base.h"

class CFileWriteThread;

class CFileWriteReqBase {
public:
    enum { TYPE_CONTROL = 0, TYPE_RECEIVE_DATA = 1 };
    CFileWriteReqBase() : m_pWriteThread(nullptr) {}
    virtual ~CFileWriteReqBase() {}
    virtual void DoReq() = 0;
    virtual int GetType() const { return TYPE_CONTROL; }
    CFileWriteThread* m_pWriteThread;
};

// A create: the work's record as the manager filled it from the request
// (transit-cache works carry their cache id).
class CFileWriteReqCreate : public CFileWriteReqBase {
public:
    CFileWriteReqCreate(const FileTransClient& work, bool bTransit) : m_work(work), m_bTransit(bTransit) {}
    void DoReq() override;
    FileTransClient m_work;
    bool m_bTransit;
};

// Set-action, query and delete carry the same four values.
struct FileWorkRequestContext {
    uint32_t nWorkId;
    int nAppend;
    uint32_t nRouteSrcServerIp;
    uint32_t nRouteSrcServerId;
};

class CFileWriteReqSetAction : public CFileWriteReqBase {
public:
    explicit CFileWriteReqSetAction(const FileWorkRequestContext& ctx) : m_ctx(ctx) {}
    void DoReq() override;
    FileWorkRequestContext m_ctx;
};

class CFileWriteReqQuery : public CFileWriteReqBase {
public:
    explicit CFileWriteReqQuery(const FileWorkRequestContext& ctx) : m_ctx(ctx) {}
    void DoReq() override;
    FileWorkRequestContext m_ctx;
};

class CFileWriteReqDelete : public CFileWriteReqBase {
public:
    explicit CFileWriteReqDelete(const FileWorkRequestContext& ctx) : m_ctx(ctx) {}
    void DoReq() override;
    FileWorkRequestContext m_ctx;
};

// One packet from a source agent. Its decoding and MD5 run on the digest
// pool from the moment it is queued (the write thread handles the packets
// before it meanwhile); Checked waits for them, or, when no pool thread has
// taken them yet, only decodes the packet, and the write thread hashes the
// block if it takes it (a flood of blocks it drops costs no MD5 there).
// Releasing the packet (when handled, or dropped unhandled) frees it and
// lets the engine read its connection on.
class CFileWriteReqReceiveData : public CFileWriteReqBase {
public:
    CFileWriteReqReceiveData(char* pData, uint32_t nSize, uint32_t nSpeed, uint32_t nConnectId,
                             tovr_lib::CNetworkMultiBase& engine, CBlockDigestPool& pool)
        : m_pData(pData),
          m_nSize(nSize),
          m_nSpeed(nSpeed),
          m_nConnectId(nConnectId),
          m_engine(engine),
          m_pool(pool),
          m_job(pData, nSize)
    {
        if (nSize >= CBlockDigestPool::MIN_POOLED_BYTES) {
            m_pool.Submit(m_job);
        }
    }
    ~CFileWriteReqReceiveData() override;
    void DoReq() override;
    int GetType() const override { return TYPE_RECEIVE_DATA; }
    const CBlockReplyJob& Checked()
    {
        if (m_nSize < CBlockDigestPool::MIN_POOLED_BYTES || m_pool.Withdraw(m_job)) {
            m_job.DecodeHere();
        } else {
            m_pool.Finish(m_job);
        }
        return m_job;
    }
    char* m_pData;
    uint32_t m_nSize;
    uint32_t m_nSpeed;
    uint32_t m_nConnectId;
    tovr_lib::CNetworkMultiBase& m_engine;

private:
    CBlockDigestPool& m_pool;
    CBlockReplyJob m_job;
};

class CFileWriteReqNetConnectCallback : public CFileWriteReqBase {
public:
    CFileWriteReqNetConnectCallback(uint32_t nConnectId, tovr_lib::TOVR_NET_CALLBACK_TYPE nType, int sockFd)
        : m_nConnectId(nConnectId), m_nType(nType), m_sockFd(sockFd)
    {}
    void DoReq() override;
    uint32_t m_nConnectId;
    tovr_lib::TOVR_NET_CALLBACK_TYPE m_nType;
    int m_sockFd;
};

class CFileWriteReqPrintAgentInfo : public CFileWriteReqBase {
public:
    void DoReq() override;
};

#endif
