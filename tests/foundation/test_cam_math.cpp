// The CAM's maths routines: what they answer for numbers that are not finite.
#include <cmath>

#include <gtest/gtest.h>

#include "foundation/cam_math.h"

TEST(CamMath, TanAndPowKeepNotANumber)
{
    EXPECT_NEAR(cam_tan(M_PI / 4), 1, 1e-15);
    EXPECT_TRUE(std::isnan(cam_tan(INFINITY)));
    EXPECT_TRUE(std::isnan(cam_tan(-INFINITY)));
    EXPECT_TRUE(std::isnan(cam_tan(NAN)));
    EXPECT_DOUBLE_EQ(cam_pow(2, 10), 1024);
    EXPECT_TRUE(std::isnan(cam_pow(NAN, 0)));   // the platform's pow gives 1 here
    EXPECT_TRUE(std::isnan(cam_pow(1, NAN)));
}
