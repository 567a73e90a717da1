/*
 * Tests the node's work payouts: beats accrue work seconds, a drop (requested, or daily from a
 * beat) pays them as one work transaction, and mint, the reward address, peers and status are
 * covered too. Each WorkTest opens a fresh chain in its own temporary directory, and helpers read
 * the state file and last block back from disk, so checks cover what was saved as well as the
 * in-memory state. The last two tests check the payout record named after a block's height and
 * hash, and that a drop killed at any step still pays its window exactly once.
 */
#include "ledger/work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "core/codec.h"
#include "core/crypto.h"
#include "core/hex.h"
#include "core/peers.h"
#include "proc.h"
#include "step_faults.h"

namespace {

// Base time for every test. It lies far from 0, which the state uses for "never".
constexpr int64_t kT = 1700000000;

// A wallet key set without the cost of a mnemonic derivation.
WalletKeys keys_for(uint8_t fill) {
  crypto::MasterKey master;
  // Every byte of the master key is the fill value, so different fills give different wallets; the
  // mint tests rely on keys_for(3) and keys_for(4) not opening each other's outputs.
  std::fill(master.data(), master.data() + master.size(), fill);
  return WalletKeys::from_master(master, 0);
}

class WorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Crypto is initialised before the chain opens; an ASSERT failing here ends SetUp and the test
    // is skipped as failed.
    crypto::init();
    auto opened = Chain::open(dir_ / "quv.chain");
    ASSERT_TRUE(opened) << opened.error().to_string();
    chain_ = std::make_unique<Chain>(std::move(*opened));
  }

  Chain& chain() { return *chain_; }
  // The in-memory state of the open chain; saved() gives the file's copy to compare with it.
  const NodeState& st() { return chain_->state(); }
  // Changes the node state as another writer would, saved.
  void edit(const std::function<void(NodeState&)>& f) { ASSERT_TRUE(chain_->edit_state(f)); }

  // The state as the file on disk holds it now.
  NodeState saved() {
    auto s = NodeState::load(chain_->path());
    EXPECT_TRUE(s);
    // A failed load records a failure and returns a default state, so later expectations fail
    // rather than crash.
    return s ? *s : NodeState{};
  }

  // The last block of the chain, read back from the file.
  codec::Block last_block() {
    std::string file = proc::slurp(chain_->path());
    // The last offset is where the newest block's frame starts: a 4-byte length, then the body;
    // this needs at least one block recorded.
    uint64_t off = chain_->offsets().back();
    uint32_t len = bytes::load_u32(reinterpret_cast<const uint8_t*>(file.data()) + off);
    auto block = codec::decode_block_body(
        ByteView(reinterpret_cast<const uint8_t*>(file.data()) + off + 4, len));
    EXPECT_TRUE(block);
    return block ? *block : codec::Block{};
  }

  // Declared before chain_, so chain_ is destroyed first and the chain is closed before the
  // temporary directory goes.
  proc::TempDir dir_;
  std::unique_ptr<Chain> chain_;
};

TEST_F(WorkTest, FirstBeatOpensTheWindowWithoutCredit) {
  // With no earlier beat nothing is credited; the window opens at this time and is saved at once.
  auto paid = work::beat(chain(), kT);
  ASSERT_TRUE(paid);
  EXPECT_EQ(*paid, 0u);
  EXPECT_EQ(st().window_start, kT);
  EXPECT_EQ(st().last_beat, kT);
  EXPECT_EQ(st().work_seconds, 0u);
  EXPECT_EQ(saved().window_start, kT);
}

