// main() of every test program: the tests run in a home of their own.
#include <gtest/gtest.h>

#include "support/test_home.h"

int main(int argc, char** argv) {
  testing_support::EnterTestHome();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  testing_support::LeaveTestHome();
  return result;
}
