// Temporary: the HTTP side of TProxyServer until the HTTP proxy server lands (it
// replaces this file). FHTTP is never made here.
#include <stdexcept>

#include "proxy/ProxyServer.h"

void TProxyServer::THTTPServerDeleter::operator()(TIdHTTPProxyServer*) const {}
void TProxyServer::CreateHTTP() {}
void TProxyServer::DestroyHTTP() {}
void TProxyServer::StartHTTP() { throw std::runtime_error("HTTP proxy not available"); }
bool TProxyServer::HTTPActive() const { return false; }
void TProxyServer::StopHTTP() {}
void TProxyServer::DropHTTP() {}
