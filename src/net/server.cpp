#include "net/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "net/admission.h"
#include "net/listener.h"
#include "net/outgoing.h"
#include "net/routes.h"
#include "net/status.h"

namespace net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the event threads look for connections whose time is up.
constexpr milliseconds kTick{50};
// Bytes one connection may write per readiness event, so that a fast reader of a large
// reply does not keep the other connections of its event thread waiting.
constexpr size_t kWriteSlice = size_t{1} << 20;
// Connections taken from the listen queue per readiness before the others get a turn.
constexpr int kAcceptBatch = 64;
// How long the listener rests when a connection can be neither taken nor refused.
constexpr milliseconds kAcceptPause{100};
// The pace a client is expected to keep when it sends or takes bytes: one that moves
// bytes at least this fast is never behind; one that is slower or silent falls behind by
// the time it lacks. When the server must close a connection, the one furthest behind goes
// first, so a client that pauses for a moment between its header and its body outranks
// one that has sent nothing for longer, or trickles.
constexpr uint64_t kPace = 8192;
// A connection that needs room for its request closes another one that holds request
// bytes only when that one is this much further behind; a client that is sending now is
// not closed for a newcomer.
constexpr milliseconds kGrace{200};
// The least share of the request budget an event thread gets for requests of any size: a
// whole request, with room for its header block to grow.
constexpr size_t kMinShare = 2 * (kMaxHeaderBytes + kReadChunk) + kMaxBodyBytes;
// A header block that fits two chunks is small: it may be read from the part of a share
// that bodies and large header blocks leave free, an eighth of the share and at least
// room for sixteen of them.
constexpr size_t kSmallHead = 2 * kReadChunk;
constexpr size_t kMinReserve = 16 * kSmallHead;
// Once the request bytes held have reached this much and fallen to a quarter of it, the
// freed memory is given back to the system: the allocator keeps freed memory otherwise,
// and a burst of unfinished requests would stay resident after every client has gone.
constexpr size_t kTrimAfter = size_t{8} << 20;
// Requests handed on to the node loop are freed by its next tick.
constexpr milliseconds kTrimAgain{1500};
// Keys of the event sources that are not connections.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kStopKey = 1;
constexpr uint64_t kWakeKey = 2;
constexpr uint64_t kFirstConn = 16;
// The events of a socket whose one-shot wait has fired: in the wait set, waiting for nothing.
constexpr uint32_t kDisarmed = EPOLLONESHOT;

// The soft open-file limit after raising it to the hard one: the server needs one
// descriptor per connection, and thousands of clients may be connected at once.
size_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

// Descriptors kept back from the connections for the rest of the process: the node's
// chain, state and image files, its staging and adoption files, its peer connections and
// the server's own wait sets.
constexpr size_t kOwnFiles = 64;

// Connections the server keeps open at most. A connection holds one descriptor, its
// socket: a reply from the chain file opens the file only while it writes. What is left
// is kept for the files that the workers and event threads open while they answer, and
// for the rest of the process, so that no number of clients leaves the node without a
// descriptor to save its state or seal.
size_t connection_limit(size_t open_files, size_t workers, size_t event_threads) {
  const size_t margin = kOwnFiles + 4 * workers + 4 * event_threads;
  return open_files > 2 * margin ? open_files - margin : open_files / 2;
}

}  // namespace

std::string address_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    if (inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf)) return buf;
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf)) return buf;
  }
  return "";
}