TEST_F(WorkTest, BeatCreditsOnlyShortGapsAndAtMostTwoSeconds) {
  struct Case {
    int64_t gap;
    uint64_t credit;
  };
  // Gaps of 1 to 30 s credit at most 2 s; longer, zero and backward gaps credit nothing. The
  // credits sum to 1+2+2+2+0+0+0+0+0+1 = 10, and the gaps add up to 50039 s, under a day, so no
  // drop fires.
  const Case cases[] = {{1, 1}, {2, 2},  {5, 2},   {30, 2},    {31, 0},
                        {0, 0}, {-1, 0}, {-30, 0}, {50000, 0}, {1, 1}};
  ASSERT_TRUE(work::beat(chain(), kT));
  int64_t now = kT;
  uint64_t expected = 0;
  for (const auto& c : cases) {
    now += c.gap;
    auto paid = work::beat(chain(), now);
    ASSERT_TRUE(paid) << "gap " << c.gap;
    EXPECT_EQ(*paid, 0u) << "gap " << c.gap;
    expected += c.credit;
    EXPECT_EQ(st().work_seconds, expected) << "gap " << c.gap;
    // last_beat moves to now even for refused gaps, backward ones included, so the next gap is
    // measured from this beat.
    EXPECT_EQ(st().last_beat, now) << "gap " << c.gap;
    EXPECT_EQ(saved().work_seconds, expected) << "every beat saves";
  }
  EXPECT_EQ(st().window_start, kT);
}

TEST_F(WorkTest, BeatNeverCreditsPastTheCap) {
  struct Case {
    uint64_t before;
    uint64_t after;
  };
  // A gap of 2 s from kT+10 to kT+12: 86399 rises to the 86400 cap, a count already above it falls
  // to 86400, and max-1 shows the sum does not wrap.
  const Case cases[] = {{86399, 86400},
                        {86400, 86400},
                        {90000, 86400},
                        {std::numeric_limits<uint64_t>::max() - 1, 86400}};
  for (const auto& c : cases) {
    edit([&](NodeState& s) {
      s.window_start = kT;
      s.last_beat = kT + 10;
      s.work_seconds = c.before;
    });
    ASSERT_TRUE(work::beat(chain(), kT + 12));
    EXPECT_EQ(st().work_seconds, c.after) << c.before;
  }
}

TEST_F(WorkTest, BeatAfterAClockBeforeTheEpochCreditsNothing) {
  // A previous beat time of 0 means "never": no gap can be measured.
  edit([&](NodeState& s) {
    s.window_start = kT;
    s.last_beat = 0;
  });
  ASSERT_TRUE(work::beat(chain(), kT + 1));
  EXPECT_EQ(st().work_seconds, 0u);
  EXPECT_EQ(st().last_beat, kT + 1);
}

TEST_F(WorkTest, DayOldWindowPaysTheDropOnTheBeat) {
  auto keys = keys_for(7);
  ASSERT_TRUE(work::set_reward_address(chain(), keys.address));
  // As if the node had beaten every second since kT.
  edit([&](NodeState& s) {
    s.window_start = kT;
    s.last_beat = kT + 86399;
    s.work_seconds = 86399;
    s.validated = 5;
  });
  uint64_t blocks = chain().block_count();

  // Window age 86399 s, one short of a day, so no drop and no new block.
  auto early = work::beat(chain(), kT + 86399);  // gap 0: no credit, window 86399 s old
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, 0u);
  EXPECT_EQ(chain().block_count(), blocks);

  // Gap 1 credits 1 s (86400), the window is now a day old, and the drop pays seconds plus
  // validated: 86400 + 5 = 86405. Supply equals that, so the chain had paid nothing before.
  auto paid = work::beat(chain(), kT + 86400);
  ASSERT_TRUE(paid) << paid.error().to_string();
  EXPECT_EQ(*paid, 86400u + 5);
  EXPECT_EQ(chain().block_count(), blocks + 1);
  EXPECT_EQ(chain().supply(), 86405u);
  EXPECT_EQ(st().work_seconds, 0u);
  EXPECT_EQ(st().validated, 0u);
  EXPECT_EQ(st().window_start, kT + 86400);
  EXPECT_EQ(st().last_drop, kT + 86400);
  codec::Block b = last_block();
  ASSERT_EQ(b.txs.size(), 1u);
  EXPECT_EQ(b.txs[0].work_amount, 86405u);
  EXPECT_EQ(b.txs[0].work_seconds, 86400u);
  EXPECT_EQ(b.txs[0].work_validated, 5u);
}

