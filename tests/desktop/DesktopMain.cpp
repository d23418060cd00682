// The desktop tests' program: the real services, and the window under openbox on an X
// server of its own.
#include <gtest/gtest.h>

#include "tests/desktop/Desktop.h"
#include "tests/support/ServiceWiring.h"

int main(int argc, char** argv) {
  Kit::InstallServices();
  testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Kit::TOpenboxEnvironment);
  return RUN_ALL_TESTS();
}