// One accepted connection, owned by the event thread that accepted it while it reads the
// request or waits to write the rest of the reply; a worker owns it in between. While it
// reads, the capacity of its buffers is charged to its event thread's share of the request
// budget.
struct Conn {
  enum class Phase { Reading, Writing };
  Socket sock;
  std::string peer;
  Phase phase = Phase::Reading;
  // The events its event thread waits for on the socket; 0 when it is not in the wait set.
  uint32_t events = 0;
  // The end of the current phase, and the time of the last byte that moved.
  Clock::time_point deadline;
  Clock::time_point last_progress;
  // While it waits for room (its event thread's `Admission` knows whether it does): the
  // bytes that wait with the kernel meanwhile, as last counted, and whether its client has
  // hung up, after which it is not watched again and is read when its turn comes.
  size_t waiting = 0;
  bool hung_up = false;
  // Reading: the bytes so far, until the header block is whole; then the request.
  Bytes buf;
  size_t search_from = 0;
  std::optional<RequestHead> head;
  Outgoing out;
};

// A request handed to a worker, with its connection.
struct Job {
  size_t loop;
  Socket sock;
  Request req;
  bool local;
  std::string peer;
  // Request bytes charged to the loop's share until the request is answered.
  size_t charged;
};

// A reply the worker could not write whole, handed back with its connection to the event
// thread that read the request.
struct Answer {
  Socket sock;
  Outgoing out;
};

class EventLoop {
 public:
  EventLoop(Server::Shared& s, size_t index, Admission::Limits limits)
      : s_(s), index_(index), adm_(limits) {}
  [[nodiscard]] Status init();
  void run();
  // Hands a worker's answer to this loop; any thread.
  void post(Answer a);
  // Gives back the bytes of a request that a worker has answered; any thread.
  void release(size_t bytes);

 private:
  using ConnIt = std::map<uint64_t, Conn>::iterator;
  void accept_some();
  void refuse_one();
  bool make_room();
  enum class Read { Waiting, Paused, Dispatched, Failed };

  void close_conn(ConnIt it);
  // Reads what the connection has sent and watches it, pauses it or closes it after.
  void serve(ConnIt it);
  Read on_readable(ConnIt it);
  void dispatch(ConnIt it);
  void take_answers();
  void finish(ConnIt it);
  void sweep(Clock::time_point now);
  bool watch(int fd, uint64_t key, uint32_t events, int op = EPOLL_CTL_ADD);

  // Records `n` bytes that moved on the connection now.
  void moved(ConnIt it, size_t n, Clock::time_point now);
  // Charges the connection for the buffers it holds now.
  void settle(ConnIt it);
  // Asks for room for `more` request bytes of the connection and closes the holders the
  // answer names; false when the connection is to wait.
  bool admit(ConnIt it, size_t more);
  // Closes the connections the policy gave up.
  void close_ids(const std::vector<uint64_t>& ids);
  // Brings the server's count of held bytes in line with this loop's connections.
  void sync_held();
  // Reads the waiting connections again, in the order they began to wait; with `force`
  // even when the share looks full, so that they may close holders that fell behind.
  void resume_paused(bool force);
  // A paused connection whose client has hung up.
  void hung_up(ConnIt it);
  // Waits for `events` on the connection's socket; false when it cannot.
  bool wait_for(ConnIt it, uint32_t events);
  void trim_after_burst(Clock::time_point now);

  Server::Shared& s_;
  size_t index_;
  Socket ep_;
  Socket wake_;
  // Kept open so that one descriptor is always at hand to take and close a connection
  // when the process has none left.
  Socket reserve_;
  std::map<uint64_t, Conn> conns_;
  uint64_t next_id_ = kFirstConn;
  bool listening_ = true;
  Clock::time_point resume_at_;

  // Whom to read, pause, resume and close, from the connections' pace, stage and the
  // request bytes they hold; the bytes of requests handed to workers and not answered
  // yet are counted apart, since workers give them back; `synced_` is the part of the
  // server's count that this loop's connections make up.
  Admission adm_;
  std::atomic<size_t> working_{0};
  size_t synced_ = 0;
  // The most request bytes held in the whole server since memory was last given back.
  size_t trim_peak_ = 0;
  std::optional<Clock::time_point> trim_again_;

  std::mutex mu_;
  std::vector<Answer> done_;
};

