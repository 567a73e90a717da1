// Checking a peer's chain while it streams in: each record's framing, checksum, height,
// link to the block before it and proof of work are checked as its bytes arrive, so a
// download of junk ends at its first bad record instead of after its declared length.
// What needs the ledger (merkle hashes, spends) is left to adoption. Used by the chain
// download's own thread; a `StreamCheck` belongs to one download.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/codec.h"

namespace chain {

// What a streamed reply must begin with, and from where its blocks need proof of work.
struct StreamStart {
  // The reply's first bytes, byte for byte: the magic and our genesis record for a whole
  // file, our last record for the bytes past our chain. It must end with a whole record.
  Bytes first;
  // Blocks above this height must meet the seal difficulty: every block we do not hold
  // ourselves must, and a peer's copy of one we hold is compared with ours by adoption.
  uint64_t worked_above = 0;
};

// Reads a streamed chain reply record by record, keeping only a header and a hash state,
// so a record of any length costs no memory.
class StreamCheck {
 public:
  // How the bytes so far stand.
  enum class Verdict {
    // Every record so far is sound (the last one may still be arriving).
    kGood,
    // The reply does not begin with `StreamStart::first`: for the bytes past our chain,
    // the peer's chain forks from ours there.
    kOther,
    // A record that no honest chain holds.
    kBad,
  };

  explicit StreamCheck(StreamStart start);

  // Takes the next bytes of the reply; the verdict once they are read. A verdict other
  // than kGood is final: later bytes are not looked at.
  Verdict feed(ByteView data);
  Verdict verdict() const { return verdict_; }
  // What was wrong, for kBad and kOther, in the words adoption uses for the same fault.
  const std::string& fault() const { return fault_; }
  // Whether the reply got past its first bytes, all of them as they must be.
  bool began() const { return phase_ != Phase::kFirst; }
  // Bytes of `StreamStart::first` the reply matched before it differed (all of them once it
  // began): a whole file that differs within the magic is no chain file at all.
  size_t matched() const { return matched_; }
  // Whole records read after the first bytes.
  uint64_t records() const { return records_; }

 private:
  enum class Phase { kFirst, kLength, kHeader, kBody, kSum };
  // Consumes bytes of `data` from `at` for the phase under way; false when the phase needs
  // more than `data` holds.
  bool step(ByteView data, size_t& at);
  // Copies bytes of `data` from `at` into the field under way (`got_` of `size` bytes
  // so far); true once the field is whole.
  bool gather(uint8_t* field, size_t size, ByteView data, size_t& at);
  void fail(Verdict v, std::string why);

  StreamStart start_;
  // `first` begins with the magic: the reply is to be a whole file.
  bool whole_ = false;
  size_t matched_ = 0;
  Verdict verdict_ = Verdict::kGood;
  std::string fault_;
  Phase phase_ = Phase::kFirst;
  // Bytes of the current phase's field read so far.
  size_t got_ = 0;
  uint8_t length_[4]{};
  codec::BlockHeader header_{};
  uint8_t sum_[32]{};
  uint64_t body_left_ = 0;
  crypto_generichash_state hash_{};
  // The block before the record under way.
  uint64_t prev_height_ = 0;
  Hash32 prev_hash_{};
  uint64_t records_ = 0;
};

}  // namespace chain
