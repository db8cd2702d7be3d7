// What the command executor needs of the agent core: the replies and reports
// it sends. The core implements it; tests put a recorder in its place.
//
// Thread ownership: SendCmdToServerQueryOk is called from the executor's
// threads with the executor's lock held, and from the core thread; the
// set-action replies come from the start thread without that lock; the
// failed query from the core thread.
#ifndef QUV_CMD_EXECUTE_REPLY_SINK_H
#define QUV_CMD_EXECUTE_REPLY_SINK_H

#include <cstdint>

#include "cmd_execute_work.h"

class ICmdReplySink {
public:
    virtual void SendCmdToServerQueryOk(const CommonWork& task) = 0;
    virtual void SendCmdToServerQueryFailed(int nRet, uint32_t nWorkId) = 0;
    virtual void SendCmdToServerSetActionOk(uint32_t nWorkId, const CmdReplyRoute& route) = 0;
    virtual void SendCmdToServerSetActionFailed(int nRet, uint32_t nWorkId, const CmdReplyRoute& route) = 0;

protected:
    ~ICmdReplySink() = default;
};

#endif
