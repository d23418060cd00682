// Test programs that run real services: the registries make them as the program does.
#include <gtest/gtest.h>

#include "tests/support/ServiceWiring.h"

int main(int argc, char** argv) {
  Kit::InstallServices();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
