#include "dll.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using tovr_lib::CDLL;

TEST(DllTest, LoadsLibraryAndFindsSymbols)
{
    CDLL dll;
    EXPECT_EQ(nullptr, dll.GetProcAddress("cos")) << "nothing loaded yet";

    ASSERT_EQ(0, dll.Init("libm.so.6"));
    typedef double (*MathFunction)(double);
    const MathFunction cosine = reinterpret_cast<MathFunction>(dll.GetProcAddress("cos"));
    ASSERT_NE(nullptr, cosine);
    EXPECT_DOUBLE_EQ(1.0, cosine(0.0));
    EXPECT_EQ(nullptr, dll.GetProcAddress("no_such_symbol_anywhere"));

    // A second Init keeps the first library, even with a name that could not be loaded.
    EXPECT_EQ(0, dll.Init("no_such_library.so"));
    EXPECT_NE(nullptr, dll.GetProcAddress("cos"));

    dll.UnInit();
    EXPECT_EQ(nullptr, dll.GetProcAddress("cos"));
    dll.UnInit();  // twice is harmless
}

TEST(DllTest, MissingLibraryFails)
{
    CDLL dll;
    EXPECT_EQ(-1, dll.Init("no_such_library.so"));
    EXPECT_EQ(nullptr, dll.GetProcAddress("cos"));
    // After a failure a later Init may still succeed.
    EXPECT_EQ(0, dll.Init("libm.so.6"));
}

}  // namespace
