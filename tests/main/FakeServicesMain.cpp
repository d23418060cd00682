// The core's test programs: the registries make fake services.
#include <gtest/gtest.h>

#include "tests/support/FakeService.h"

int main(int argc, char** argv) {
  Kit::InstallFakeServices();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