TEST_F(WorkTest, DueDropWithoutRewardAddressWaitsAndKeepsAccruing) {
  edit([&](NodeState& s) {
    s.window_start = kT;
    s.last_beat = kT + 86399;
    s.work_seconds = 1000;
  });
  // Each beat fails while the drop is due, yet still credits its 1 s gap: 1000 + 1 + 1 = 1002,
  // saved, with the window and last_drop unchanged so every later beat retries the drop.
  for (int64_t now : {kT + 86400, kT + 86401}) {
    auto paid = work::beat(chain(), now);
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().to_string(), "No reward address — drop waiting.");
  }
  EXPECT_EQ(st().work_seconds, 1002u);
  EXPECT_EQ(st().window_start, kT);
  EXPECT_EQ(st().last_drop, 0);
  EXPECT_EQ(saved().work_seconds, 1002u);
}

TEST_F(WorkTest, IdleDropReopensTheWindowWithoutPaying) {
  edit([&](NodeState& s) {
    s.window_start = kT;
    s.last_drop = 42;
  });
  uint64_t blocks = chain().block_count();
  // Nothing has accrued and no reward address is set: no block is made, 0 is returned, the window
  // restarts at now and last_drop keeps its old value.
  auto paid = work::drop_now(chain(), kT + 5);
  ASSERT_TRUE(paid);
  EXPECT_EQ(*paid, 0u);
  EXPECT_EQ(st().window_start, kT + 5);
  EXPECT_EQ(st().last_drop, 42);
  EXPECT_EQ(chain().block_count(), blocks);
  EXPECT_EQ(saved().window_start, kT + 5);
}

TEST_F(WorkTest, DropPaysOneWorkTransactionToTheRewardAddress) {
  auto keys = keys_for(9);
  ASSERT_TRUE(work::set_reward_address(chain(), keys.address));
  edit([&](NodeState& s) {
    s.work_seconds = 100;
    s.validated = 3;
  });
  uint64_t blocks = chain().block_count();
  uint64_t supply = chain().supply();

  // Pays work_seconds + validated: 100 + 3 = 103, added to supply; the counters reset and
  // last_drop and window_start become the drop time.
  auto paid = work::drop_now(chain(), kT);
  ASSERT_TRUE(paid) << paid.error().to_string();
  EXPECT_EQ(*paid, 103u);
  EXPECT_EQ(chain().block_count(), blocks + 1);
  EXPECT_EQ(chain().supply(), supply + 103);
  EXPECT_EQ(st().work_seconds, 0u);
  EXPECT_EQ(st().validated, 0u);
  EXPECT_EQ(st().last_drop, kT);
  EXPECT_EQ(st().window_start, kT);
  EXPECT_EQ(saved().last_drop, kT);

  codec::Block b = last_block();
  // Heights count from 0, so the new block's height is the block count taken before it.
  EXPECT_EQ(b.height, blocks);
  // The block's hash in hex must start with three zeros.
  EXPECT_TRUE(hex::encode(b.hash).starts_with("000"));
  ASSERT_EQ(b.txs.size(), 1u);
  const codec::Tx& tx = b.txs[0];
  EXPECT_EQ(tx.type, codec::kTxWork);
  EXPECT_EQ(tx.extra, Bytes({'w', 'o', 'r', 'k'}));
  EXPECT_TRUE(tx.tag.empty());
  EXPECT_TRUE(tx.inputs.empty());
  EXPECT_EQ(tx.work_amount, 103u);
  EXPECT_EQ(tx.work_seconds, 100u);
  EXPECT_EQ(tx.work_validated, 3u);
  ASSERT_EQ(tx.outputs.size(), 1u);
  // Only the reward address's keys open the output; it carries the amount, the memo "node-work"
  // and the sender "work".
  auto note = crypto::try_open_output(keys, tx.outputs[0], b.height, "t");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->amount, 103);
  EXPECT_EQ(note->memo, "node-work");
  EXPECT_EQ(note->from, "work");
}