struct Server::Shared {
  ServerOptions opts;
  std::string chain_path;
  Sender tx;
  Socket listener;
  // Becomes readable once, when the server stops; every event thread watches it.
  Socket stop_event;
  size_t max_conns = 0;
  std::atomic<size_t> open_conns{0};
  // Request bytes held by every event thread together.
  std::atomic<size_t> held{0};
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<EventLoop>> loops;
  // GET /status is served from one document built per change, not one per request.
  std::unique_ptr<StatusCache> status;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;

  void submit(Job j) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(j));
    }
    cv.notify_one();
  }
  void work();
  Outgoing answer(const Job& j) const;
  // A connection that is closed for good.
  void closed() { open_conns.fetch_sub(1); }
};

// ---------------------------------------------------------------------------
// Workers.

void Server::Shared::work() {
  for (;;) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
    if (stopping) return;
    Job j = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    Answer a{std::move(j.sock), answer(j)};
    j.req = Request{};
    loops[j.loop]->release(j.charged);
    // Most replies fit the socket's buffer: the worker writes what goes at once and
    // closes the connection, and the event thread waits for the rest only when the
    // client reads slowly.
    Wrote w = write_some(a.sock.get(), a.out, kWriteSlice);
    if (w == Wrote::More) {
      loops[j.loop]->post(std::move(a));
      continue;
    }
    if (w == Wrote::Done) end_reply(a.sock.get());
    a.sock.close();
    closed();
  }
}

Outgoing Server::Shared::answer(const Job& j) const {
  Outgoing a;
  if (is_status_request(j.req)) {
    a.shared = status->get();
    a.head = reply_head(200, "application/json", a.shared->size());
    return a;
  }
  if (j.req.line.starts_with("GET /chain")) return chain_reply(chain_path, j.req);
  // Change requests count against the queue's room as their client's address does.
  Reply r = route(j.req, chain_path, tx.from(source_key(j.peer)), j.local);
  a.head = reply_head(r.status, r.content_type, r.body.size());
  a.body = std::move(r.body);
  return a;
}

// ---------------------------------------------------------------------------
// Event threads.

bool EventLoop::watch(int fd, uint64_t key, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(ep_.get(), op, fd, &ev) == 0;
}

Status EventLoop::init() {
  ep_ = Socket(::epoll_create1(EPOLL_CLOEXEC));
  wake_ = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  reserve_ = Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!ep_.valid() || !wake_.valid()) return fail(error::os_text(errno));
  // Each event thread waits on the listener exclusively, so a new connection wakes one of
  // them rather than all.
  if (!watch(s_.listener.get(), kListenKey, EPOLLIN | EPOLLEXCLUSIVE) ||
      !watch(s_.stop_event.get(), kStopKey, EPOLLIN) || !watch(wake_.get(), kWakeKey, EPOLLIN)) {
    return fail(error::os_text(errno));
  }
  return {};
}

void EventLoop::post(Answer a) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    was_empty = done_.empty();
    done_.push_back(std::move(a));
  }
  // One wake-up serves every answer queued before the loop takes them.
  if (!was_empty) return;
  uint64_t one = 1;
  // The counter cannot overflow from these single increments; a failed write is
  // impossible on a valid eventfd.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void EventLoop::run() {
  epoll_event events[256];
  auto next_sweep = Clock::now() + kTick;
  for (;;) {
    int n = ::epoll_wait(ep_.get(), events, 256, static_cast<int>(kTick.count()));
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kStopKey) return;
      if (key == kWakeKey) {
        take_answers();
        continue;
      }
      if (key == kListenKey) {
        accept_some();
        continue;
      }
      auto it = conns_.find(key);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (c.phase == Conn::Phase::Reading) {
        if (adm_.paused(key)) {
          hung_up(it);
        } else {
          serve(it);
        }
      } else {
        const uint64_t before = c.out.sent + static_cast<uint64_t>(c.out.file_off);
        Wrote w = write_some(c.sock.get(), c.out, kWriteSlice);
        const uint64_t after = c.out.sent + static_cast<uint64_t>(c.out.file_off);
        if (after != before) moved(it, static_cast<size_t>(after - before), Clock::now());
        if (w == Wrote::Failed) close_conn(it);
        if (w == Wrote::Done) finish(it);
      }
    }
    if (adm_.waiting() > 0) resume_paused(false);
    const auto now = Clock::now();
    if (now >= next_sweep) {
      sweep(now);
      next_sweep = now + kTick;
    }
    if (!listening_ && now >= resume_at_) {
      listening_ = watch(s_.listener.get(), kListenKey, EPOLLIN | EPOLLEXCLUSIVE);
      if (!listening_) resume_at_ = now + kAcceptPause;
    }
  }
}

