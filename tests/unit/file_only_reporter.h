// A reporter for tests of the file managers, which send only encoded
// packets: the command replies are never called and do nothing.
#ifndef QUV_TEST_FILE_ONLY_REPORTER_H
#define QUV_TEST_FILE_ONLY_REPORTER_H

#include "work_reporter.h"

class CFileOnlyReporter : public CWorkReporter {
public:
    void SendCmdToServerSetActionOk(uint32_t, const CmdReplyRoute&) override {}
    void SendCmdToServerSetActionFailed(int, uint32_t, const CmdReplyRoute&) override {}
    void SendCmdToServerQueryOk(const CommonWork&) override {}
    void SendCmdToServerQueryFailed(int, uint32_t) override {}

protected:
    ~CFileOnlyReporter() = default;
};

#endif
