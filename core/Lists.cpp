// The registries live here, where their element types are complete.
#include "core/Access.h"
#include "core/UlvoBase.h"
#include "mapper/PortMapper.h"
#include "proxy/ProxyServer.h"

std::vector<std::unique_ptr<TProxyServer>> FProxyList;
std::vector<std::unique_ptr<TPortMapper>> FMapperList;
std::vector<std::unique_ptr<TAccessRestriction>> FAccessList;
