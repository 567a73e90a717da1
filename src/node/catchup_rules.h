// The rules of catch-up as plain functions: which peer's chain is fetched next, and
// whether a download under way goes on. They take what catch-up knows (claims, what a
// download moved and when, which peers gave trouble lately) as values and touch neither
// the clock, the network nor the ledger, so every case is a row of a table. Pure; any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/gossip_fetch.h"

namespace node {

// How long a running download may keep the node from sealing.
inline constexpr std::chrono::milliseconds kSealHold{2000};
// A download has the time its declared body needs at the rate floor (`kMinChainRate`),
// plus this for connecting and for asking twice (the bytes past ours, then the whole
// file): a tail of a few blocks gets seconds, not minutes.
inline constexpr std::chrono::seconds kFetchSlack{5};
// The pace a download is judged by: what it moved over the last two seconds, not its
// average since it began, so a burst followed by a trickle counts as a trickle.
inline constexpr std::chrono::seconds kPaceWindow{2};
// While another peer that has given no trouble lately offers a chain we would fetch, a
// download that has run `kSealHold` and moves less than this lately is set aside for it:
// one slow peer does not hold back a chain that another can serve, whatever it claims.
// Being slower than another is no failure: the peer is not backed off, and is fetched from
// again once the other's chain is had or refused.
inline constexpr uint64_t kHonestRate = uint64_t{512} << 10;
// A download that lags behind the honest pace but would finish within this at the pace it
// moved lately is not set aside: a slow honest link that is nearly done keeps its download.
inline constexpr std::chrono::seconds kLetFinish{10};
// A peer that was set aside, failed or cut its reply within this long comes after every
// candidate that did not, whatever it claims, and sets no other download aside.
inline constexpr std::chrono::seconds kTroubleMemory{60};

// A peer's claim about its chain.
struct Claim {
  std::string peer;
  int64_t height = -1;
  std::optional<std::string> tip;
  bool operator==(const Claim&) const = default;
};

// Whether catch-up would fetch a peer's chain: it is higher, or as high with a tip that
// sorts before ours.
bool is_candidate(const Claim& c, int64_t own_height, std::string_view own_tip);
// Whether candidate `c` is better than the best so far; among equals the earlier stays.
bool displaces(const Claim& c, const Claim& best);

// A peer's claim with what catch-up remembers of the peer.
struct Offer {
  Claim claim;
  // Its chain could not be had and its back-off runs: it is not fetched from.
  bool backed_off = false;
  // It was set aside, failed or cut a reply lately.
  bool troubled = false;
  bool operator==(const Offer&) const = default;
};

// The offers that are candidates, in the order they are fetched from: those that gave no
// trouble lately before those that did, each group best claim first, list order among
// equals. Backed-off peers and peers that are no candidate are left out.
std::vector<Offer> rank(const std::vector<Offer>& offers, int64_t own_height,
                        std::string_view own_tip);

// Whether a candidate other than `peer` that gave no trouble lately is on offer; only then
// may a slow download from `peer` be set aside.
bool has_alternative(const std::vector<Offer>& ranked, std::string_view peer);

// What becomes of a download under way; decided once a tick.
enum class Course {
  kGoOn,
  // Our tip moved while it fetched the bytes past our old tip: planned again from the new
  // tip, and the peer is not blamed.
  kTipMoved,
  // The disk filled meanwhile: stopped, and the peer tried again after a while.
  kNoRoom,
  // It has had its time: the peer's failure.
  kOutOfTime,
  // Too slow while another peer offers a chain: set aside for it, and the peer is not
  // blamed.
  kSetAside,
};

// What catch-up knows of a download under way.
struct UnderWay {
  // Seconds since it started.
  double ran = 0;
  FetchProgress progress;
  // Bytes a second it moved over the last `kPaceWindow` (since it began, when younger).
  double recent = 0;
  // Our tip is not the one it was planned on.
  bool tip_moved = false;
  // Bytes free beside the chain; nothing when the file system cannot tell.
  std::optional<uint64_t> free;
  // `has_alternative` for its peer.
  bool alternative = false;
};

// The rules that decide whether a download goes on, in order: the first that holds decides.
Course course(const UnderWay& d);

// What a download held at each look of the ticks, kept for the last `kPaceWindow`.
class Pace {
 public:
  // Notes that the download held `received` bytes `t` seconds after it started; looks come
  // in order of time.
  void note(double t, uint64_t received);
  // Bytes a second between the newest look and the newest one at least `kPaceWindow`
  // before it (the oldest kept, when none is that old); 0 with fewer than two looks.
  double recent() const;

 private:
  struct Look {
    double t;
    uint64_t received;
  };
  std::deque<Look> looks_;
};

}  // namespace node
