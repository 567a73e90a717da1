/*
 * Keeps a queue with a bound on bytes and messages, shared by every sender. `send` prices a
 * message and checks `fair_admit` under the queue mutex. It then files the message in a multimap
 * under its source's next turn. The receiving end takes the lowest turn through `take_next`, which
 * keeps the totals and per-source counts in step and forgets sources left with nothing. The
 * `Receiver` destructor marks the queue gone and empties it, so any later send returns `kClosed`.
 */
#include "net/channel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

namespace net {

namespace {

// Counts the string object plus its capacity, because the capacity is the memory reserved, not
// just the length.
size_t text_bytes(const std::string& s) { return sizeof s + s.capacity(); }

}  // namespace

size_t queued_bytes(const NetMsg& m) {
  return sizeof m + std::visit(
                        [](const auto& v) -> size_t {
                          using T = std::decay_t<decltype(v)>;
                          if constexpr (std::is_same_v<T, NetMsg::Tx>) {
                            return v.raw.capacity();
                          } else if constexpr (std::is_same_v<T, NetMsg::Ack>) {
                            return text_bytes(v.txid) + text_bytes(v.node_id);
                          } else if constexpr (std::is_same_v<T, NetMsg::SetReward>) {
                            return text_bytes(v.address);
                          } else if constexpr (std::is_same_v<T, NetMsg::SetPeers>) {
                            // Counts the vector's slots by capacity, plus each string's own
                            // buffer.
                            size_t n = v.peers.capacity() * sizeof(std::string);
                            for (const auto& p : v.peers) n += p.capacity();
                            return n;
                          } else {
                            // Seal and Drop carry no payload, so they cost only `sizeof m`.
                            return 0;
                          }
                        },
                        m.msg);
}

bool fair_admit(QueueUse all, QueueUse mine, size_t others, size_t cost) {
  auto fits = [&](size_t held, size_t own, size_t add, size_t bound) {
    // Comparing `add` with `bound - held` before adding keeps `held + add` from overflowing;
    // `held` never exceeds `bound`.
    if (add > bound - held) return false;
    // Example: 4096 messages; past 3072 with two other sources, a source may hold up to 4096 / 4 =
    // 1024.
    return held + add <= bound / 4 * 3 || own + add <= bound / (others + 2);
  };
  return fits(all.messages, mine.messages, 1, kQueueMessages) &&
         fits(all.bytes, mine.bytes, cost, kQueueBytes);
}

std::string source_key(std::string_view address) {
  in6_addr a6{};
  const std::string text(address);
  // Text that is not an IPv6 address, such as a plain IPv4 address, is its own key.
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  const uint8_t* b = a6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {0};
    // The last four bytes of a mapped address are the IPv4 address.
    return inet_ntop(AF_INET, b + 12, v4, sizeof v4) ? std::string(v4) : text;
  }
  char out[32];
  // Prints the first eight bytes as four hex groups; the longest result, 24 characters, fits in
  // `out`.
  std::snprintf(out, sizeof out, "%x:%x:%x:%x::/64", b[0] << 8 | b[1], b[2] << 8 | b[3],
                b[4] << 8 | b[5], b[6] << 8 | b[7]);
  return out;
}

Sender Sender::from(std::string source) const {
  Sender s(q_);
  s.source_ = std::move(source);
  return s;
}

Sent Sender::send(NetMsg m) const {
  if (!q_) return Sent::kClosed;
  const size_t cost = queued_bytes(m);
  std::lock_guard lock(q_->mu);
  if (q_->receiver_gone) return Sent::kClosed;
  auto src = q_->sources.find(source_);
  const QueueUse mine = src == q_->sources.end() ? QueueUse{} : src->second.use;
  // Counts the sources other than this one that have messages waiting.
  const size_t others = q_->sources.size() - (src == q_->sources.end() ? 0 : 1);
  if (!fair_admit(q_->use, mine, others, cost)) return Sent::kFull;
  if (src == q_->sources.end()) {
    // A new source starts from the turn taken last.
    src = q_->sources.emplace(source_, detail::Source{{}, q_->turn}).first;
  }
  detail::Source& s = src->second;
  // Example: last taken turn 5; a new source gets 6, then 7 for its next message; another new
  // source also gets 6 and is queued after the first.
  s.last_turn = std::max(s.last_turn, q_->turn) + 1;
  s.use.messages += 1;
  s.use.bytes += cost;
  q_->use.messages += 1;
  q_->use.bytes += cost;
  q_->items.emplace(s.last_turn, detail::Queued{std::move(m), cost, source_});
  return Sent::kQueued;
}

Receiver::~Receiver() {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->receiver_gone = true;
  // Emptying here frees the queued messages even while senders still hold the queue.
  q_->items.clear();
  q_->sources.clear();
  q_->use = {};
}

namespace {

// Takes the message of the lowest turn off the queue; the queue is not empty.
NetMsg take_next(detail::Queue& q) {
  auto first = q.items.begin();
  // Advancing `turn` makes a source with nothing waiting start after this message.
  q.turn = first->first;
  detail::Queued item = std::move(first->second);
  q.items.erase(first);
  q.use.messages -= 1;
  q.use.bytes -= item.bytes;
  // The source exists, since `sources` holds every source that has items.
  auto src = q.sources.find(item.source);
  src->second.use.messages -= 1;
  src->second.use.bytes -= item.bytes;
  // A source with nothing waiting is forgotten: its next message takes the turn after
  // the current one anyway.
  if (src->second.use.messages == 0) q.sources.erase(src);
  return std::move(item.msg);
}

}  // namespace

std::optional<NetMsg> Receiver::try_recv() {
  if (!q_) return std::nullopt;
  std::lock_guard lock(q_->mu);
  if (q_->items.empty()) return std::nullopt;
  return take_next(*q_);
}

std::vector<NetMsg> Receiver::drain() {
  std::vector<NetMsg> out;
  if (!q_) return out;
  std::lock_guard lock(q_->mu);
  out.reserve(q_->items.size());
  while (!q_->items.empty()) out.push_back(take_next(*q_));
  return out;
}

std::pair<Sender, Receiver> channel() {
  auto q = std::make_shared<detail::Queue>();
  return {Sender(q), Receiver(q)};
}

}  // namespace net
