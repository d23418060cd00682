#include "core/ServiceInterface.h"

#include <stdexcept>

namespace {

TServiceFactory& Factory() {
  static TServiceFactory factory;
  return factory;
}

}  // namespace

void SetServiceFactory(TServiceFactory AFactory) { Factory() = std::move(AFactory); }

std::unique_ptr<IProxyServer> CreateProxyServer() {
  if (!Factory().NewProxyServer) throw std::logic_error("No proxy server factory installed");
  return Factory().NewProxyServer();
}

std::unique_ptr<IPortMapper> CreatePortMapper() {
  if (!Factory().NewPortMapper) throw std::logic_error("No port mapper factory installed");
  return Factory().NewPortMapper();
}