void EventLoop::accept_some() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(s_.listener.get(), reinterpret_cast<sockaddr*>(&a), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: refuse the waiting connection rather than leave it
      // in the queue, where it would wake this thread again at once.
      refuse_one();
      return;
    }
    Socket sock(fd);
    // The server's share of descriptors is used up: a connection of this thread makes
    // room, or the new one is refused.
    if (s_.open_conns.load() >= s_.max_conns && !make_room()) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint64_t id = next_id_++;
    auto [it, added] = conns_.try_emplace(id);
    Conn& c = it->second;
    c.sock = std::move(sock);
    c.peer = s_.opts.peer_override ? *s_.opts.peer_override : address_text(a);
    const auto now = Clock::now();
    c.deadline = now + s_.opts.limits.read_deadline;
    c.last_progress = now;
    adm_.add(id, Admission::Stage::kHead, now);
    s_.open_conns.fetch_add(1);
    // A client usually sends its request with the connection: it is read at once, and
    // the connection is watched only when more is to come.
    serve(it);
  }
}

void EventLoop::refuse_one() {
  if (reserve_.valid()) {
    reserve_.close();
    int fd = ::accept4(s_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    reserve_ = Socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (reserve_.valid()) return;
  }
  // Not even one descriptor: the listener rests for a moment instead of waking this
  // thread in a loop, and is watched again when the pause is over.
  ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, s_.listener.get(), nullptr);
  listening_ = false;
  resume_at_ = Clock::now() + kAcceptPause;
}

bool EventLoop::make_room() {
  auto behind = adm_.furthest_behind();
  if (!behind) return false;
  close_conn(conns_.find(*behind));
  return true;
}

void EventLoop::close_conn(ConnIt it) {
  adm_.remove(it->first);
  sync_held();
  conns_.erase(it);  // closing the socket also takes it out of the wait set
  s_.closed();
}

void EventLoop::close_ids(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    if (auto it = conns_.find(id); it != conns_.end()) close_conn(it);
  }
}

void EventLoop::sync_held() {
  const size_t now = adm_.held();
  if (now > synced_) s_.held.fetch_add(now - synced_);
  if (now < synced_) s_.held.fetch_sub(synced_ - now);
  synced_ = now;
}

void EventLoop::moved(ConnIt it, size_t n, Clock::time_point now) {
  it->second.last_progress = now;
  adm_.moved(it->first, n, now);
}

void EventLoop::release(size_t bytes) {
  if (bytes == 0) return;
  working_.fetch_sub(bytes);
  s_.held.fetch_sub(bytes);
}

void EventLoop::settle(ConnIt it) {
  Conn& c = it->second;
  size_t holds = c.buf.capacity();
  if (c.head) {
    const Request& r = c.head->req;
    holds += r.body.capacity() + r.head.capacity() + r.line.capacity();
  }
  adm_.charge(it->first, holds);
  sync_held();
}

bool EventLoop::admit(ConnIt it, size_t more) {
  Admission::Verdict v = adm_.ask(it->first, more, working_.load());
  close_ids(v.close);
  return v.read;
}