TEST_F(WorkTest, DropCapsWorkSecondsFromAnOldStateFile) {
  ASSERT_TRUE(work::set_reward_address(chain(), keys_for(1).address));
  edit([&](NodeState& s) {
    s.work_seconds = 90000;
    s.validated = 2;
  });
  auto paid = work::drop_now(chain(), kT);
  ASSERT_TRUE(paid);
  // The cap also holds at drop time: 90000 seconds are paid as 86400, plus 2 validated, 86402.
  EXPECT_EQ(*paid, 86402u);
  EXPECT_EQ(last_block().txs[0].work_seconds, 86400u);
}

TEST_F(WorkTest, FailedPayoutChangesNoCounter) {
  // A reward address that no longer decodes (edited state file): the payout fails.
  edit([&](NodeState& s) {
    s.reward_address = "quv1nonsense";
    s.work_seconds = 10;
    s.validated = 1;
    s.window_start = kT;
  });
  uint64_t blocks = chain().block_count();
  // Decoding the stored address fails, so no block is made and every counter and time stays as it
  // was.
  auto paid = work::drop_now(chain(), kT + 1);
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().to_string(), "Invalid QÚV address.");
  EXPECT_EQ(st().work_seconds, 10u);
  EXPECT_EQ(st().validated, 1u);
  EXPECT_EQ(st().window_start, kT);
  EXPECT_EQ(st().last_drop, 0);
  EXPECT_EQ(chain().block_count(), blocks);
}

// A payout whose state cannot be recorded is not made: the failure is reported before the
// block reaches the chain file, so a retry cannot pay twice.
TEST_F(WorkTest, UnwritableStateFailsThePayoutBeforeTheBlock) {
  ASSERT_TRUE(work::set_reward_address(chain(), keys_for(2).address));
  edit([&](NodeState& s) { s.work_seconds = 10; });
  const uint64_t blocks = chain().block_count();
  const uint64_t size = std::filesystem::file_size(chain().path());
  // The state file's place is taken by a directory: every save fails from now on.
  std::filesystem::path node = dir_ / "quv.node";
  std::filesystem::remove(node);
  std::filesystem::create_directory(node);
  std::filesystem::create_directory(node / "keep");
  // Two attempts show a retry fails the same way; the chain file keeps its size, so no block was
  // appended, and mint fails too because it also saves the state.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto paid = work::drop_now(chain(), kT);
    ASSERT_FALSE(paid);
    EXPECT_EQ(paid.error().to_string(), "Is a directory (os error 21)");
    EXPECT_EQ(chain().block_count(), blocks);
    EXPECT_EQ(std::filesystem::file_size(chain().path()), size);
    auto minted = work::mint(chain(), keys_for(3).address, 5);
    ASSERT_FALSE(minted);
    EXPECT_EQ(chain().block_count(), blocks);
  }
  // A beat fails as well, since every beat saves the state.
  EXPECT_FALSE(work::beat(chain(), kT + 1));
}

