// The check of a peer's chain as it streams in, on fuzzed replies: whatever sizes the
// reply arrives in, the check must come to the same verdict, fault and count of records as
// when the whole reply comes at once, and a reply that is refused stays refused.
//
// Input: a mode byte (whole file or the bytes past our chain), a chunk seed, then the
// reply. The reply must begin with the magic and the genesis record (a whole file) or with
// the genesis record alone (a ranged reply, as if our chain held only that block).
#include "ledger/chain_stream.h"

#include "core/codec.h"
#include "core/crypto.h"
#include "core/hashing.h"
#include "fuzz.h"
#include "ledger/chain.h"
#include "ledger/genesis.h"

namespace {

Bytes genesis_record() {
  const Bytes body = codec::encode_block_body(chain::genesis_block());
  Bytes out;
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  const Hash32 sum = hashing::h32(body);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

struct Seen {
  chain::StreamCheck::Verdict verdict;
  std::string fault;
  uint64_t records;
  size_t matched;
  bool began;
  bool operator==(const Seen&) const = default;
};

Seen seen(const chain::StreamCheck& c) {
  return {c.verdict(), c.fault(), c.records(), c.matched(), c.began()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bytes record = [] {
    crypto::init();
    return genesis_record();
  }();
  fuzz::Input in(data, size);
  const bool whole = (in.u8() & 1) == 0;
  const size_t chunk = 1 + in.u8();
  const ByteView reply = in.rest();

  chain::StreamStart start;
  if (whole) start.first.assign(chain::kMagic.begin(), chain::kMagic.end());
  start.first.insert(start.first.end(), record.begin(), record.end());

  chain::StreamCheck at_once(start);
  const auto v = at_once.feed(reply);
  fuzz::check(v == at_once.verdict(), "feed returns the verdict it keeps");

  chain::StreamCheck in_pieces(start);
  size_t at = 0;
  // Pieces of varying size, so that every field is cut somewhere.
  for (size_t i = 0; at < reply.size(); ++i) {
    const size_t n = std::min(reply.size() - at, 1 + (chunk * (i + 1)) % 97);
    in_pieces.feed(reply.subspan(at, n));
    at += n;
  }
  fuzz::check(seen(at_once) == seen(in_pieces), "the verdict does not depend on the pieces");

  // A verdict other than good is final: more bytes change nothing.
  if (v != chain::StreamCheck::Verdict::kGood) {
    const Seen before = seen(at_once);
    at_once.feed(reply);
    fuzz::check(seen(at_once) == before, "a refused reply stays refused");
  }
  return 0;
}
