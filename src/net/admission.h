// Whom an event thread of the server reads, pauses, resumes and closes, as a function of
// what its connections did: how far behind their pace they are, the request bytes they
// hold, their stage, and the order in which they began to wait for room. The event loop
// asks before it reads and does what it is told; no socket, clock or lock is used here.
// One instance per event thread, called by that thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace net {

class Admission {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Limits {
    // Request bytes the event thread may hold: its connections' buffers and the requests
    // it has handed to workers.
    size_t share = 0;
    // The part of `share` that only small header blocks may take, so that a small request
    // is read even while bodies hold the rest.
    size_t reserve = 0;
    // Most bytes a connection still reading its header block may hold and count as small.
    size_t small = 0;
    // The pace a client is expected to keep, in bytes a second: one that moves bytes at
    // least this fast is never behind; one that is slower or silent falls behind by the
    // time it lacks.
    uint64_t pace = 8192;
    // A connection that needs room closes one that holds bytes only when that one is this
    // much further behind: a client that is sending now is not closed for a newcomer.
    std::chrono::nanoseconds grace = std::chrono::milliseconds(200);
  };

  enum class Stage { kHead, kBody, kWriting };

  // The answer to `ask`: whether to read, and the connections to close first (already
  // forgotten here; the caller closes their sockets).
  struct Verdict {
    bool read = false;
    std::vector<uint64_t> close;
  };

  explicit Admission(Limits limits) : limits_(limits) {}

  // A new connection at `now`, holding nothing, on time.
  void add(uint64_t id, Stage stage, Time now);
  // Forgets a connection (closed, or its request handed to a worker); returns what it held.
  size_t remove(uint64_t id);
  void set_stage(uint64_t id, Stage stage);
  // The request bytes the connection holds now.
  void charge(uint64_t id, size_t bytes);
  // `n` bytes moved on the connection at `now`: its pace moves one second further per
  // `pace` bytes, never past `now`.
  void moved(uint64_t id, size_t n, Time now);
  // The connection waits for room; it keeps its place in the line if it already waits.
  void pause(uint64_t id);
  // The client has sent all it will (it finished its side): it waits on the server, not
  // the server on it, so its pace no longer counts against it.
  void finished(uint64_t id);

  // Whether the connection may take `more` request bytes now, while workers hold
  // `working`. A connection that does not wait yet gets no room that a waiting one could
  // use: it joins the line instead. Room is made by closing holders that are further
  // behind than the asker by the grace; a small header block may use the reserve.
  Verdict ask(uint64_t id, size_t more, size_t working);
  // The same for bytes the connection holds already (a header block that took more as
  // text than as bytes): closes holders further behind until the whole share holds them,
  // or tells to close this one.
  Verdict settle(uint64_t id, size_t working);

  // The waiting connections worth reading again, oldest first: with `force` all of them,
  // else those whose kind of room is not used up. The caller skips the rest of a kind
  // once one of that kind still finds no room, unless forced.
  std::vector<uint64_t> resume_order(size_t working, bool force) const;
  // True when the waiting connection's header block is still small.
  bool small_wait(uint64_t id) const;
  // The connection furthest behind, reading or writing: closed when the server has no
  // descriptor for a new one.
  std::optional<uint64_t> furthest_behind() const;
  // The holder furthest behind when it is behind `now` by more than the grace: closed when
  // connections still wait after every one had its try, so that holders that all wait
  // for room, none far enough behind another, cannot wait for ever. A holder whose client
  // has finished is taken only when every holder has, and only while workers hold no
  // request bytes (`working`): those come back when their replies are written.
  std::optional<uint64_t> stalled_holder(Time now, size_t working) const;

  size_t held() const { return held_; }
  size_t waiting() const { return line_.size(); }
  bool paused(uint64_t id) const;

 private:
  struct Entry {
    Time paced;
    size_t charged = 0;
    Stage stage = Stage::kHead;
    // Its place in the line while it waits, 0 otherwise.
    uint64_t turn = 0;
    // Small while it waits: it waits for room in the reserve.
    bool small = false;
    // Whether what it asked for last was small.
    bool asked_small = false;
    bool finished = false;
  };
  using Behind = std::pair<Time, uint64_t>;

  bool is_small(const Entry& e, size_t more) const;
  // Closes holders further behind than `e` until `held + working + more` fits `limit`.
  bool make_room(uint64_t id, const Entry& e, size_t more, size_t working, size_t limit,
                 Verdict& v);
  void index(uint64_t id, const Entry& e);
  void unindex(uint64_t id, const Entry& e);
  void leave_line(Entry& e);

  Limits limits_;
  // Invariant: every connection is in `entries_` and in `by_pace_` under its pace; it is
  // in `holders_` under the same key exactly when it holds bytes and its client has not
  // finished, in `finished_` when it holds bytes and its client has, and in `line_` under
  // its turn exactly when it waits; `held_` is the sum of the charges, and
  // `small_waiting_` the number of waiting connections marked small.
  std::map<uint64_t, Entry> entries_;
  std::set<Behind> by_pace_;
  std::set<Behind> holders_;
  std::set<Behind> finished_;
  std::map<uint64_t, uint64_t> line_;
  uint64_t next_turn_ = 1;
  size_t held_ = 0;
  size_t small_waiting_ = 0;
};

}  // namespace net
