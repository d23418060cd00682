#pragma once
// The program block's wiring for the hosts and test programs that run real services.
#include <memory>

#include "core/ServiceInterface.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"

namespace Kit {

inline void InstallServices() {
  SetServiceFactory({[] { return std::make_unique<TProxyServer>(); }, [] { return std::make_unique<TPortMapper>(); }});
}

// Whether the proxy server in slot AIndex of the registry listens (the core itself never asks).
inline bool ProxyListening(size_t AIndex) { return static_cast<TProxyServer&>(*Core().Proxies()[AIndex]).Listening(); }

}  // namespace Kit
