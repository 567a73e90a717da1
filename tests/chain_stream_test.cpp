// The record-by-record check of a chain reply as it streams in: sound chains pass however
// their bytes are cut, and junk, forks and forged records are found at the first record
// that shows them.
#include "ledger/chain_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_gen.h"
#include "core/codec.h"
#include "core/crypto.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"

namespace {

using chain::StreamCheck;
using Verdict = StreamCheck::Verdict;

const Bytes kMagicBytes(chain::kMagic.begin(), chain::kMagic.end());

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class ChainStream : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
    gen_.add({gen_.mint(4)});
    ours_ = gen_.blocks();
    gen_.add({gen_.spend()});
    gen_.add({gen_.spend()});
    theirs_ = gen_.blocks();
  }
  // Our genesis record after the magic: what a whole file must begin with.
  Bytes whole_start() const { return cat(kMagicBytes, codec::encode_record(ours_.front())); }
  // Feeds `data` in pieces of `piece` bytes; the final verdict.
  static Verdict feed(StreamCheck& c, const Bytes& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      if (c.feed(ByteView(data.data() + at, n)) != Verdict::kGood) break;
    }
    return c.verdict();
  }

  chain_gen::Builder gen_{7};
  std::vector<codec::Block> ours_, theirs_;
};

TEST_F(ChainStream, ASoundChainPassesHoweverItsBytesAreCut) {
  const Bytes whole = chain_gen::file_bytes(theirs_);
  Bytes tail = codec::encode_record(ours_.back());
  for (size_t i = ours_.size(); i < theirs_.size(); ++i) {
    tail = cat(tail, codec::encode_record(theirs_[i]));
  }
  const uint64_t own_height = ours_.size() - 1;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{106}, size_t{4096}, whole.size()}) {
    SCOPED_TRACE(piece);
    StreamCheck w({whole_start(), own_height});
    EXPECT_EQ(feed(w, whole, piece), Verdict::kGood) << w.fault();
    EXPECT_TRUE(w.began());
    EXPECT_EQ(w.records(), theirs_.size() - 1);

    StreamCheck t({codec::encode_record(ours_.back()), own_height});
    EXPECT_EQ(feed(t, tail, piece), Verdict::kGood) << t.fault();
    EXPECT_EQ(t.records(), theirs_.size() - ours_.size());
  }
  // Bytes that stop inside the first record have not begun, and are not yet wrong.
  StreamCheck early({whole_start(), own_height});
  EXPECT_EQ(feed(early, Bytes(whole.begin(), whole.begin() + 10), 3), Verdict::kGood);
  EXPECT_FALSE(early.began());
}

TEST_F(ChainStream, TheFirstBadRecordEndsTheReply) {
  const uint64_t own_height = ours_.size() - 1;
  const Hash32 tip = ours_.back().hash;
  // Blocks after ours, each made wrong in one way.
  auto after = [&](std::vector<codec::Block> extra) {
    std::vector<codec::Block> all = ours_;
    all.insert(all.end(), extra.begin(), extra.end());
    return chain_gen::file_bytes(all);
  };
  Bytes flipped = after({chain_gen::make_block(own_height + 1, tip, {})});
  flipped.back() ^= 1;
  Bytes short_length = chain_gen::file_bytes(ours_);
  short_length.insert(short_length.end(), {10, 0, 0, 0});
  Bytes junk = chain_gen::file_bytes(ours_);
  junk.insert(junk.end(), 600 << 10, 'j');
  const Bytes other_genesis =
      cat(kMagicBytes, codec::encode_record(chain_gen::make_block(0, {}, {}, false)));
  // Bytes past our chain begin with our last record.
  const Bytes our_last = codec::encode_record(ours_.back());
  Bytes one_byte_off = our_last;
  one_byte_off[40] ^= 1;

  struct Case {
    std::string name;
    Bytes bytes;
    Verdict want;
    std::string fault;
    Bytes start = {};  // what the reply must begin with; a whole file when empty
  };
  const std::vector<Case> cases = {
      {"junk after the magic", cat(kMagicBytes, Bytes(9, 'j')), Verdict::kOther,
       "its genesis block differs from ours."},
      {"another genesis block", other_genesis, Verdict::kOther,
       "its genesis block differs from ours."},
      {"a checksum byte flipped", flipped, Verdict::kBad, chain::kChecksumMismatch},
      {"a length too short for a block", short_length, Verdict::kBad, "block 2: block too small"},
      {"junk after sound records", junk, Verdict::kBad,
       "block 2 claims height 7668058320836127338."},
      {"a height skipped", after({chain_gen::make_block(own_height + 2, tip, {})}), Verdict::kBad,
       "block 2 claims height 3."},
      {"a broken link", after({chain_gen::make_block(own_height + 1, Hash32{}, {})}), Verdict::kBad,
       "block 2 does not follow the block before it."},
      {"no proof of work past our height",
       after({chain_gen::make_block(own_height + 1, tip, {}, false)}), Verdict::kBad,
       "block 2 lacks its proof of work."},
      {"a fork past our chain", codec::encode_record(theirs_.back()), Verdict::kOther,
       "it does not continue our chain.", our_last},
      {"our last record one byte off", one_byte_off, Verdict::kOther,
       "it does not continue our chain.", our_last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCheck s({c.start.empty() ? whole_start() : c.start, own_height});
    EXPECT_EQ(feed(s, c.bytes, 4096), c.want);
    EXPECT_EQ(s.fault(), c.fault);
    // A verdict is final.
    EXPECT_EQ(s.feed(chain_gen::file_bytes(theirs_)), c.want);
  }
  // How far a reply matched tells a chain file of another network from no chain file.
  StreamCheck foreign({whole_start(), own_height});
  EXPECT_EQ(foreign.feed(cat(Bytes{'Q', 'U', 'X'}, chain_gen::file_bytes(theirs_))),
            Verdict::kOther);
  EXPECT_EQ(foreign.matched(), 2u);
  StreamCheck other_net({whole_start(), own_height});
  EXPECT_EQ(other_net.feed(other_genesis), Verdict::kOther);
  EXPECT_GE(other_net.matched(), chain::kMagic.size());
  // Blocks we hold may lack proof of work (the peer's copy is compared with ours later).
  StreamCheck trusted({whole_start(), own_height + 1});
  EXPECT_EQ(feed(trusted, after({chain_gen::make_block(own_height + 1, tip, {}, false)}), 50),
            Verdict::kGood);
}

}  // namespace
