/*
 * Each connection has an entry in `entries_` and is also filed in ordered sets keyed by (pace
 * time, id), so the first element of a set is the connection furthest behind. Every change to the
 * pace, charge or finished flag goes through unindex, change, index, which keeps those keys
 * matching the entry. `ask` and `settle` close the earliest holders to make room. `pause` and
 * `leave_line` keep a line ordered by turn, with a count of small waiters. `resume_order` and
 * `stalled_holder` only read this state.
 */
#include "net/admission.h"

#include <algorithm>

namespace net {

void Admission::index(uint64_t id, const Entry& e) {
  by_pace_.insert({e.paced, id});
  // A connection that holds no bytes is filed only by pace; one that holds bytes goes into exactly
  // one of the two holder sets, chosen by its finished flag.
  if (e.charged > 0) (e.finished ? finished_ : holders_).insert({e.paced, id});
}

// Erases from all three sets, since a key that is absent erases nothing; it must run while
// `e.paced` is still the key the entry was filed under.
void Admission::unindex(uint64_t id, const Entry& e) {
  by_pace_.erase({e.paced, id});
  holders_.erase({e.paced, id});
  finished_.erase({e.paced, id});
}

void Admission::leave_line(Entry& e) {
  // Turn 0 means the connection is not waiting; `next_turn_` starts at 1, so no waiting connection
  // ever has turn 0.
  if (e.turn == 0) return;
  line_.erase(e.turn);
  if (e.small) --small_waiting_;
  e.turn = 0;
  e.small = false;
}

void Admission::add(uint64_t id, Stage stage, Time now) {
  auto [it, added] = entries_.try_emplace(id);
  // A duplicate id leaves the existing entry, and its pace, untouched.
  if (!added) return;
  it->second.paced = now;
  it->second.stage = stage;
  index(id, it->second);
}

size_t Admission::remove(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return 0;
  Entry& e = it->second;
  unindex(id, e);
  leave_line(e);
  const size_t charged = e.charged;
  // `held_` is at least this entry's charge, because it is the sum of all charges.
  held_ -= charged;
  entries_.erase(it);
  return charged;
}

void Admission::set_stage(uint64_t id, Stage stage) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.stage = stage;
}

void Admission::charge(uint64_t id, size_t bytes) {
  auto it = entries_.find(id);
  // An unchanged charge returns before it unindexes, so the sets are not rebuilt for nothing.
  if (it == entries_.end() || it->second.charged == bytes) return;
  Entry& e = it->second;
  unindex(id, e);
  // The old charge is subtracted before the new one is added; the sum includes it, so this never
  // wraps. Example: held 1000, charge 300 to 500 gives 1200.
  held_ = held_ - e.charged + bytes;
  e.charged = bytes;
  index(id, e);
}

void Admission::moved(uint64_t id, size_t n, Time now) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  // Credit is n / pace seconds, in nanoseconds. Example: 4096 bytes at 8192 bytes a second gives
  // 500,000,000 ns. Capping n at 2^32 keeps n * 1e9 within 64 bits.
  const auto credit = std::chrono::nanoseconds(static_cast<int64_t>(
      std::min<uint64_t>(n, uint64_t{1} << 32) * 1'000'000'000 / limits_.pace));
  // Bytes moved beyond what was owed only bring the pace up to `now`; no credit is banked for the
  // future.
  const Time next = std::min(now, e.paced + std::chrono::duration_cast<Time::duration>(credit));
  // When the pace is already at `now`, or the credit rounds to zero, nothing changes and the entry
  // is not refiled.
  if (next <= e.paced) return;
  unindex(id, e);
  e.paced = next;
  index(id, e);
}

void Admission::pause(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.turn != 0) return;
  Entry& e = it->second;
  // Turns only increase, so `line_` is iterated in the order connections began to wait.
  e.turn = next_turn_++;
  // The kind of room it waits for is fixed from its last `ask` at the moment it joins the line.
  e.small = e.asked_small;
  if (e.small) ++small_waiting_;
  line_.emplace(e.turn, id);
}

