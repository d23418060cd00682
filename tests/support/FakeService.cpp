#include "tests/support/FakeService.h"

namespace Kit {

std::vector<std::string>& FakeServiceCalls() {
  static std::vector<std::string> calls;
  return calls;
}

void InstallFakeServices() {
  SetServiceFactory(
      {[] { return std::make_unique<TFakeProxyServer>(); }, [] { return std::make_unique<TFakePortMapper>(); }});
}

}  // namespace Kit
