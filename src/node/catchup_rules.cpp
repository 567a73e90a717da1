#include "node/catchup_rules.h"

#include <algorithm>

namespace node {

bool is_candidate(const Claim& c, int64_t own_height, std::string_view own_tip) {
  if (c.height > own_height) return true;
  return c.height == own_height && c.tip && *c.tip != own_tip && *c.tip < own_tip;
}

bool displaces(const Claim& c, const Claim& best) {
  if (c.height != best.height) return c.height > best.height;
  return c.tip && best.tip && *c.tip < *best.tip;
}

std::vector<Offer> rank(const std::vector<Offer>& offers, int64_t own_height,
                        std::string_view own_tip) {
  std::vector<Offer> out;
  for (const Offer& o : offers) {
    if (!o.backed_off && is_candidate(o.claim, own_height, own_tip)) out.push_back(o);
  }
  // Stable: among equals the first in list order stays first. A peer that gave trouble
  // lately would otherwise be picked again at once on the strength of its claim.
  std::stable_sort(out.begin(), out.end(), [](const Offer& a, const Offer& b) {
    if (a.troubled != b.troubled) return !a.troubled;
    return displaces(a.claim, b.claim);
  });
  return out;
}

bool has_alternative(const std::vector<Offer>& ranked, std::string_view peer) {
  return std::any_of(ranked.begin(), ranked.end(),
                     [&](const Offer& o) { return o.claim.peer != peer && !o.troubled; });
}

Course course(const UnderWay& d) {
  using Secs = std::chrono::duration<double>;
  const auto declared = static_cast<double>(d.progress.declared);
  const auto received = static_cast<double>(d.progress.received);
  const auto floor = static_cast<double>(kMinChainRate);
  const auto honest = static_cast<double>(kHonestRate);
  // 1. A moved tip: the bytes past our old tip no longer follow our chain (a whole file
  //    still may be better than ours).
  if (d.progress.ranged && d.tip_moved) return Course::kTipMoved;
  // 2. Disk room: what the node itself writes meanwhile comes first.
  if (d.free && *d.free < kDiskMargin / 2) return Course::kNoRoom;
  // 3. Its time: what its declared body needs at the rate floor, plus `kFetchSlack`.
  if (d.progress.declared > 0 && d.ran > Secs(kFetchSlack).count() + declared / floor) {
    return Course::kOutOfTime;
  }
  // 4. Its pace, and only while another chain is on offer: after `kSealHold`, moving less
  //    than an honest pace lately, or running longer than its declared body needs at that
  //    pace. The claim under way does not count: a peer that claims much and sends slowly
  //    does not keep the node off a chain that another peer serves. A download that the
  //    pace it moved lately finishes within `kLetFinish` goes on all the same; an average
  //    since the start would let a burst and then a trickle look nearly done for ever.
  if (d.alternative && d.ran >= Secs(kSealHold).count()) {
    const bool behind =
        d.recent < honest || (d.progress.declared > 0 && d.ran > 1.0 + declared / honest);
    const bool near_end = d.progress.declared > 0 && received <= declared && d.recent > 0 &&
                          (declared - received) / d.recent <= Secs(kLetFinish).count();
    if (behind && !near_end) return Course::kSetAside;
  }
  return Course::kGoOn;
}

void Pace::note(double t, uint64_t received) {
  looks_.push_back({t, received});
  const double from = t - std::chrono::duration<double>(kPaceWindow).count();
  // The newest look at or before the window's start stays as its base.
  while (looks_.size() > 2 && looks_[1].t <= from) looks_.pop_front();
}

double Pace::recent() const {
  if (looks_.size() < 2) return 0;
  const Look& a = looks_.front();
  const Look& b = looks_.back();
  if (b.t <= a.t || b.received < a.received) return 0;
  return static_cast<double>(b.received - a.received) / (b.t - a.t);
}

}  // namespace node
