// PreloadMain.cpp - test main that puts itself under umockdev
// (UmockdevPreload.h tells why and how).
#include <gtest/gtest.h>

#include "UmockdevPreload.h"

int main(int argc, char **argv) {
  if (!brelk::test::RunUnderUmockdevPreload(argv)) return 127;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
