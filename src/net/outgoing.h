// A reply on its way out of the server and the writes that send it: a header block and a
// body from memory or from the chain file, written as far as the socket takes it without
// waiting. Used by the server's workers and event threads; one reply is written by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/fsutil.h"
#include "net/http.h"

namespace net {

// A connected or listening socket, closed when dropped.
using Socket = fsutil::Fd;

// A reply on its way out: the header block and the body (its own bytes, or a status
// document shared with the cache), or the header block and the chain file from `file_off`
// up to the length it had when the request was answered. The chain file is open only
// while bytes are written from it: a reply that waits for its reader holds no descriptor
// but its socket. It is opened again by its path and must be the same file.
struct Outgoing {
  std::string head;
  Bytes body;
  std::shared_ptr<const std::string> shared;
  size_t sent = 0;
  bool from_file = false;
  Socket file;
  const std::string* file_path = nullptr;
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  uint64_t file_len = 0;
  off_t file_off = 0;
  uint64_t file_start = 0;

  std::string_view memory_body() const {
    if (shared) return *shared;
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
  uint64_t body_len() const { return from_file ? file_len - file_start : memory_body().size(); }
  // Opens the chain file again; false when it is gone or another file took its name.
  bool reopen();
};

// GET /chain: the whole chain file, or with "Range: bytes=N-" the bytes from N on, as it
// is now; a chain that cannot be opened is an empty body.
Outgoing chain_reply(const std::string& chain_path, const Request& req);

enum class Wrote { More, Done, Failed };

// Writes what the socket takes now, at most `budget` bytes. A reply that is to wait for
// its reader closes its chain file meanwhile.
Wrote write_some(int fd, Outgoing& o, size_t budget);

// After the whole reply: finish our side first and take what the client already sent,
// so that closing does not reset the connection before the client has read the reply.
void end_reply(int fd);

}  // namespace net
