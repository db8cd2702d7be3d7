// CTest label: threaded
// CThread life cycle, the owner-thread check, and CLock/CAutoLock.
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "poll_until.h"
#include "sanitizer_build.h"
#include "util.h"

using namespace tovr_lib;

namespace {

// Waits (bounded) until pred holds; the bound only catches hangs.
template <class Pred>
bool WaitUntil(Pred pred)
{
    return test_support::PollUntil(pred, 5000, 1);
}

// Loops until stopped, as every long-lived thread of the system does.
class LoopThread : public CThread {
public:
    explicit LoopThread(uint32_t nStackSize = 0) : CThread(nStackSize) {}
    ~LoopThread() override { Stop(); }

    std::atomic<int> runs{0};
    std::atomic<bool> inRun{false};
    std::atomic<size_t> stackSize{0};

protected:
    void Run() override
    {
        ++runs;
        inRun = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stackSize = size;
            pthread_attr_destroy(&attr);
        }
        while (m_nContinueRun) {
            usleep(1000);
        }
        inRun = false;
    }
};

// A loop with a method that only its own thread may call.
class OwnedLoop : public LoopThread {
public:
    ~OwnedLoop() override { Stop(); }
    void OnlyOnTheLoop() const { TOVR_ASSERT_OWNER_THREAD(RunThread()); }

    std::atomic<bool> calledOnLoop{false};

protected:
    void Run() override
    {
        OnlyOnTheLoop();
        calledOnLoop = true;
        LoopThread::Run();
    }
};

// Returns by itself after a given number of passes.
class ShortThread : public CThread {
public:
    ~ShortThread() override { Stop(); }
    std::atomic<int> runs{0};
    uint32_t RunFlag() const { return m_nContinueRun; }

protected:
    void Run() override { ++runs; }
};

// Stops itself from inside Run.
class SelfStoppingThread : public CThread {
public:
    ~SelfStoppingThread() override { Stop(); }
    std::atomic<int> stopResult{-1};

protected:
    void Run() override { stopResult = Stop(); }
};

TEST(ThreadTest, StopWaitsForRunAndStartAfterStopRunsAgain)
{
    LoopThread thread;
    EXPECT_EQ(thread.GetThreadID(), 0u);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.inRun.load(); }));
    EXPECT_NE(thread.GetThreadID(), 0u);
    EXPECT_EQ(thread.Stop(), 0);
    EXPECT_FALSE(thread.inRun);  // Run has returned once Stop returns
    EXPECT_EQ(thread.GetThreadID(), 0u);

    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.runs == 2; }));
    EXPECT_EQ(thread.Stop(), 0);
}

TEST(ThreadTest, SecondStartKeepsTheRunningThread)
{
    LoopThread thread;
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.inRun.load(); }));
    pthread_t first = thread.GetThreadID();
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_TRUE(pthread_equal(first, thread.GetThreadID()));
    EXPECT_EQ(thread.Stop(), 0);
    EXPECT_EQ(thread.runs, 1);
}

TEST(ThreadTest, StopWithoutStartReturnsZero)
{
    LoopThread thread;
    EXPECT_EQ(thread.Stop(), 0);
    EXPECT_EQ(thread.Stop(), 0);
}

TEST(ThreadTest, RunEndingByItselfMarksStoppedAndStartCreatesANewThread)
{
    ShortThread thread;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(thread.Start(), 0);
        // The ended thread is joined by the next Start (TSan reports a leak otherwise).
        ASSERT_TRUE(WaitUntil([&] { return thread.runs == i && thread.GetThreadID() == 0; }));
        EXPECT_EQ(thread.RunFlag(), 0u);
    }
    EXPECT_EQ(thread.Stop(), 0);
}

TEST(ThreadTest, StartAndStopRacingWithAThreadThatEndsByItself)
{
    ShortThread thread;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(thread.Start(), 0);
        if (i % 2 == 0) {
            ASSERT_EQ(thread.Stop(), 0);
        }
    }
    ASSERT_EQ(thread.Stop(), 0);
    EXPECT_GE(thread.runs, 150);
    EXPECT_EQ(thread.GetThreadID(), 0u);
}

