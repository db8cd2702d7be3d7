// sanitizer_build.h tells the sanitizer the build was configured with
// (QUV_SANITIZE), whichever compiler made it: tests and the command spawner
// take their sanitizer's paths by it, and gcc and clang tell it differently.
#include <gtest/gtest.h>

#include <string>

#include "sanitizer_build.h"

namespace {

TEST(SanitizerBuildTest, TellsTheSanitizerTheBuildWasConfiguredWith)
{
#if defined(TOVR_ADDRESS_SANITIZER) && defined(TOVR_THREAD_SANITIZER)
    const std::string strTold = "address and thread";
#elif defined(TOVR_ADDRESS_SANITIZER)
    const std::string strTold = "address";
#elif defined(TOVR_THREAD_SANITIZER)
    const std::string strTold = "thread";
#else
    const std::string strTold;
#endif
    EXPECT_EQ(std::string(QUV_SANITIZE_CONFIGURED), strTold);
}

}  // namespace