void Admission::finished(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.finished) return;
  unindex(id, it->second);
  it->second.finished = true;
  index(id, it->second);
}

bool Admission::paused(uint64_t id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.turn != 0;
}

bool Admission::small_wait(uint64_t id) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.small;
}

bool Admission::is_small(const Entry& e, size_t more) const {
  // Example: small 8192, charged 6000, more 3000 gives 9000, so the request is not small; a body
  // stage is never small.
  return e.stage == Stage::kHead && e.charged + more <= limits_.small;
}

bool Admission::make_room(uint64_t id, const Entry& e, size_t more, size_t working, size_t limit,
                          Verdict& v) {
  while (held_ + working + more > limit) {
    auto h = holders_.begin();
    // The asker may itself be the earliest holder; it is skipped so that it never closes itself.
    if (h != holders_.end() && h->second == id) ++h;
    // The loop stops unless the earliest other holder is more than the grace behind the asker.
    // Example: grace 200 ms, holder 150 ms behind gives no close. Finished holders are never
    // closed here.
    if (h == holders_.end() || h->first + limits_.grace >= e.paced) return false;
    const uint64_t victim = h->second;
    v.close.push_back(victim);
    // `remove` lowers `held_`, so each round moves toward the limit. Victims closed before a
    // failure stay in `v.close`.
    remove(victim);
  }
  return true;
}

Admission::Verdict Admission::ask(uint64_t id, size_t more, size_t working) {
  Verdict v;
  auto it = entries_.find(id);
  if (it == entries_.end()) return v;
  Entry& e = it->second;
  const bool small = is_small(e, more);
  // Recorded so that a later `pause` marks the entry as waiting for the reserve.
  e.asked_small = small;
  // A newcomer or a connection in the middle of its request does not take room ahead of
  // those already waiting for it: a small header block waits only behind other small
  // ones, since the reserve is theirs alone.
  if (e.turn == 0 && (small ? small_waiting_ > 0 : !line_.empty())) return v;
  // Example: share 1024 KiB, reserve 64 KiB: a small request may fill 1024 KiB, any other only 960
  // KiB.
  const size_t limit = small ? limits_.share : limits_.share - limits_.reserve;
  if (!make_room(id, e, more, working, limit, v)) return v;
  leave_line(e);
  v.read = true;
  return v;
}

Admission::Verdict Admission::settle(uint64_t id, size_t working) {
  Verdict v;
  auto it = entries_.find(id);
  if (it == entries_.end()) return v;
  // Bytes already held count as small-room bytes, so the limit is the whole share.
  v.read = make_room(id, it->second, 0, working, limits_.share, v);
  return v;
}

std::vector<uint64_t> Admission::resume_order(size_t working, bool force) const {
  std::vector<uint64_t> out;
  const size_t used = held_ + working;
  // These checks say only that some room of that kind is left, not that the waiter's request fits;
  // `ask` decides that.
  const bool small_room = used < limits_.share;
  const bool large_room = used < limits_.share - limits_.reserve;
  for (const auto& [turn, id] : line_) {
    // Every id in `line_` has an entry, by the invariant.
    const bool small = entries_.at(id).small;
    if (force || (small ? small_room : large_room)) out.push_back(id);
  }
  return out;
}

std::optional<uint64_t> Admission::furthest_behind() const {
  if (by_pace_.empty()) return std::nullopt;
  // `by_pace_` holds every connection, including those that hold nothing.
  return by_pace_.begin()->second;
}

std::optional<uint64_t> Admission::stalled_holder(Time now, size_t working) const {
  // With no active holders and request bytes still at workers, nothing is chosen. Finished holders
  // are considered only when there are no active holders and `working` is 0.
  if (holders_.empty() && working > 0) return std::nullopt;
  const std::set<Behind>& from = holders_.empty() ? finished_ : holders_;
  // The holder is chosen only when its pace plus the grace is earlier than `now`.
  if (from.empty() || from.begin()->first + limits_.grace >= now) return std::nullopt;
  return from.begin()->second;
}

}  // namespace net
