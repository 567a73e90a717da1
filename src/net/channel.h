// The change-request channel from the HTTP server to the node loop: the server turns every
// request that would change the node into a `NetMsg` and sends it; the node loop drains
// the queue on its next tick. The queue holds at most `kQueueBytes` bytes and
// `kQueueMessages` messages, so what clients send faster than the node applies it is
// refused rather than held. Each message carries its source (the client's address): once
// the queue is three quarters full, a source may hold only its fair share of the room, and the
// receiving end takes the sources in turn, so one machine's flood neither fills the queue
// nor takes the node loop's drain from the others. Either end may live on any thread;
// copies of the sending end share one queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace net {

// A change request from the HTTP server to the node loop, which applies it on its next tick.
struct NetMsg {
  // A signed transaction, unchecked: the body of POST /tx or the raw bytes of a mint.
  struct Tx {
    Bytes raw;
  };
  // An acknowledgement of a mempool transaction by another node.
  struct Ack {
    std::string txid;
    std::string node_id;
  };
  // A new reward address; empty clears it.
  struct SetReward {
    std::string address;
  };
  // A new list of gossip peers.
  struct SetPeers {
    std::vector<std::string> peers;
  };
  // Seal the mempool now.
  struct Seal {};
  // Pay the daily drop now.
  struct Drop {};

  std::variant<Tx, Ack, SetReward, SetPeers, Seal, Drop> msg;
};

// Most bytes (`queued_bytes` of every message) and most messages the queue holds at once.
// The bytes are twice what the mempool holds, so transfers that fill it arrive in one tick,
// also from one client alone.
inline constexpr size_t kQueueBytes = size_t{32} << 20;
inline constexpr size_t kQueueMessages = 4096;

// The memory a queued message holds: its own slot and the bytes of its payload.
size_t queued_bytes(const NetMsg& m);

// What the queue, or one source in it, holds.
struct QueueUse {
  size_t messages = 0;
  size_t bytes = 0;
};

// Whether a message of `cost` bytes may join the queue, which holds `all`, when its source
// holds `mine` of that and `others` other sources hold messages too. Up to three quarters
// of each bound the queue takes every message (one client alone may send transfers that
// fill the mempool in one tick); past it, a source may hold no more than an equal part of
// the bound shared by those present and one source more, so that a source that sends
// nothing yet still finds room.
bool fair_admit(QueueUse all, QueueUse mine, size_t others, size_t cost);

// The source a client address counts as: an IPv6 address by its /64 prefix (what one
// machine or one customer of a provider is given), an IPv4-mapped one as its IPv4 form,
// anything else as it is.
std::string source_key(std::string_view address);

// What became of a message handed to `Sender::send`.
enum class Sent {
  kQueued,
  // The queue is at its bound; the message is dropped and may be sent again later.
  kFull,
  // The receiving end is gone; the message is dropped.
  kClosed,
};

namespace detail {
struct Queued {
  NetMsg msg;
  // `queued_bytes` of the message as it was sent.
  size_t bytes = 0;
  std::string source;
};
struct Source {
  QueueUse use;
  // The turn of its last queued message.
  uint64_t last_turn = 0;
};
// Messages wait under their turn: a source's next message takes the turn after its last
// one, or the turn after the one taken last when the source had nothing waiting. The
// receiving end takes the lowest turn first, and in arrival order within a turn, so
// sources that each send one message at a time are taken in arrival order, and one that
// sent a thousand waits behind every other source's first.
// Invariant: `use` is the sum of `items`, and `sources` holds exactly the sources of
// `items`, each with the sum of its own.
struct Queue {
  std::mutex mu;
  std::multimap<uint64_t, Queued> items;
  std::map<std::string, Source, std::less<>> sources;
  QueueUse use;
  // The turn of the message taken last.
  uint64_t turn = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of the change-request channel; copies share one queue and may send
// from any thread.
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Queue> q) : q_(std::move(q)) {}
  // A sender on the same queue whose messages count as sent by `source`.
  Sender from(std::string source) const;
  // Queues the message unless the queue would pass its bound, its source its share of
  // the room, or the receiving end is gone.
  Sent send(NetMsg m) const;

 private:
  std::shared_ptr<detail::Queue> q_;
  std::string source_;
};

// The receiving end, owned by the node loop; it never waits.
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Queue> q) : q_(std::move(q)) {}
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();
  // The next queued message, the sources taken in turn, or nothing when the queue is
  // empty.
  std::optional<NetMsg> try_recv();
  // Every queued message, in the order `try_recv` takes them.
  std::vector<NetMsg> drain();

 private:
  std::shared_ptr<detail::Queue> q_;
};

// A new channel, empty.
std::pair<Sender, Receiver> channel();

}  // namespace net
