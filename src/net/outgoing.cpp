#include "net/outgoing.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/http.h"

namespace net {

bool Outgoing::reopen() {
  if (file.valid()) return true;
  file = Socket(::open(file_path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || st.st_dev != file_dev ||
      st.st_ino != file_ino) {
    file.close();
    return false;
  }
  return true;
}

namespace {

// Writes what the socket takes now, at most `budget` bytes.
Wrote write_from(int fd, Outgoing& o, size_t budget) {
  const std::string_view body = o.memory_body();
  // The socket only reads from the body.
  char* const body_data = const_cast<char*>(body.data());
  while (budget > 0) {
    const size_t in_memory = o.head.size() + body.size();
    ssize_t r = 0;
    if (o.sent < in_memory) {
      iovec iov[2];
      int n = 0;
      if (o.sent < o.head.size()) {
        iov[n++] = {o.head.data() + o.sent, o.head.size() - o.sent};
        if (!body.empty()) iov[n++] = {body_data, body.size()};
      } else {
        const size_t at = o.sent - o.head.size();
        iov[n++] = {body_data + at, body.size() - at};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r > 0) o.sent += static_cast<size_t>(r);
    } else if (o.from_file && static_cast<uint64_t>(o.file_off) < o.file_len) {
      if (!o.reopen()) return Wrote::Failed;
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(budget, o.file_len - static_cast<uint64_t>(o.file_off)));
      r = ::sendfile(fd, o.file.get(), &o.file_off, want);
      // A file that became shorter than its length at answer time cannot complete the
      // reply; the connection ends.
      if (r == 0) return Wrote::Failed;
    } else {
      return Wrote::Done;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Wrote::More;
      return Wrote::Failed;
    }
    budget -= std::min(budget, static_cast<size_t>(r));
  }
  return Wrote::More;
}

}  // namespace

Wrote write_some(int fd, Outgoing& o, size_t budget) {
  Wrote w = write_from(fd, o, budget);
  if (w == Wrote::More) o.file.close();
  return w;
}

void end_reply(int fd) {
  ::shutdown(fd, SHUT_WR);
  uint8_t sink[kReadChunk];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

Outgoing chain_reply(const std::string& chain_path, const Request& req) {
  // The length is fixed now and the bytes go out straight from the file, so a reply costs
  // the same memory whatever the chain's size. A chain that cannot be opened is an empty
  // body.
  constexpr std::string_view kOctets = "application/octet-stream";
  Outgoing a;
  Socket f(::open(chain_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (f.valid() && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    a.file_len = static_cast<uint64_t>(st.st_size);
    a.file = std::move(f);
    a.from_file = true;
    a.file_path = &chain_path;
    a.file_dev = st.st_dev;
    a.file_ino = st.st_ino;
  }
  // A follower that holds the start of our chain asks only for the bytes after it.
  if (auto from = range_start(req.head)) {
    const std::string total = std::to_string(a.file_len);
    if (*from >= a.file_len) {
      a.file = Socket();
      a.from_file = false;
      a.head = reply_head(416, kOctets, 0, "Content-Range: bytes */" + total);
      return a;
    }
    a.file_start = *from;
    a.file_off = static_cast<off_t>(*from);
    a.head = reply_head(206, kOctets, a.file_len - *from,
                        "Content-Range: bytes " + std::to_string(*from) + "-" +
                            std::to_string(a.file_len - 1) + "/" + total);
    return a;
  }
  a.head = reply_head(200, kOctets, a.file_len);
  return a;
}

}  // namespace net