void EventLoop::serve(ConnIt it) {
  const uint64_t id = it->first;
  const Read r = on_readable(it);
  if (r == Read::Dispatched) return;
  if (r == Read::Failed) {
    close_conn(it);
    return;
  }
  Conn& c = it->second;
  if (r == Read::Waiting) {
    if (!wait_for(it, EPOLLIN)) close_conn(it);
    return;
  }
  // Paused: what the client sends stays with the kernel, which slows the client down, until
  // its turn comes and the share has room. Only its hanging up is watched, once.
  adm_.pause(id);
  int waiting = 0;
  c.waiting = ::ioctl(c.sock.get(), FIONREAD, &waiting) == 0 && waiting > 0
                  ? static_cast<size_t>(waiting)
                  : 0;
  if (!c.hung_up && !wait_for(it, EPOLLRDHUP | EPOLLONESHOT)) close_conn(it);
}

void EventLoop::hung_up(ConnIt it) {
  // The client has sent all it will while its request waited for room, and may still wait
  // for the reply (it only finished its side): what it sent counts as progress, and it is
  // read now if its turn has come, else when it comes, like every waiting request.
  Conn& c = it->second;
  c.events = kDisarmed;
  c.hung_up = true;
  adm_.finished(it->first);
  int waiting = 0;
  if (::ioctl(c.sock.get(), FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) > c.waiting) {
    moved(it, static_cast<size_t>(waiting) - c.waiting, Clock::now());
    c.waiting = static_cast<size_t>(waiting);
  }
  serve(it);
}

bool EventLoop::wait_for(ConnIt it, uint32_t events) {
  Conn& c = it->second;
  if (c.events == events) return true;
  if (!watch(c.sock.get(), it->first, events, c.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD)) {
    return false;
  }
  c.events = events;
  return true;
}

void EventLoop::resume_paused(bool force) {
  // One pass in the order they began to wait; each keeps its place when it still finds no
  // room. Without `force`, once one of a kind (small header blocks, the rest) finds none,
  // the others of its kind wait for the next pass.
  bool blocked_small = false;
  bool blocked_large = false;
  for (uint64_t id : adm_.resume_order(working_.load(), force)) {
    auto it = conns_.find(id);
    if (it == conns_.end() || !adm_.paused(id)) continue;
    bool& blocked = adm_.small_wait(id) ? blocked_small : blocked_large;
    if (blocked && !force) continue;
    Conn& c = it->second;
    // What the client has sent meanwhile waits with the kernel; it counts as its progress,
    // so that a client that goes on sending is not taken for one that stopped.
    int waiting = 0;
    if (::ioctl(c.sock.get(), FIONREAD, &waiting) == 0 && waiting > 0 &&
        static_cast<size_t>(waiting) > c.waiting) {
      moved(it, static_cast<size_t>(waiting) - c.waiting, Clock::now());
      c.waiting = static_cast<size_t>(waiting);
    }
    serve(it);
    if (adm_.paused(id)) blocked = true;
  }
}

