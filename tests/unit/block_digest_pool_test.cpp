// CTest label: threaded
// The digest pool: jobs run on its threads while their owner goes on, and
// Finish hands each job back complete, running it on the caller when no
// thread has taken it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_digest_pool.h"
#include "md5.h"

namespace {

// Notes which thread ran it, and can be held inside Run until released.
class CProbeJob : public CBlockDigestJob {
public:
    pthread_t ranOn{};
    std::promise<void> started;
    std::shared_future<void> release;
    int nValue = 0;

protected:
    void Run() override
    {
        ranOn = pthread_self();
        started.set_value();
        if (release.valid()) {
            release.wait();
        }
        nValue = 42;
    }
};

TEST(BlockDigestPoolTest, EveryJobComesBackWithTheDigestOfItsSpan)
{
    CBlockDigestPool pool(3);
    pool.Start();
    std::vector<std::string> vecData;
    for (int i = 0; i < 200; ++i) {
        vecData.push_back(std::string(static_cast<size_t>(i * 997 % 70000), static_cast<char>('a' + i % 26)));
    }
    std::vector<std::unique_ptr<CMd5Job>> vecJob;
    for (const std::string& strData : vecData) {
        vecJob.emplace_back(new CMd5Job);
        vecJob.back()->Set(strData.data(), static_cast<uint32_t>(strData.size()));
        pool.Submit(*vecJob.back());
    }
    for (size_t i = 0; i < vecJob.size(); ++i) {
        pool.Finish(*vecJob[i]);
        EXPECT_EQ(tovr_lib::md5(vecData[i]), vecJob[i]->HexDigest()) << "job " << i;
    }
    // A finished job may be queued again.
    pool.Submit(*vecJob[0]);
    pool.Finish(*vecJob[0]);
    EXPECT_EQ(tovr_lib::md5(vecData[0]), vecJob[0]->HexDigest());
    EXPECT_EQ(0u, pool.Queued());
}

// Without running threads (not started, or stopped) a queued job is run by
// its owner, or taken back unrun; the others stay queued for theirs.
TEST(BlockDigestPoolTest, QueuedJobIsRunByItsOwnerOrTakenBackWhenNoThreadTookIt)
{
    CBlockDigestPool pool(2);
    pool.Start();
    pool.Stop();
    CProbeJob first;
    CProbeJob second;
    CProbeJob third;
    pool.Submit(first);
    pool.Submit(second);
    pool.Submit(third);
    pool.Finish(second);
    EXPECT_TRUE(pthread_equal(second.ranOn, pthread_self()));
    EXPECT_EQ(42, second.nValue);
    EXPECT_FALSE(pool.Withdraw(second));
    EXPECT_TRUE(pool.Withdraw(third));
    pool.Forget(third);
    EXPECT_EQ(0, third.nValue);
    EXPECT_EQ(1u, pool.Queued());
    pool.Finish(first);
    EXPECT_EQ(42, first.nValue);
    EXPECT_EQ(0u, pool.Queued());
}

TEST(BlockDigestPoolTest, AJobUnderWayIsLeftOnlyOnceItIsDone)
{
    CBlockDigestPool pool(1);
    pool.Start();
    std::promise<void> release;
    CProbeJob job;
    job.release = release.get_future().share();
    std::future<void> started = job.started.get_future();
    pool.Submit(job);
    started.wait();  // the pool's thread runs it now
    EXPECT_FALSE(pool.Withdraw(job));
    std::atomic<int> nSeen(-1);
    std::thread owner([&] {
        pool.Forget(job);  // waits like Finish
        nSeen = job.nValue;
    });
    release.set_value();
    owner.join();
    EXPECT_EQ(42, nSeen.load());
    EXPECT_FALSE(pthread_equal(job.ranOn, pthread_self()));
}

}  // namespace
