// Typed access to the alternative pointer of a Quv body: a sender attaches its
// own message for the encoding and detaches it again, so the packet never
// frees the sender's message. Also the text of a decoded OCTET STRING.
#ifndef QUV_BODY_H
#define QUV_BODY_H

#include <string>

#include "quv_pkt.h"

// The octets of a decoded OCTET STRING; empty when it holds none.
inline std::string OctsToString(const AsnOcts& octs)
{
    const char* p = octs;
    return (p != nullptr && octs.Len() > 0) ? std::string(p, octs.Len()) : std::string();
}

#define QUV_BODY_ALTERNATIVE(Type, member)                                \
    inline void QuvBodyAttach(Quv& body, Type* pMsg)                      \
    {                                                                     \
        body.member = pMsg;                                               \
    }                                                                     \
    inline Quv::ChoiceIdEnum QuvChoiceIdOf(const Type*)                   \
    {                                                                     \
        return Quv::member##Cid;                                          \
    }                                                                     \
    inline Type* QuvBodyGet(Quv& body, const Type*)                       \
    {                                                                     \
        return body.choiceId == Quv::member##Cid ? body.member : nullptr; \
    }

QUV_BODY_ALTERNATIVE(ReqWorkCmdCreate, reqWorkCmdCreate)
QUV_BODY_ALTERNATIVE(RspWorkCmdCreate, rspWorkCmdCreate)
QUV_BODY_ALTERNATIVE(ReqWorkCmdSetAction, reqWorkCmdSetAction)
QUV_BODY_ALTERNATIVE(RspWorkCmdSetAction, rspWorkCmdSetAction)
QUV_BODY_ALTERNATIVE(ReqWorkCmdQuery, reqWorkCmdQuery)
QUV_BODY_ALTERNATIVE(RspWorkCmdQuery, rspWorkCmdQuery)
QUV_BODY_ALTERNATIVE(ReqWorkCmdDelete, reqWorkCmdDelete)
QUV_BODY_ALTERNATIVE(RspWorkCmdDelete, rspWorkCmdDelete)
QUV_BODY_ALTERNATIVE(ReqWorkAgentHeartbeat, reqWorkAgentHeartbeat)
QUV_BODY_ALTERNATIVE(RspWorkAgentHeartbeat, rspWorkAgentHeartbeat)
QUV_BODY_ALTERNATIVE(ReqWorkAgentConnectNewServer, reqWorkAgentConnectNewServer)
QUV_BODY_ALTERNATIVE(RspWorkAgentConnectNewServer, rspWorkAgentConnectNewServer)
QUV_BODY_ALTERNATIVE(ReqWorkAgentInfo, reqWorkAgentInfo)
QUV_BODY_ALTERNATIVE(RspWorkAgentInfo, rspWorkAgentInfo)
QUV_BODY_ALTERNATIVE(ReqWorkAgentExit, reqWorkAgentExit)
QUV_BODY_ALTERNATIVE(ReqWorkAgentGetNewWs, reqWorkAgentGetNewWs)
QUV_BODY_ALTERNATIVE(RspWorkAgentGetNewWs, rspWorkAgentGetNewWs)
QUV_BODY_ALTERNATIVE(ReqSessionKey, reqSessionKey)
QUV_BODY_ALTERNATIVE(RspSessionKey, rspSessionKey)
QUV_BODY_ALTERNATIVE(RspSessionKeyUsed, rspSessionKeyUsed)
QUV_BODY_ALTERNATIVE(ReqWorkCmdCreateEnc, reqWorkCmdCreateEnc)
QUV_BODY_ALTERNATIVE(ReqWorkCmdSetActionEnc, reqWorkCmdSetActionEnc)
QUV_BODY_ALTERNATIVE(ReqWorkFileSrcCreate, reqWorkFileSrcCreate)
QUV_BODY_ALTERNATIVE(ReqWorkFileSrcCreateEnc, reqWorkFileSrcCreateEnc)
QUV_BODY_ALTERNATIVE(RspWorkFileSrcCreate, rspWorkFileSrcCreate)
QUV_BODY_ALTERNATIVE(RspWorkFileSrcCreate2, rspWorkFileSrcCreate2)
QUV_BODY_ALTERNATIVE(ReqWorkFileSrcDelete, reqWorkFileSrcDelete)
QUV_BODY_ALTERNATIVE(RspWorkFileSrcDelete, rspWorkFileSrcDelete)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstCreate, reqWorkFileDstCreate)
QUV_BODY_ALTERNATIVE(RspWorkFileDstCreate, rspWorkFileDstCreate)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstCreate2, reqWorkFileDstCreate2)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstSetAction, reqWorkFileDstSetAction)
QUV_BODY_ALTERNATIVE(RspWorkFileDstSetAction, rspWorkFileDstSetAction)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstQuery, reqWorkFileDstQuery)
QUV_BODY_ALTERNATIVE(RspWorkFileDstQuery, rspWorkFileDstQuery)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstDelete, reqWorkFileDstDelete)
QUV_BODY_ALTERNATIVE(RspWorkFileDstDelete, rspWorkFileDstDelete)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstCreateEnc, reqWorkFileDstCreateEnc)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstSetActionEnc, reqWorkFileDstSetActionEnc)
QUV_BODY_ALTERNATIVE(ReqWorkFileDstCreate2Enc, reqWorkFileDstCreate2Enc)
QUV_BODY_ALTERNATIVE(ReqWorkFileAgentGet, reqWorkFileAgentGet)
QUV_BODY_ALTERNATIVE(RspWorkFileAgentGet, rspWorkFileAgentGet)
QUV_BODY_ALTERNATIVE(ReqWorkFileAgentHeartbeat, reqWorkFileAgentHeartbeat)

#undef QUV_BODY_ALTERNATIVE

#endif