EventLoop::Read EventLoop::on_readable(ConnIt it) {
  Conn& c = it->second;
  const int fd = c.sock.get();
  uint8_t chunk[kReadChunk];
  for (;;) {
    // Room for a whole chunk is found in the share before reading, so bytes that cannot be
    // held stay with the kernel; what is kept is charged as it is kept. A buffer grows by
    // half at a time, a body's no further than its announced length, so a client that
    // trickles holds little more than it sent.
    Bytes& into = c.head ? c.head->req.body : c.buf;
    const size_t cap = into.capacity();
    const size_t n =
        c.head ? std::min<size_t>(kReadChunk, c.head->body_length - into.size()) : kReadChunk;
    auto grown = [&](size_t size) {
      const size_t want = std::max(size, cap + cap / 2);
      return c.head ? std::min<size_t>(want, c.head->body_length) : want;
    };
    if (into.size() + n > cap && !admit(it, grown(into.size() + n) - cap)) return Read::Paused;
    const ssize_t r = ::recv(fd, chunk, n, MSG_DONTWAIT);
    if (r > 0) {
      const size_t got = static_cast<size_t>(r);
      if (into.size() + got > cap) into.reserve(grown(into.size() + got));
      into.insert(into.end(), chunk, chunk + got);
      settle(it);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::Waiting : Read::Failed;
    }
    moved(it, static_cast<size_t>(r), Clock::now());
    c.waiting = 0;
    if (r == 0) {
      // The end of the stream before the header block ends the connection without a
      // reply; within the body it ends the body, which is served as it is.
      if (!c.head) return Read::Failed;
      dispatch(it);
      return Read::Dispatched;
    }
    if (!c.head) {
      auto parsed = parse_head(c.buf, c.search_from);
      if (!parsed) return Read::Failed;  // a request that cannot be read gets no reply
      if (!*parsed) continue;
      c.head = std::move(**parsed);
      Bytes& body = c.head->req.body;
      const size_t start = c.search_from;
      const size_t have = std::min<size_t>(c.buf.size() - start, c.head->body_length);
      body.assign(c.buf.begin() + static_cast<std::ptrdiff_t>(start),
                  c.buf.begin() + static_cast<std::ptrdiff_t>(start + have));
      Bytes().swap(c.buf);
      // The header text may take more than its bytes did (an invalid byte becomes three).
      settle(it);
      adm_.set_stage(it->first, Admission::Stage::kBody);
      Admission::Verdict v = adm_.settle(it->first, working_.load());
      close_ids(v.close);
      if (!v.read) return Read::Failed;
    }
    if (c.head->req.body.size() >= c.head->body_length) {
      dispatch(it);
      return Read::Dispatched;
    }
  }
}

void EventLoop::dispatch(ConnIt it) {
  // The worker takes the connection: nothing is read from it meanwhile, and a peer that
  // hangs up is noticed when the reply is written. The request stays charged to the share
  // until it is answered, so requests waiting for a worker count too.
  Conn& c = it->second;
  if (c.events != 0) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, c.sock.get(), nullptr);
  // The charge moves from the connection to the requests with workers; the server's count
  // stays as it is.
  const size_t charged = adm_.remove(it->first);
  synced_ -= charged;
  working_.fetch_add(charged);
  const bool local = is_loopback(c.peer);
  s_.submit(
      Job{index_, std::move(c.sock), std::move(c.head->req), local, std::move(c.peer), charged});
  conns_.erase(it);
}

void EventLoop::take_answers() {
  uint64_t count = 0;
  (void)!::read(wake_.get(), &count, sizeof count);
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mu_);
    answers.swap(done_);
  }
  for (Answer& a : answers) {
    auto it = conns_.try_emplace(next_id_++).first;
    Conn& c = it->second;
    c.sock = std::move(a.sock);
    c.out = std::move(a.out);
    c.phase = Conn::Phase::Writing;
    // A whole chain file may take longer than a small reply: the deadline grows by one
    // second per 256 KiB, so only a client that reads slower than that is cut off.
    const auto now = Clock::now();
    c.deadline = now + s_.opts.limits.write_deadline + milliseconds(c.out.body_len() / 256);
    c.last_progress = now;
    adm_.add(it->first, Admission::Stage::kWriting, now);
    if (!wait_for(it, EPOLLOUT)) close_conn(it);
  }
}

void EventLoop::finish(ConnIt it) {
  end_reply(it->second.sock.get());
  close_conn(it);
}

