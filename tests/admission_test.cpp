#include "net/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using net::Admission;
using Stage = Admission::Stage;
using std::chrono::milliseconds;

const Admission::Time kNow = Admission::Time{} + std::chrono::hours(1);

// One connection before the question: its stage, the bytes it holds, how far behind its
// pace it is, and whether it waits for room (asking for `wants`).
struct Conn {
  uint64_t id;
  Stage stage;
  size_t held;
  int behind_ms;
  bool waits = false;
  size_t wants = 0;
};

Admission::Limits limits() {
  Admission::Limits l;
  l.share = 1000;
  l.reserve = 200;
  l.small = 100;
  l.pace = 1000;
  l.grace = milliseconds(200);
  return l;
}

// The connections in the order given; those that wait began to wait in that order.
Admission make(const std::vector<Conn>& conns) {
  Admission a(limits());
  for (const Conn& c : conns) a.add(c.id, c.stage, kNow - milliseconds(c.behind_ms));
  for (const Conn& c : conns) {
    if (!c.waits) continue;
    // Nothing holds bytes yet, so this asks and closes no one; the share is taken to be in
    // use by workers.
    EXPECT_FALSE(a.ask(c.id, c.wants, 1000).read);
    a.pause(c.id);
  }
  for (const Conn& c : conns) a.charge(c.id, c.held);
  return a;
}

TEST(Admission, WhoIsReadAndWhoIsClosedForRoom) {
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    uint64_t asker;
    size_t more;
    size_t working;
    bool read;
    std::vector<uint64_t> closed;
  };
  const Case cases[] = {
      {"room in the share",
       {{1, Stage::kBody, 300, 0}, {2, Stage::kBody, 0, 0}},
       2,
       200,
       0,
       true,
       {}},
      {"no room, the holder keeps its pace: wait",
       {{1, Stage::kBody, 800, 0}, {2, Stage::kBody, 0, 0}},
       2,
       100,
       0,
       false,
       {}},
      {"a holder far behind makes room",
       {{1, Stage::kBody, 800, 5000}, {2, Stage::kBody, 0, 0}},
       2,
       100,
       0,
       true,
       {1}},
      {"a holder within the grace stays",
       {{1, Stage::kBody, 800, 150}, {2, Stage::kBody, 0, 0}},
       2,
       100,
       0,
       false,
       {}},
      {"the holder furthest behind goes first, and only as many as needed",
       {{1, Stage::kBody, 400, 3000}, {3, Stage::kBody, 400, 4000}, {2, Stage::kBody, 0, 0}},
       2,
       100,
       0,
       true,
       {3}},
      {"requests with workers count", {{2, Stage::kBody, 0, 0}}, 2, 300, 600, false, {}},
      {"a body leaves the reserve free",
       {{1, Stage::kBody, 700, 0}, {2, Stage::kBody, 0, 0}},
       2,
       150,
       0,
       false,
       {}},
      {"a small header block reads from the reserve while bodies hold the rest",
       {{1, Stage::kBody, 800, 0}, {2, Stage::kHead, 0, 0}},
       2,
       100,
       0,
       true,
       {}},
      {"a header block past the small size does not",
       {{1, Stage::kBody, 800, 0}, {2, Stage::kHead, 60, 0}},
       2,
       100,
       0,
       false,
       {}},
      {"a newcomer waits behind a waiting request though there is room",
       {{1, Stage::kBody, 100, 0, true, 100}, {2, Stage::kBody, 0, 0}},
       2,
       100,
       0,
       false,
       {}},
      {"the waiting request takes the room when its turn comes",
       {{1, Stage::kBody, 100, 0, true, 100}, {2, Stage::kBody, 0, 0}},
       1,
       100,
       0,
       true,
       {}},
      {"a small header block does not wait behind a waiting body",
       {{1, Stage::kBody, 100, 0, true, 500}, {2, Stage::kHead, 0, 0}},
       2,
       100,
       0,
       true,
       {}},
      {"a small header block waits behind a waiting small one",
       {{1, Stage::kHead, 0, 0, true, 100}, {2, Stage::kHead, 0, 0}},
       2,
       100,
       0,
       false,
       {}},
      {"a writer holds no request bytes and is not closed for room",
       {{1, Stage::kWriting, 0, 9000}, {3, Stage::kBody, 800, 0}, {2, Stage::kBody, 0, 0}},
       2,
       100,
       0,
       false,
       {}},
  };
  for (const Case& c : cases) {
    Admission a = make(c.conns);
    Admission::Verdict v = a.ask(c.asker, c.more, c.working);
    EXPECT_EQ(v.read, c.read) << c.name;
    EXPECT_EQ(v.close, c.closed) << c.name;
    if (v.read) {
      EXPECT_FALSE(a.paused(c.asker)) << c.name;
    }
    size_t held = 0;
    for (const Conn& k : c.conns) {
      bool gone = std::find(v.close.begin(), v.close.end(), k.id) != v.close.end();
      if (!gone) held += k.held;
    }
    EXPECT_EQ(a.held(), held) << c.name;
  }
}

TEST(Admission, WaitingConnectionsResumeInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    size_t working;
    bool force;
    std::vector<uint64_t> order;
  };
  const Case cases[] = {
      {"oldest first",
       {{3, Stage::kBody, 0, 0, true, 300},
        {1, Stage::kBody, 0, 0, true, 300},
        {2, Stage::kHead, 0, 0, true, 50}},
       0,
       false,
       {3, 1, 2}},
      {"the reserve left: small header blocks only",
       {{3, Stage::kBody, 0, 0, true, 300},
        {1, Stage::kBody, 0, 0, true, 300},
        {2, Stage::kHead, 0, 0, true, 50}},
       850,
       false,
       {2}},
      {"no room: nobody, unless forced",
       {{3, Stage::kBody, 0, 0, true, 300}, {2, Stage::kHead, 0, 0, true, 50}},
       1000,
       false,
       {}},
      {"forced: everybody",
       {{3, Stage::kBody, 0, 0, true, 300}, {2, Stage::kHead, 0, 0, true, 50}},
       1000,
       true,
       {3, 2}},
  };
  for (const Case& c : cases) {
    Admission a = make(c.conns);
    EXPECT_EQ(a.resume_order(c.working, c.force), c.order) << c.name;
  }
}

TEST(Admission, PaceAndWhomToCloseWhenStuck) {
  Admission a(limits());
  a.add(1, Stage::kBody, kNow - milliseconds(3000));
  a.add(2, Stage::kBody, kNow - milliseconds(2000));
  a.add(3, Stage::kWriting, kNow - milliseconds(1000));
  a.charge(1, 10);
  a.charge(2, 10);
  EXPECT_EQ(a.furthest_behind(), 1u);
  EXPECT_EQ(a.stalled_holder(kNow), 1u);
  // 1 500 bytes at 1 000 a second bring the first 1.5 s on: the second is now further behind.
  a.moved(1, 1500, kNow);
  EXPECT_EQ(a.furthest_behind(), 2u);
  EXPECT_EQ(a.stalled_holder(kNow), 2u);
  // Credit never runs ahead of the time the bytes moved.
  a.moved(2, 1'000'000, kNow);
  a.moved(1, 1'000'000, kNow);
  EXPECT_EQ(a.furthest_behind(), 3u);
  EXPECT_FALSE(a.stalled_holder(kNow));
  EXPECT_EQ(a.stalled_holder(kNow + milliseconds(201)), 1u);
  // A writer behind everybody is the one closed for a descriptor, but holds no bytes.
  EXPECT_EQ(a.remove(3), 0u);
  EXPECT_EQ(a.remove(1), 10u);
  EXPECT_EQ(a.remove(1), 0u);
  EXPECT_EQ(a.held(), 10u);
  EXPECT_EQ(a.furthest_behind(), 2u);
}

TEST(Admission, AClientThatFinishedWaitsOnTheServerNotTheOtherWay) {
  // A whole request that waits for room cannot gain pace: it is neither closed for a
  // newcomer nor taken for stalled while a holder that still sends is behind.
  Admission a = make({{1, Stage::kBody, 600, 5000, true, 300},
                      {2, Stage::kBody, 300, 1000},
                      {3, Stage::kBody, 0, 0}});
  a.finished(1);
  Admission::Verdict v = a.ask(3, 50, 0);
  EXPECT_FALSE(v.read);
  EXPECT_TRUE(v.close.empty());
  EXPECT_EQ(a.stalled_holder(kNow), 2u);
  EXPECT_EQ(a.remove(2), 300u);
  // When every holder has finished and still nobody fits, the one furthest behind goes.
  EXPECT_EQ(a.stalled_holder(kNow), 1u);
}

TEST(Admission, AHeaderTextThatGrewBeyondTheShare) {
  // After the header block is parsed its text may take more than its bytes: holders
  // further behind make room, and when none is, the connection itself is given up.
  Admission a = make({{1, Stage::kBody, 500, 5000}, {2, Stage::kBody, 600, 0}});
  Admission::Verdict v = a.settle(2, 0);
  EXPECT_TRUE(v.read);
  EXPECT_EQ(v.close, std::vector<uint64_t>{1});
  Admission b = make({{1, Stage::kBody, 500, 0}, {2, Stage::kBody, 600, 0}});
  v = b.settle(2, 0);
  EXPECT_FALSE(v.read);
  EXPECT_TRUE(v.close.empty());
}

}  // namespace
