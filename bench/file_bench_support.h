// Shared by the benchmarks that drive the real agent's file transfer with
// the test suite's scripted work server.
#ifndef QUV_BENCH_FILE_BENCH_SUPPORT_H
#define QUV_BENCH_FILE_BENCH_SUPPORT_H

#include <cstdint>
#include <string>

#include "scripted_work_server.h"

namespace file_bench {

// Registers the file quietly (flag 0x1) as source work nWorkId; the
// listener's port, 0 on failure.
inline uint16_t RegisterSource(CScriptedWorkServer& server, uint32_t nWorkId, const std::string& strPath)
{
    ReqWorkFileSrcCreate req;
    req.workId = static_cast<int>(nWorkId);
    req.srcFile.ReSet(strPath.data(), strPath.size());
    req.flag = 0x1;
    const size_t nFrom = server.PacketLogSize();
    server.Send(req, 1);
    WorkReply<RspWorkFileSrcCreate> registered;
    if (!server.WaitForReply(nWorkId, 10000, registered, nFrom) || static_cast<int>(registered.msg.ret) != 0) {
        return 0;
    }
    return static_cast<uint16_t>(static_cast<int>(registered.msg.srcServerPort));
}

}  // namespace file_bench

#endif
