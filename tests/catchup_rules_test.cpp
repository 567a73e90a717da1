// The rules of catch-up on plain inputs: whether a download goes on, which peer is fetched
// from next, and the pace a download moved lately. Each row is a situation that hostile
// or slow peers bring about.
#include "node/catchup_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using node::Claim;
using node::Course;
using node::Offer;
using node::UnderWay;

// Sizes are in binary units, so 8 * MiB - 1000 in a row below is 8 388 608 - 1000 bytes.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Rows set only these fields; `ranged`, `tip_moved` and `free` keep UnderWay's defaults unless a
// row sets them afterwards.
UnderWay download(double ran, uint64_t received, uint64_t declared, double recent,
                  bool alternative) {
  UnderWay d;
  d.ran = ran;
  d.progress.received = received;
  d.progress.declared = declared;
  d.recent = recent;
  d.alternative = alternative;
  return d;
}

TEST(CatchUpRules, WhetherADownloadGoesOn) {
  struct Case {
    std::string name;
    UnderWay d;
    Course want;
  };
  // The same small download twice, with our tip moved meanwhile: fetched as a range past our old
  // tip it is cut off (kTipMoved), fetched as a whole file it goes on.
  UnderWay ranged_moved = download(0.5, 10 * KiB, MiB, 0, false);
  ranged_moved.progress.ranged = true;
  ranged_moved.tip_moved = true;
  UnderWay whole_moved = ranged_moved;
  whole_moved.progress.ranged = false;
  // A download at 2 MiB a second, like the fast peer below, but with free space a quarter of
  // node::kDiskMargin; it gives kNoRoom.
  UnderWay full_disk = download(3, MiB, 2 * MiB, 2 * MiB, false);
  full_disk.free = node::kDiskMargin / 4;
  // `alternative` decides much: the trickle is set aside when another peer offers a chain, goes on
  // alone at 60 s, and runs out of time alone at 134 s.
  const std::vector<Case> cases = {
      // All but the last 1 000 bytes at once, then a byte every 2.5 s: nearly done by its
      // average for ever, a trickle by what it moved lately.
      {"a burst then a trickle", download(3, 8 * MiB - 1000, 8 * MiB, 0.4, true),
       Course::kSetAside},
      {"a burst then a trickle, long after", download(60, 8 * MiB - 990, 8 * MiB, 0.4, true),
       Course::kSetAside},
      {"a burst then a trickle, nobody else offers a chain",
       download(60, 8 * MiB - 990, 8 * MiB, 0.4, false), Course::kGoOn},
      {"a burst then a trickle has had its time", download(134, 8 * MiB - 990, 8 * MiB, 0.4, false),
       Course::kOutOfTime},
      // The record check ends junk; by its pace alone it would go on.
      {"a stream at the honest pace", download(10, 6 * MiB, 24 * MiB, 600 * KiB, true),
       Course::kGoOn},
      {"a steady floor-rate peer", download(2.5, 160 * KiB, 100 * MiB, 64 * KiB, true),
       Course::kSetAside},
      {"a steady floor-rate peer alone", download(30, 2 * MiB, 100 * MiB, 64 * KiB, false),
       Course::kGoOn},
      {"an honest slow peer nearly done", download(6, 1200 * KiB, 2 * MiB, 200 * KiB, true),
       Course::kGoOn},
      {"an honest slow peer far from done", download(3, 600 * KiB, 20 * MiB, 200 * KiB, true),
       Course::kSetAside},
      {"a fast peer", download(3, 6 * MiB, 200 * MiB, 2 * MiB, true), Course::kGoOn},
      {"a slow start gets the seal hold", download(1.5, 0, 20 * MiB, 0, true), Course::kGoOn},
      {"longer than its length needs at the honest pace",
       download(42, MiB, 20 * MiB, 600 * KiB, true), Course::kSetAside},
      {"the bytes past our old tip", ranged_moved, Course::kTipMoved},
      {"a whole file outlives our new tip", whole_moved, Course::kGoOn},
      {"a disk that filled meanwhile", full_disk, Course::kNoRoom},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node::course(c.d), c.want) << c.name;
  }
}