TEST_F(WorkTest, MintPaysAnyAddressAndLeavesRewardAndCountersAlone) {
  auto owner = keys_for(3);
  auto other = keys_for(4);
  ASSERT_TRUE(work::set_reward_address(chain(), owner.address));
  edit([&](NodeState& s) {
    s.work_seconds = 77;
    s.validated = 4;
    s.window_start = kT;
  });
  std::string typed = other.address;
  // The other wallet's address is typed upper-case with spaces and a tab around it; mint accepts
  // it, so it trims and lower-cases the address.
  std::transform(typed.begin(), typed.end(), typed.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  typed = "  " + typed + " \t";

  auto block = work::mint(chain(), typed, 150000);
  ASSERT_TRUE(block) << block.error().to_string();
  // The returned block describes the new tip: height count-1 and the tip's hash in hex.
  EXPECT_EQ(block->height, chain().block_count() - 1);
  EXPECT_EQ(block->hash, chain().tip_hash_hex());
  // Supply is exactly the minted amount, and the reward address and work counters are untouched in
  // memory and on disk.
  EXPECT_EQ(chain().supply(), 150000u);
  EXPECT_EQ(st().reward_address, owner.address);
  EXPECT_EQ(saved().reward_address, owner.address);
  EXPECT_EQ(st().work_seconds, 77u);
  EXPECT_EQ(st().validated, 4u);
  EXPECT_EQ(st().window_start, kT);
  EXPECT_EQ(st().last_drop, 0);

  codec::Block b = last_block();
  ASSERT_EQ(b.txs.size(), 1u);
  EXPECT_EQ(b.txs[0].work_amount, 150000u);
  // A mint's work transaction records the amount but no seconds and no validated count.
  EXPECT_EQ(b.txs[0].work_seconds, 0u);
  EXPECT_EQ(b.txs[0].work_validated, 0u);
  EXPECT_TRUE(crypto::try_open_output(other, b.txs[0].outputs[0], b.height, "t"));
  // Only the addressed wallet opens the output; the reward owner cannot.
  EXPECT_FALSE(crypto::try_open_output(owner, b.txs[0].outputs[0], b.height, "t"));
}

TEST_F(WorkTest, MintRefusals) {
  struct Case {
    std::string address;
    uint64_t amount;
    std::string message;
  };
  const Case cases[] = {
      {"not an address", 0, "Nothing to pay out."},  // the amount is looked at first
      {keys_for(5).address, 0, "Nothing to pay out."},
      {"not an address", 5, "Invalid QÚV address."},
      {"", 5, "Invalid QÚV address."},
  };
  ASSERT_TRUE(work::set_reward_address(chain(), keys_for(6).address));
  uint64_t blocks = chain().block_count();
  for (const auto& c : cases) {
    auto block = work::mint(chain(), c.address, c.amount);
    ASSERT_FALSE(block) << c.address;
    EXPECT_EQ(block.error().to_string(), c.message) << c.address;
    EXPECT_EQ(chain().block_count(), blocks);
    // No refusal changes the stored reward address or adds a block.
    EXPECT_EQ(st().reward_address, keys_for(6).address);
  }
}

TEST_F(WorkTest, MintWithoutRewardAddressRestoresTheEmptyOne) {
  auto block = work::mint(chain(), keys_for(8).address, 1);
  ASSERT_TRUE(block);
  // The stored reward address stays empty in memory and on disk after a mint.
  EXPECT_EQ(st().reward_address, "");
  EXPECT_EQ(saved().reward_address, "");
}

TEST_F(WorkTest, RewardAddressIsTrimmedLowerCasedCheckedOrCleared) {
  const std::string addr = keys_for(10).address;
  std::string upper = addr;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    std::string typed;
    bool ok;
    std::string stored;  // after the call
  };
  // Cases run in order, each starting from the address the previous one left: a valid upper-case
  // address with spaces is stored lower-cased and trimmed, an invalid one is refused and the old
  // stays, and blank input clears it.
  const Case cases[] = {
      {" " + upper + "\n", true, addr},
      {"quv1xyz", false, addr},  // refused: the old one stays
      {"   ", true, ""},         // spaces only clear it
      {"", true, ""},
      {addr, true, addr},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    auto set = work::set_reward_address(chain(), c.typed);
    EXPECT_EQ(set.has_value(), c.ok) << c.typed;
    if (!c.ok) {
      EXPECT_EQ(set.error().to_string(), "Invalid QÚV address.");
    }
    EXPECT_EQ(work::reward_address(chain()), c.stored) << c.typed;
    EXPECT_EQ(saved().reward_address, c.stored) << c.typed;
  }
}

