// The registries live here, where their element types are complete.
#include "core/Access.h"
#include "core/Service.h"
#include "core/UlvoBase.h"

std::vector<std::unique_ptr<IProxyServer>> FProxyList;
std::vector<std::unique_ptr<IPortMapper>> FMapperList;
std::vector<std::unique_ptr<TAccessRestriction>> FAccessList;
