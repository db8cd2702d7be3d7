// CTest label: threaded
// CEvent: auto-reset semantics over an eventfd, waits and interruptions.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "blocked_thread.h"
#include "util.h"

using namespace tovr_lib;

namespace {

// Each test gets a fresh CEvent, and Init must return 0 in SetUp before the test body runs.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_event.Init(), 0); }
    CEvent m_event;
};

TEST_F(EventTest, WaitReportsSignalOnceAndResets)
{
    // A zero timeout only polls: 0 means not set, and 1 means set, with the wait itself resetting
    // the event.
    EXPECT_EQ(m_event.WaitForSingleObject(0), 0);
    ASSERT_EQ(m_event.SetEvent(), 0);
    EXPECT_EQ(m_event.WaitForSingleObject(0), 1);
    EXPECT_EQ(m_event.WaitForSingleObject(0), 0);

    // Signals are merged, not counted.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_event.SetEvent(), 0);
    }
    EXPECT_EQ(m_event.WaitForSingleObject(0), 1);
    // The three sets merged into the one wake-up taken above, so even a 10 ms wait finds nothing
    // and returns 0 at its timeout.
    EXPECT_EQ(m_event.WaitForSingleObject(10), 0);
}

TEST_F(EventTest, ManySignalsAreOneWakeUpAndOneWaitResetsThem)
{
    // However many sets pile up, each SetEvent still returns 0, and a single wait consumes all of
    // them.
    for (int i = 0; i < 70000; ++i) {
        ASSERT_EQ(m_event.SetEvent(), 0);
    }
    EXPECT_EQ(m_event.WaitForSingleObject(0), 1);
    EXPECT_EQ(m_event.WaitForSingleObject(0), 0);
}

TEST_F(EventTest, ClearEventResetsWithoutWaiting)
{
    m_event.SetEvent();
    m_event.ClearEvent();
    EXPECT_EQ(m_event.WaitForSingleObject(0), 0);
    m_event.ClearEvent();  // on a reset event: nothing happens
}

TEST_F(EventTest, WaitSignalledLeavesTheEventSet)
{
    // WaitSignalled reports 1 while set but never resets, so after two such checks
    // WaitForSingleObject still finds the signal and consumes it.
    EXPECT_EQ(m_event.WaitSignalled(0), 0);
    m_event.SetEvent();
    EXPECT_EQ(m_event.WaitSignalled(0), 1);
    EXPECT_EQ(m_event.WaitSignalled(0), 1);
    EXPECT_EQ(m_event.WaitForSingleObject(0), 1);
    EXPECT_EQ(m_event.WaitSignalled(0), 0);
}

TEST_F(EventTest, SetFromAnotherThreadWakesAWaiter)
{
    // The waiter publishes its thread id for WaitUntilBlocked, and result starts at -100 so a wait
    // that never ran differs from both 0 and 1.
    std::atomic<pid_t> waiterTid{0};
    int result = -100;
    uint64_t waited = 0;
    std::thread waiter([&] {
        waiterTid = blocked_thread::CurrentTid();
        const uint64_t start = GetMonotonicMilliSecond();
        result = m_event.WaitForSingleObject(10000);
        waited = GetMonotonicMilliSecond() - start;
    });
    // Set only once the waiter sleeps: the set must wake it.
    const bool blocked = blocked_thread::WaitUntilBlocked(waiterTid);
    m_event.SetEvent();
    waiter.join();
    // Checked only after join, so the waiter is joined even when it was never seen blocked.
    EXPECT_TRUE(blocked) << "the wait did not block";
    EXPECT_EQ(result, 1);
    // The bound only catches a missed wake-up.
    EXPECT_LT(waited, 5000u);
}

TEST_F(EventTest, ReadableFdIsNonBlockingCloseOnExecAndPollable)
{
    int fd = m_event.GetReadableFd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // With a zero timeout poll returns the number of ready descriptors: 0 while reset, 1 once set,
    // and ClearEvent alone makes it 0 again.
    struct pollfd pfd = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
    m_event.SetEvent();
    EXPECT_EQ(poll(&pfd, 1, 0), 1);
    m_event.ClearEvent();
    EXPECT_EQ(poll(&pfd, 1, 0), 0);
}

TEST(EventLifecycleTest, InitTwiceKeepsDescriptorsAndUnInitReleasesThem)
{
    CEvent event;
    // An uninitialised CEvent reports -1 as its descriptor.
    EXPECT_EQ(event.GetReadableFd(), -1);
    event.UnInit();  // not created: nothing happens
    ASSERT_EQ(event.Init(), 0);
    int fd = event.GetReadableFd();
    // A second Init must keep the existing descriptor, not open a new one.
    ASSERT_EQ(event.Init(), 0);
    EXPECT_EQ(event.GetReadableFd(), fd);
    event.UnInit();
    EXPECT_EQ(event.GetReadableFd(), -1);
    // fcntl fails with -1 on a closed descriptor, which shows UnInit closed it; the final UnInit
    // checks that releasing twice is harmless.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    event.UnInit();
}

void NoOpHandler(int) {}

TEST_F(EventTest, InterruptedWaitGoesOnForTheRemainingTimeOnly)
{
    struct sigaction action = {};
    action.sa_handler = NoOpHandler;  // no SA_RESTART: the wait gets EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);

    std::atomic<pid_t> waiterTid{0};
    std::atomic<int> result{-100};
    std::atomic<uint64_t> elapsed{0};
    std::thread waiter([&] {
        waiterTid = blocked_thread::CurrentTid();
        uint64_t start = GetMonotonicMilliSecond();
        result = m_event.WaitForSingleObject(300);
        elapsed = GetMonotonicMilliSecond() - start;
    });
    // Each signal lands while the waiter sleeps in its wait again.
    int interrupts = 0;
    // At most five signals, each sent only after the waiter is seen blocked again; the loop stops
    // early once the waiter is no longer seen blocking.
    for (int i = 0; i < 5 && blocked_thread::WaitUntilBlocked(waiterTid); ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR2);
        ++interrupts;
    }
    waiter.join();
    EXPECT_GE(interrupts, 1) << "the waiter was never seen waiting";
    // The old handler comes back only after join, so every SIGUSR2 sent reaches the no-op handler.
    sigaction(SIGUSR2, &old, nullptr);

    EXPECT_EQ(result, 0);
    // Signals do not end the wait early, and do not restart it from scratch.
    EXPECT_GE(elapsed.load(), 290u);
    EXPECT_LT(elapsed.load(), 5000u);
}

}  // namespace
