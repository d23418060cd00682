/*
 * Owns the connection but only borrows the server, which must outlive it.
 */
#include "platform/NetServerContext.h"

TServerContext::TServerContext(TTcpServer& Server, std::unique_ptr<TConnection> Connection)
    : FServer(Server), FConnection(std::move(Connection)) {}

TServerContext::~TServerContext() = default;