TEST_F(WorkTest, SetPeersNormalisesAndForgetsLinksOfDroppedPeers) {
  // Peers without a port get 19191; the scheme, trailing slash and upper case are removed; the
  // given order is kept.
  ASSERT_TRUE(work::set_peers(chain(), {"a.example", "HTTP://B.example:7/", "c.example:9"}));
  EXPECT_EQ(st().peers,
            (std::vector<std::string>{"a.example:19191", "b.example:7", "c.example:9"}));
  edit([&](NodeState& s) {
    s.peer_link = {{"a.example:19191", "up"}, {"b.example:7", "down"}, {"c.example:9", "self"}};
  });

  // Links for peers still listed survive (a, c); b's link goes because b is no longer a peer, and
  // the new peer d gets none.
  ASSERT_TRUE(work::set_peers(chain(), {"c.example:9", "a.example", "d.example"}));
  EXPECT_EQ(st().peers,
            (std::vector<std::string>{"c.example:9", "a.example:19191", "d.example:19191"}));
  EXPECT_EQ(st().peer_link, (std::unordered_map<std::string, std::string>{
                                {"a.example:19191", "up"}, {"c.example:9", "self"}}));
  EXPECT_EQ(saved().peers, st().peers);

  // One bad entry refuses the whole list, so the peers and links stay as they were.
  auto bad = work::set_peers(chain(), {"ok.example", "bad_host"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid peer address.");
  EXPECT_EQ(st().peers.size(), 3u);
  EXPECT_EQ(st().peer_link.size(), 2u);

  // A list of blanks falls back to the single default seed peer and clears every link.
  ASSERT_TRUE(work::set_peers(chain(), {" ", ""}));
  EXPECT_EQ(st().peers, std::vector<std::string>{std::string(codec::kDefaultSeedPeer)});
  EXPECT_TRUE(st().peer_link.empty());
}

TEST_F(WorkTest, StatusReportsCappedPendingAndTheRate) {
  ASSERT_TRUE(work::set_reward_address(chain(), keys_for(11).address));
  ASSERT_TRUE(work::mint(chain(), keys_for(12).address, 500));
  edit([&](NodeState& s) {
    s.work_seconds = 90000;
    s.validated = 7;
    s.last_beat = kT;
    s.last_drop = kT - 5;
  });
  WorkStatus ws = work::status(chain());
  EXPECT_EQ(
      ws, (WorkStatus{keys_for(11).address, "0,00001 QÚV/s", 1, 90000, 86407, kT, kT - 5, 500, 7}));
}

namespace fs = std::filesystem;

// A payout record gives its counters only while the chain holds its block and the state
// was written before that block; its name must be exact.
TEST(PayoutRecord, AppliesOnlyToItsBlockBeforeTheStateKnowsIt) {
  Hash32 h;
  h.fill(0xab);
  Hash32 other;
  other.fill(0xcd);
  const chain::PayoutName rec{5, h};
  struct Case {
    const char* what;
    int64_t state_height;
    std::optional<Hash32> at;
    chain::PayoutVerdict verdict;
  };
  using enum chain::PayoutVerdict;
  // kApply needs the chain's block at the record's height to carry the record's hash and the
  // state's height to lie below it (-1 for an empty chain); any other case is kStale.
  const Case cases[] = {
      {"block in, state before it", 4, h, kApply},
      {"block in, state far behind", 0, h, kApply},
      {"block in, state of an empty chain", -1, h, kApply},
      {"block in, state knows it", 5, h, kStale},
      {"block in, state past it", 9, h, kStale},
      {"another block at that height", 4, other, kStale},
      {"no block at that height", 4, std::nullopt, kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chain::payout_verdict(rec, c.state_height, c.at), c.verdict);
  }
  const std::string hx = hex::encode(h);
  const fs::path p = chain::payout_record("d/quv.chain", 5, hx);
  // The record is a dot-prefixed file beside the chain file: ".quv.node.pay-", the height, a dash,
  // then the hash in hex.
  EXPECT_EQ(p, fs::path("d/.quv.node.pay-5-" + hx));
  auto name = chain::parse_payout_name(p.filename().string(), ".quv.node.pay-");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->height, 5u);
  EXPECT_EQ(name->hash, h);
  for (const std::string& bad :
       {"-" + hx, "5" + hx, "5-" + hx.substr(1), "5-" + hx + "0", "x-" + hx,
        "5-" + std::string(64, 'A'), "99999999999999999999-" + hx}) {
    EXPECT_FALSE(chain::parse_payout_name(".quv.node.pay-" + bad, ".quv.node.pay-")) << bad;
  }
}

// Payout records left beside the state file.
size_t payout_records(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // starts_with gives a bool, counted as 0 or 1.
    n += e.path().filename().string().starts_with(".quv.node.pay-");
  }
  return n;
}

