// Draining a command's output pipe into its bounded buffer: what fits is
// kept, the rest dropped, one call reads a bounded amount, and a closed pipe
// leaves the epoll set first.
#include "cmd_execute_pipe_reader.h"
#include "cmd_execute_work.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class PipeReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, pipe2(m_fd, O_CLOEXEC | O_NONBLOCK));
        m_epfd = epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(m_epfd, 0);
        struct epoll_event event = {};
        event.events = EPOLLIN;
        event.data.u64 = 7;
        ASSERT_EQ(0, epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_fd[0], &event));
    }

    void TearDown() override
    {
        for (int fd : {m_fd[0], m_fd[1], m_epfd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    void Write(const std::string& strData)
    {
        ASSERT_EQ(static_cast<ssize_t>(strData.size()), write(m_fd[1], strData.data(), strData.size()));
    }

    void CloseWriter()
    {
        close(m_fd[1]);
        m_fd[1] = -1;
    }

    size_t Pending()
    {
        int nBytes = 0;
        EXPECT_EQ(0, ioctl(m_fd[0], FIONREAD, &nBytes));
        return static_cast<size_t>(nBytes);
    }

    int m_fd[2] = {-1, -1};
    int m_epfd = -1;
    CCmdPipeReader m_reader;
};

TEST_F(PipeReaderTest, KeepsWhatFitsAndDropsTheRest)
{
    struct {
        const char* pszName;
        std::string strData;
        uint32_t nCapacity;
        uint32_t nUsedBefore;
        std::string strKept;
    } const cases[] = {
        {"fits", "hello", 16, 0, "hello"},
        {"exactly full", "hello", 5, 0, "hello"},
        {"cut at the capacity", "0123456789", 4, 0, "0123"},
        {"appends to what is there", "cd", 8, 2, "abcd"},
        {"no buffer at all", "dropped", 0, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.nCapacity + 1, 'a');
        if (c.nUsedBefore > 0) {
            buf[1] = 'b';
        }
        uint32_t nUsed = c.nUsedBefore;
        Write(c.strData);
        EXPECT_EQ(0, m_reader.Drain(m_epfd, m_fd[0], c.nCapacity > 0 ? buf.data() : nullptr, nUsed, c.nCapacity))
            << c.pszName;
        EXPECT_EQ(c.strKept, std::string(buf.data(), nUsed)) << c.pszName;
        EXPECT_GE(m_fd[0], 0) << c.pszName << ": the pipe must stay open";
        EXPECT_EQ(0u, Pending()) << c.pszName << ": the excess must be drained";
    }
}

// A flooding writer cannot keep one call reading: the rest waits for the
// next call, and the pipe stays watched.
TEST_F(PipeReaderTest, OneCallReadsABoundedAmount)
{
    const int nPipeSize = fcntl(m_fd[1], F_SETPIPE_SZ, 1 << 20);
    ASSERT_GE(nPipeSize, static_cast<int>(2 * CCmdPipeReader::MAX_BYTES_PER_DRAIN));
    const std::string strFlood(2 * CCmdPipeReader::MAX_BYTES_PER_DRAIN, 'y');
    Write(strFlood);
    char buf[16];
    uint32_t nUsed = 0;
    EXPECT_EQ(0, m_reader.Drain(m_epfd, m_fd[0], buf, nUsed, sizeof(buf)));
    EXPECT_EQ(sizeof(buf), nUsed);
    EXPECT_EQ(strFlood.size() - CCmdPipeReader::MAX_BYTES_PER_DRAIN, Pending());
    struct epoll_event event;
    EXPECT_EQ(1, epoll_wait(m_epfd, &event, 1, 0)) << "the rest must wake the executor again";
    EXPECT_EQ(0, m_reader.Drain(m_epfd, m_fd[0], buf, nUsed, sizeof(buf)));
    EXPECT_EQ(0u, Pending());
}

// At the reap a pipe enlarged past a pass's share is read to its end,
// whether the writer is gone (closed at end of file) or still holds it (left
// open, empty); what does not fit the buffer is dropped.
TEST_F(PipeReaderTest, ReadToTheEndTakesAnEnlargedPipeWhole)
{
    struct Case {
        const char* pszName;
        bool bWriterGone;
        uint32_t nCapacity;
        int nResult;
    };
    const Case cases[] = {
        {"writer gone", true, 2000000, -1},
        {"writer still open", false, 2000000, 0},
        {"more than the buffer", true, 300000, -1},
    };
    const size_t nBytes = 4 * CCmdPipeReader::MAX_BYTES_PER_DRAIN - 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        TearDown();
        SetUp();
        ASSERT_GE(fcntl(m_fd[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(nBytes));
        Write(std::string(nBytes, 'e'));
        if (c.bWriterGone) {
            CloseWriter();
        }
        std::vector<char> buf(c.nCapacity);
        uint32_t nUsed = 0;
        EXPECT_EQ(c.nResult, m_reader.DrainToEnd(m_epfd, m_fd[0], buf.data(), nUsed, c.nCapacity));
        EXPECT_EQ(std::min<size_t>(nBytes, c.nCapacity), nUsed);
        if (m_fd[0] >= 0) {
            EXPECT_EQ(0u, Pending());
        }
    }
}

TEST_F(PipeReaderTest, EndOfFileClosesThePipeAfterTheLastBytes)
{
    Write("tail");
    CloseWriter();
    char buf[8];
    uint32_t nUsed = 0;
    EXPECT_EQ(-1, m_reader.Drain(m_epfd, m_fd[0], buf, nUsed, sizeof(buf)));
    EXPECT_EQ("tail", std::string(buf, nUsed));
    EXPECT_EQ(-1, m_fd[0]);
}

TEST_F(PipeReaderTest, ReadErrorReplacesTheBufferWithTheErrorText)
{
    struct {
        uint32_t nCapacity;
        std::string strText;
    } const cases[] = {
        {64, "read std out/err from pipe is error\n"},
        {10, "read std o"},
        {0, ""},
    };
    for (const auto& c : cases) {
        // Reading a directory fails with EISDIR.
        int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<char> buf(c.nCapacity + 1, 'x');
        uint32_t nUsed = c.nCapacity > 3 ? 3 : 0;
        EXPECT_EQ(-1, m_reader.Drain(-1, fd, c.nCapacity > 0 ? buf.data() : nullptr, nUsed, c.nCapacity));
        EXPECT_EQ(c.strText, std::string(buf.data(), nUsed));
        EXPECT_EQ(-1, fd);
    }
}

// Another reference to the pipe (a child that inherited it) keeps its open
// file alive after close; its registration must be gone all the same, or a
// new descriptor with the same number would be mixed up with it.
TEST_F(PipeReaderTest, ClosedDescriptorLeavesTheEpollSetFirst)
{
    const int fdOther = dup(m_fd[0]);
    ASSERT_GE(fdOther, 0);
    CloseWatchedFd(m_epfd, m_fd[0]);
    EXPECT_EQ(-1, m_fd[0]);
    Write("late output");
    struct epoll_event event;
    EXPECT_EQ(0, epoll_wait(m_epfd, &event, 1, 0));
    close(fdOther);
    int fdNone = -1;
    CloseWatchedFd(m_epfd, fdNone);  // nothing to do
    EXPECT_EQ(-1, fdNone);
}

}  // namespace
