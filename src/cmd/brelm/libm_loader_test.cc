// The executable's own definitions of libm's functions (libm_loader.cc) are
// linked into this test too, so the calls below reach the forwarders.
#include <fenv.h>
#include <math.h>

#include <gtest/gtest.h>

namespace {

// Volatile, so that the compiler cannot fold the calls into constants.
volatile double two = 2.0, ten = 10.0, seven_and_a_half = 7.5, e = M_E;

TEST(LibmLoader, EachFunctionReachesItsNamesake) {
  EXPECT_EQ(pow(two, ten), 1024.0);
  EXPECT_EQ(pow(ten, two), 100.0);
  EXPECT_DOUBLE_EQ(log(e), 1.0);
  EXPECT_EQ(fmod(seven_and_a_half, two), 1.5);
  EXPECT_EQ(fmod(two, seven_and_a_half), 2.0);
  double integral = 0;
  EXPECT_EQ(modf(seven_and_a_half, &integral), 0.5);
  EXPECT_EQ(integral, 7.0);

  const int before = fegetround();
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  EXPECT_EQ(fegetround(), FE_UPWARD);
  ASSERT_EQ(fesetround(before), 0);
  EXPECT_EQ(fegetround(), before);
}

}  // namespace
