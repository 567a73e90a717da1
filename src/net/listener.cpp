/*
 * Opens a non-blocking TCP listener on a numeric IPv4 or IPv6 host and returns it with the port it
 * actually bound, so that port 0 yields the port the kernel chose.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace net {

Result<std::pair<Socket, uint16_t>> listen_on(const std::string& host, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  // IPv4 text is tried first, then IPv6; host names are not resolved and fail with EINVAL.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addr_len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addr_len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return fail(error::os_text(EINVAL));
  }
  Socket listener = Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = listener.get();
  // The socket is wrapped before the check; a failed call leaves it holding -1.
  if (fd < 0) return fail(error::os_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before `os_text` runs, so the code and the text come from the same failure.
    const int err = errno;
    return fail(err == EADDRINUSE ? QuvError::Code::AddressInUse : QuvError::Code::Other,
                error::os_text(err));
  }
  int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, so an `accept` with no pending connection returns at once instead of waiting.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(error::os_text(errno));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // Reads back the bound address, because the requested port may have been 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return fail(error::os_text(errno));
  }
  const uint16_t bound_port =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::pair{std::move(listener), bound_port};
}

}  // namespace net
