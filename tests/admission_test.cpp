#include "net/admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

Conn body(uint64_t id, size_t held = 0, int behind_ms = 0) {
  return {id, Stage::kBody, held, behind_ms};
}
Conn head(uint64_t id, size_t held = 0) { return {id, Stage::kHead, held, 0}; }
Conn waiting(Conn c, size_t wants) {
  c.waits = true;
  c.wants = wants;
  return c;
}
template <typename... C>
std::vector<Conn> on(C... conns) {
  return {conns...};
}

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

// A row whose `more` is this settles the bytes the asker holds (a header block that took
// more as text than as bytes) instead of asking for more.
constexpr size_t kSettle = SIZE_MAX;

TEST(Admission, WhoIsReadAndWhoIsClosedForRoom) {
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    uint64_t asker;
    size_t more, working;
    bool read;
    uint64_t closed;  // 0: nobody
  };
  const Case cases[] = {
      {"room in the share", on(body(1, 300), body(2)), 2, 200, 0, true, 0},
      {"no room, the holder keeps its pace: wait", on(body(1, 800), body(2)), 2, 100, 0, false, 0},
      {"a holder far behind makes room", on(body(1, 800, 5000), body(2)), 2, 100, 0, true, 1},
      {"a holder within the grace stays", on(body(1, 800, 150), body(2)), 2, 100, 0, false, 0},
      {"the holder furthest behind goes first, and only as many as needed",
       on(body(1, 400, 3000), body(3, 400, 4000), body(2)), 2, 100, 0, true, 3},
      {"requests with workers count", on(body(2)), 2, 300, 600, false, 0},
      {"a body leaves the reserve free", on(body(1, 700), body(2)), 2, 150, 0, false, 0},
      {"a small header block reads from the reserve while bodies hold the rest",
       on(body(1, 800), head(2)), 2, 100, 0, true, 0},
      {"a header block past the small size does not", on(body(1, 800), head(2, 60)), 2, 100, 0,
       false, 0},
      {"a newcomer waits behind a waiting request though there is room",
       on(waiting(body(1, 100), 100), body(2)), 2, 100, 0, false, 0},
      {"the waiting request takes the room when its turn comes",
       on(waiting(body(1, 100), 100), body(2)), 1, 100, 0, true, 0},
      {"a small header block does not wait behind a waiting body",
       on(waiting(body(1, 100), 500), head(2)), 2, 100, 0, true, 0},
      {"a small header block waits behind a waiting small one", on(waiting(head(1), 100), head(2)),
       2, 100, 0, false, 0},
      {"a writer holds no request bytes and is not closed for room",
       on(Conn{1, Stage::kWriting, 0, 9000}, body(3, 800), body(2)), 2, 100, 0, false, 0},
      {"a header text grown past the share closes a holder further behind",
       on(body(1, 500, 5000), body(2, 600)), 2, kSettle, 0, true, 1},
      {"a header text grown past the share, nobody further behind: give it up",
       on(body(1, 500), body(2, 600)), 2, kSettle, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Admission a = make(c.conns);
    Admission::Verdict v =
        c.more == kSettle ? a.settle(c.asker, c.working) : a.ask(c.asker, c.more, c.working);
    EXPECT_EQ(v.read, c.read);
    EXPECT_EQ(v.close, c.closed ? std::vector<uint64_t>{c.closed} : std::vector<uint64_t>{});
    if (v.read) {
      EXPECT_FALSE(a.paused(c.asker));
    }
    size_t held = 0;
    for (const Conn& k : c.conns) held += k.id == c.closed ? 0 : k.held;
    EXPECT_EQ(a.held(), held);
  }
}

TEST(Admission, WaitingConnectionsResumeInTheirOrder) {
  const auto three = on(waiting(body(3), 300), waiting(body(1), 300), waiting(head(2), 50));
  const auto two = on(waiting(body(3), 300), waiting(head(2), 50));
  struct Case {
    const char* name;
    std::vector<Conn> conns;
    size_t working;
    bool force;
    std::vector<uint64_t> order;
  };
  const Case cases[] = {
      {"oldest first", three, 0, false, {3, 1, 2}},
      {"the reserve left: small header blocks only", three, 850, false, {2}},
      {"no room: nobody, unless forced", two, 1000, false, {}},
      {"forced: everybody", two, 1000, true, {3, 2}},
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
  EXPECT_EQ(a.stalled_holder(kNow, 0), 1u);
  // 1 500 bytes at 1 000 a second bring the first 1.5 s on: the second is now further behind.
  a.moved(1, 1500, kNow);
  EXPECT_EQ(a.furthest_behind(), 2u);
  EXPECT_EQ(a.stalled_holder(kNow, 0), 2u);
  // Credit never runs ahead of the time the bytes moved.
  a.moved(2, 1'000'000, kNow);
  a.moved(1, 1'000'000, kNow);
  EXPECT_EQ(a.furthest_behind(), 3u);
  EXPECT_FALSE(a.stalled_holder(kNow, 0));
  EXPECT_EQ(a.stalled_holder(kNow + milliseconds(201), 0), 1u);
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
  EXPECT_EQ(a.stalled_holder(kNow, 0), 2u);
  EXPECT_EQ(a.remove(2), 300u);
  // While workers hold requests, a finished holder waits: their room comes back when they
  // are answered. When every holder has finished and still nobody fits, the one furthest
  // behind goes.
  EXPECT_FALSE(a.stalled_holder(kNow, 1));
  EXPECT_EQ(a.stalled_holder(kNow, 0), 1u);
}

}  // namespace