TEST(ThreadTest, StopFromInsideRunDoesNotDeadlock)
{
    SelfStoppingThread thread;
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.stopResult == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return thread.GetThreadID() == 0; }));
    EXPECT_EQ(thread.Stop(), 0);
}

TEST(ThreadTest, StackSizeIsApplied)
{
    const uint32_t kEngineStack = 2465792;
    LoopThread thread(kEngineStack);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return thread.stackSize != 0; }));
    // The thread library may hand out a cached, larger stack; never a smaller one.
    EXPECT_GE(thread.stackSize.load(), kEngineStack);
    thread.Stop();
}

TEST(ThreadTest, BadStackSizeIsReportedAndLeavesNoThread)
{
    LoopThread thread(1);  // below PTHREAD_STACK_MIN
    EXPECT_EQ(thread.Start(), EINVAL);
    EXPECT_EQ(thread.GetThreadID(), 0u);
    EXPECT_EQ(thread.Stop(), 0);
}

TEST(ThreadOwnerTest, OnlyTheRunningLoopOwnsItsThread)
{
    OwnedLoop loop;
    EXPECT_FALSE(loop.RunThread().IsOwnerThread());
    ASSERT_EQ(loop.Start(), 0);
    EXPECT_TRUE(WaitUntil([&] { return loop.calledOnLoop.load(); }));
    EXPECT_FALSE(loop.RunThread().IsOwnerThread());
}

// Part of every build: this binary is built with NDEBUG in the plain variant.
TEST(ThreadOwnerDeathTest, ACallOffTheLoopIsLoggedAndAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto callOffTheLoop = [](const OwnedLoop& loop) {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        loop.OnlyOnTheLoop();
    };
    // The function as the compiler spells it, its namespace left open: gcc
    // writes "{anonymous}::", clang "(anonymous namespace)::".
    const std::string strLine =
        R"(Error  \(.*\):CThreadOwner::AssertOwnerThread\(called off its owner thread, we abort, function: .*)"
        R"(OwnedLoop::OnlyOnTheLoop\(\) const, file: .*thread_test\.cpp, line: [0-9]+, )";

    OwnedLoop loop;
    ASSERT_EQ(loop.Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return loop.calledOnLoop.load(); }));
    EXPECT_EXIT(callOffTheLoop(loop), testing::KilledBySignal(SIGABRT),
                strLine + "owner thread id: [1-9][0-9]*, caller thread id: [1-9][0-9]*\\)");

    // Once the loop has ended no thread owns it: the call fails all the same.
    loop.Stop();
    EXPECT_EXIT(callOffTheLoop(loop), testing::KilledBySignal(SIGABRT), strLine + "owner thread id: 0, ");
}

TEST(LockTest, AutoLockSerialisesAndReleases)
{
    CLock lock;
    long counter = 0;
    std::thread other([&] {
        for (int i = 0; i < 20000; ++i) {
            CAutoLock guard(lock);
            ++counter;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        CAutoLock guard(lock);
        ++counter;
    }
    other.join();
    EXPECT_EQ(counter, 40000);
    if (lock.TryLock() == 0) {  // every guard released it
        EXPECT_EQ(lock.TryLock(), EBUSY);
        EXPECT_EQ(lock.UnLock(), 0);
    } else {
        ADD_FAILURE() << "a guard kept the lock";
    }
}

TEST(LockDeathTest, DestroyingAHeldLockEndsWithStatusOne)
{
#if defined(TOVR_THREAD_SANITIZER)
    GTEST_SKIP() << "the thread sanitizer ends the process itself on this misuse";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lock analysis would refuse the misuse this test is about.
    auto destroyHeld = []() NO_THREAD_SAFETY_ANALYSIS {
        CLock* lock = new CLock;
        lock->Lock();
        delete lock;
    };
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            destroyHeld();
        },
        testing::ExitedWithCode(1), R"(Error  \(.*\):CLock::~CLock\(pthread_mutex_destroy ret: 16\))");
}

}  // namespace