// Whatever step of a drop (asked for, or the daily one of a node's beat) is killed or
// fails, the window is paid once: what the chain paid plus what the counters still hold is
// the window's work, for a node that had the chain open, at the next open and after a
// second drop; a drop that reports success has the reset counters in the state file.
TEST(DropCrash, EveryStepPaysTheWindowOnce) {
  crypto::init();
  proc::TempDir root;
  const fs::path start = root / "start";
  {
    auto c = Chain::open(start / "quv.chain");
    ASSERT_TRUE(c);
    ASSERT_TRUE(work::set_reward_address(*c, keys_for(5).address));
    // The window to pay holds 600 seconds and 4 validated: 604 in all, the figure every check
    // below uses.
    ASSERT_TRUE(c->edit_state([](NodeState& s) {
      s.work_seconds = 600;
      s.validated = 4;
      s.window_start = kT;
    }));
  }
  struct Op {
    const char* what;
    std::function<bool(Chain&)> run;
  };
  const Op ops[] = {
      {"drop", [](Chain& c) { return work::drop_now(c, kT + 10).value_or(0) == 604; }},
      {"daily drop", [](Chain& c) { return work::beat(c, kT + 86400).value_or(0) == 604; }},
  };
  auto paid_and_pending = [](const Chain& c) {
    // Supply plus pending work must stay 604 whatever step failed: a paid window moves its value
    // from the counters into supply.
    return c.supply() + work::pending_work(c.state().work_seconds, c.state().validated);
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    step_faults::every_step(start, 40, [&](const fs::path& dir, const step_faults::Fire& fire) {
      const fs::path path = dir / "quv.chain";
      // Opened before the faulty run, so this chain holds the state as it was beforehand and must
      // still not count the window twice after its own beat.
      auto live = Chain::open(path);  // a node that had the chain open meanwhile
      ASSERT_TRUE(live);
      auto run = fire([&] {
        auto c = Chain::open(path);
        return c && op.run(*c);
      });
      // A run that reports success must already have reset counters in the state file.
      if (run.ok) {
        auto file = NodeState::load(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->work_seconds, 0u);
        EXPECT_EQ(file->validated, 0u);
      }
      // At kT+11 the live chain's window is far from a day old, so this beat cannot start a drop
      // of its own.
      ASSERT_TRUE(work::beat(*live, kT + 11));
      EXPECT_EQ(paid_and_pending(*live), 604u);
      auto c = Chain::open(path);
      ASSERT_TRUE(c) << c.error().to_string();
      EXPECT_EQ(paid_and_pending(*c), 604u);
      // After the beat and a reopen, no payout record is left beside the state file.
      EXPECT_EQ(payout_records(dir), 0u);
      // A paid window shows as paid to the next drop, whoever makes it.
      ASSERT_TRUE(work::drop_now(*c, kT + 20));
      // A second drop pays nothing more: total supply stays 604 and the file's seconds stay 0.
      EXPECT_EQ(c->supply(), 604u);
      EXPECT_EQ(NodeState::load(path)->work_seconds, 0u);
    });
  }
}

}  // namespace
