// Names shared by both sides of the agent-to-agent file transfer: the work
// flag bits and the result codes of their replies, in this one list only.
#ifndef QUV_FILE_TRANS_WORK_CODES_H
#define QUV_FILE_TRANS_WORK_CODES_H

#include <cstdint>

namespace file_work {

const uint32_t FLAG_QUIET = 0x1;
const uint32_t FLAG_NO_DELETE_REPLY = 0x40;
const uint32_t FLAG_NO_START_REPLY = 0x80;
const uint32_t FLAG_CREATE2_REPLY = 0x200;
const uint32_t FLAG_TRANSIT_CACHE = 0x400;
const uint32_t FLAG_NAME_FROM_FIRST_SRC = 0x800;
const uint32_t FLAG_CREATE_DIRS = 0x2000;
const uint32_t FLAG_AS_DAEMON = 0x8000;

// Bit 31 of beginPosHigh marks a pre-get request.
const uint32_t PRE_GET_BIT = 0x80000000u;

// One block request asks for at most MAX_GET_NUM blocks of at most
// MAX_GET_SIZE bytes: a source refuses more (334), so a destination asks for
// no more, and a peer cannot make the source allocate or queue more.
const int32_t MAX_GET_SIZE = 16 * 1048576;
const int32_t MAX_GET_NUM = 64;

const int RET_NO_SUCH_WORK = 300;
const int RET_TOO_MANY_WORKS = 302;
const int RET_LISTEN_FAILED = 313;
const int RET_SRC_READ_FAILED = 314;
const int RET_BEGIN_POS_BEYOND_END = 316;
const int RET_NO_SRC_REACHABLE = 317;
const int RET_NO_BLOCK_TOO_LONG = 318;
const int RET_DST_OPEN_FAILED = 320;
const int RET_DST_NO_SPACE = 321;
const int RET_DST_WRITE_FAILED = 322;
const int RET_WORK_ID_EXISTS = 323;
const int RET_TIMEOUT = 324;
const int RET_SRC_STAT_FAILED = 329;
const int RET_CACHE_COMPLETE = 330;
const int RET_IN_TRANSIT_DOWNLOAD = 331;
const int RET_CACHE_FULL = 333;
const int RET_NO_READ_BUFFER = 334;
// The source file is not the one the work was given: its MD5 differs from
// the registered one (source side), or its size or modify time from those
// announced, or from the master's (destination side).
const int RET_SRC_CHANGED = 335;
const int RET_DAEMON_CANNOT_READ = 338;
const int RET_DAEMON_CANNOT_WRITE_FILE = 339;
const int RET_DAEMON_CANNOT_WRITE_DIR = 340;
const int RET_NO_DAEMON_USER = 341;
const int RET_BLOCK_MD5_MISMATCH = 342;
const int RET_BAD_ADDRESS = 1000;

}  // namespace file_work

#endif
