// The server's listening socket: bound, listening and non-blocking. Called once by
// `Server::start`, on the thread that starts the server.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "net/outgoing.h"

namespace net {

// A socket listening on `host` (an IPv4 or IPv6 literal) and `port` (0 picks a free one),
// and the port it is bound to; the error is the system's text, of kind AddressInUse when
// the port is taken.
[[nodiscard]] Result<std::pair<Socket, uint16_t>> listen_on(const std::string& host, uint16_t port);

}  // namespace net