void EventLoop::sweep(Clock::time_point now) {
  const auto op = s_.opts.limits.op_timeout;
  for (auto it = conns_.begin(); it != conns_.end();) {
    const Conn& c = it->second;
    const bool timed = now >= c.deadline || now - c.last_progress >= op;
    auto next = std::next(it);
    if (timed) close_conn(it);
    it = next;
  }
  // Paused connections try again now and then even when the share looks full: holders
  // that stopped sending meanwhile have fallen behind them. When they still wait, the
  // holder furthest behind gives way if it too has not moved for a while, so that holders
  // that all wait for room, none far enough behind another, cannot wait for ever.
  resume_paused(true);
  if (adm_.waiting() > 0) {
    if (auto stalled = adm_.stalled_holder(now, working_.load())) close_ids({*stalled});
  }
  if (index_ == 0) trim_after_burst(now);
}

void EventLoop::trim_after_burst(Clock::time_point now) {
  const size_t held = s_.held.load();
  trim_peak_ = std::max(trim_peak_, held);
  const bool ended = trim_peak_ >= kTrimAfter && held <= trim_peak_ / 4;
  if (!ended && !(trim_again_ && now >= *trim_again_)) return;
  // Returns the free pages of every heap, not only the free space at a heap's end. Once
  // more a little later, for the requests that the node loop took meanwhile.
  ::malloc_trim(0);
  trim_peak_ = held;
  trim_again_.reset();
  if (ended) trim_again_ = now + kTrimAgain;
}

// ---------------------------------------------------------------------------
// The server.

Result<std::unique_ptr<Server>> Server::start(ServerOptions opts, std::string chain_path,
                                              Sender tx) {
  const size_t open_files = raise_open_file_limit();
  std::unique_ptr<Server> s(new Server());
  s->shared_ = std::make_unique<Shared>();
  Shared& sh = *s->shared_;
  auto listener = listen_on(opts.host, opts.port);
  if (!listener) return std::unexpected(listener.error());
  sh.listener = std::move(listener->first);
  s->port_ = listener->second;
  sh.stop_event = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sh.stop_event.valid()) return fail(error::os_text(errno));
  sh.opts = std::move(opts);
  sh.chain_path = std::move(chain_path);
  sh.status = std::make_unique<StatusCache>(sh.chain_path);
  sh.tx = std::move(tx);
  const size_t workers = std::max<size_t>(1, sh.opts.workers);
  const size_t loops = std::max<size_t>(1, sh.opts.event_threads);
  sh.max_conns = connection_limit(open_files, workers, loops);
  Admission::Limits limits;
  limits.share = sh.opts.request_budget / loops;
  limits.reserve = std::max(kMinReserve, limits.share / 8);
  limits.share = std::max(limits.share, kMinShare + limits.reserve);
  limits.small = kSmallHead;
  limits.pace = kPace;
  limits.grace = kGrace;
  for (size_t i = 0; i < loops; ++i) {
    sh.loops.push_back(std::make_unique<EventLoop>(sh, i, limits));
    if (auto ok = sh.loops.back()->init(); !ok) return std::unexpected(ok.error());
  }
  try {
    for (auto& loop : sh.loops) s->threads_.emplace_back([l = loop.get()] { l->run(); });
    for (size_t i = 0; i < workers; ++i) s->threads_.emplace_back([&sh] { sh.work(); });
  } catch (const std::system_error&) {
    die("failed to spawn thread");
  }
  return s;
}

Server::~Server() {
  if (!shared_) return;
  shared_->stopping = true;
  uint64_t one = 1;
  // The counter cannot overflow with a single write; nothing to do otherwise.
  (void)!::write(shared_->stop_event.get(), &one, sizeof one);
  { std::lock_guard lock(shared_->mu); }
  shared_->cv.notify_all();
  for (auto& t : threads_) t.join();
}

Status spawn(std::string chain_path, Sender tx) {
  auto server = Server::start(ServerOptions{}, std::move(chain_path), std::move(tx));
  if (!server) return std::unexpected(server.error());
  // The server serves until the process ends; nothing ever stops it.
  (void)server->release();
  return {};
}

}  // namespace net