TEST(CatchUpRules, WhichPeerIsFetchedFromNext) {
  // Tips compare as text here: 64 '1's sort before this tip and 64 '9's after it.
  const std::string own_tip(64, '8');
  // Parameters take `troubled` before `backed_off`, while Offer is built as claim, backed_off,
  // troubled; rows pass them by position.
  auto offer = [](std::string peer, int64_t height, bool troubled = false, bool backed_off = false,
                  std::optional<std::string> tip = std::nullopt) {
    return Offer{Claim{std::move(peer), height, std::move(tip)}, backed_off, troubled};
  };
  struct Case {
    std::string name;
    std::vector<Offer> offers;
    std::vector<std::string> want;
  };
  // Peers that gave trouble come after every untroubled one, and one still backed off is left out;
  // otherwise the higher claim first, list order among equals.
  const std::vector<Case> cases = {
      {"the best claim first, list order among equals",
       {offer("a", 12), offer("b", 14), offer("c", 14), offer("d", 10)},
       {"b", "c", "a"}},
      {"a junk peer that failed is left out while backed off",
       {offer("junk", 99, true, true), offer("honest", 12)},
       {"honest"}},
      {"a junk peer whose back-off ended comes after the honest one",
       {offer("junk", 99, true), offer("honest", 12)},
       {"honest", "junk"}},
      {"two peers taking turns both come after the honest one",
       {offer("a", 100, true), offer("b", 101, true), offer("honest", 12)},
       {"honest", "b", "a"}},
      {"among peers that all gave trouble, the best claim first",
       {offer("a", 100, true), offer("b", 101, true)},
       {"b", "a"}},
      {"a lower peer, or one as high with a later tip, is no candidate",
       {offer("low", 10), offer("later", 11, false, false, std::string(64, '9')),
        offer("sooner", 11, false, false, std::string(64, '1'))},
       {"sooner"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // 11 is our height: a claim counts only above it, or at it with a tip that sorts before ours.
    for (const Offer& o : node::rank(c.offers, 11, own_tip)) got.push_back(o.claim.peer);
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Only a candidate that gave no trouble lately may take a slow download's place.
  const auto ranked =
      node::rank({offer("a", 100, true), offer("b", 101), offer("c", 20, true)}, 11, own_tip);
  // The ranking is b, a, c; untroubled b is an alternative to a, but for b only troubled a and c
  // remain.
  EXPECT_TRUE(node::has_alternative(ranked, "a"));
  EXPECT_FALSE(node::has_alternative(ranked, "b"));
}

// Each look is (seconds, bytes received); recent() is bytes per second over about the last 2 s,
// measured from the latest look.
TEST(CatchUpRules, PaceIsWhatMovedLately) {
  struct Case {
    std::string name;
    std::vector<std::pair<double, uint64_t>> looks;
    double want;
  };
  // Worked rows: the trickle moves 2 bytes from 1 s to 3 s, giving 1.0; far-apart ticks fall back
  // to the last gap, 6 bytes in 6 s; the late burst gives (4 MiB + 3 - 2) / 2.
  const std::vector<Case> cases = {
      {"no look yet", {}, 0},
      {"one look", {{0, 0}}, 0},
      {"younger than the window: since the start", {{0, 0}, {1, MiB}}, double(MiB)},
      {"a burst then a trickle", {{0, 0}, {1, 8 * MiB}, {2, 8 * MiB + 1}, {3, 8 * MiB + 2}}, 1.0},
      {"ticks far apart: the last gap", {{0, 0}, {5, 5 * MiB}, {11, 5 * MiB + 6}}, 1.0},
      {"a trickle then a burst",
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4 * MiB + 3}},
       double(4 * MiB + 1) / 2},
  };
  for (const Case& c : cases) {
    // A fresh Pace with no look, or only one, reports 0.
    node::Pace p;
    for (const auto& [t, received] : c.looks) p.note(t, received);
    EXPECT_DOUBLE_EQ(p.recent(), c.want) << c.name;
  }
}

}  // namespace
