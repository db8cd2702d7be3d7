// Opening a served file: see file_trans_svr_served_file.h.
#include "file_trans_svr_served_file.h"

#include <fcntl.h>

int OpenServedFile(const std::string& strPath)
{
    // O_NONBLOCK changes nothing for a regular file; a FIFO opens at once.
    return open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_SYNC | O_CLOEXEC | O_NONBLOCK);
}
