/*
 * Checks a peer's streamed chain reply as it arrives, holding only a header, a few small fields
 * and one hash state. The constructor walks `StreamStart::first` to learn the height and header
 * hash of its last record. `feed` then hands each chunk to `step`, which runs a phase machine:
 * first match the start bytes, then for each record read the 4-byte length, the header, the body
 * and a 32-byte checksum. `gather` builds fixed fields across chunk boundaries through `got_`,
 * which every phase change resets to 0. `fail` sets a final verdict, and that stops `feed`'s loop.
 */
#include "ledger/chain_stream.h"

#include <algorithm>
#include <cstring>

#include "core/hashing.h"
#include "ledger/chain.h"
#include "ledger/chain_file.h"

namespace chain {

namespace {

// The shortest block body: a header and a transaction count.
constexpr uint64_t kMinBody = codec::kHeaderSize + 2;

}  // namespace

StreamCheck::StreamCheck(StreamStart start) : start_(std::move(start)) {
  // The block that the first bytes end with is the one the next record must follow.
  const Bytes& f = start_.first;
  whole_ = f.size() >= 4 && std::memcmp(f.data(), kMagic.data(), 4) == 0;
  size_t at = whole_ ? 4 : 0;
  std::optional<size_t> last;
  // Each record is a 4-byte length, `len` bytes of body (header first), then a 32-byte checksum,
  // so it spans 4 + len + 32 bytes.
  while (f.size() - at >= 4) {
    const uint64_t len = bytes::load_u32(f.data() + at);
    // For example, len 100 needs 136 bytes left from `at`; fewer ends the walk.
    if (len < kMinBody || len + 36 > f.size() - at) break;
    last = at;
    at += static_cast<size_t>(4 + len + 32);
  }
  // `first` must be whole records and nothing else; a trailing fragment or no record at all fails
  // here.
  if (!last || at != f.size()) {
    fail(Verdict::kOther, "our own first record is unreadable");
    return;
  }
  // The header starts after the 4-byte length, and its first 8 bytes are the height.
  const uint8_t* header = f.data() + *last + 4;
  prev_height_ = bytes::load_u64(header);
  prev_hash_ = hashing::h32(ByteView(header, codec::kHeaderSize));
}

void StreamCheck::fail(Verdict v, std::string why) {
  verdict_ = v;
  fault_ = std::move(why);
}

StreamCheck::Verdict StreamCheck::feed(ByteView data) {
  size_t at = 0;
  // `step` returns false when it needs more bytes or has just failed.
  while (verdict_ == Verdict::kGood && at < data.size() && step(data, at)) {
  }
  return verdict_;
}

bool StreamCheck::gather(uint8_t* field, size_t size, ByteView data, size_t& at) {
  // Copies whichever is smaller: what `data` has left or what the field still lacks.
  const size_t n = std::min(data.size() - at, size - got_);
  std::memcpy(field + got_, data.data() + at, n);
  got_ += n;
  at += n;
  return got_ == size;
}

bool StreamCheck::step(ByteView data, size_t& at) {
  const size_t avail = data.size() - at;
  const uint8_t* p = data.data() + at;
  switch (phase_) {
    case Phase::kFirst: {
      const size_t n = std::min(avail, start_.first.size() - got_);
      // `matched_` and `got_` advance together in this phase, so the loop below walks from p[0] to
      // the first differing byte, which memcmp has shown lies within n.
      if (std::memcmp(p, start_.first.data() + got_, n) != 0) {
        while (p[matched_ - got_] == start_.first[matched_]) ++matched_;
        fail(Verdict::kOther,
             whole_ ? "its genesis block differs from ours." : "it does not continue our chain.");
        return false;
      }
      matched_ += n;
      got_ += n;
      at += n;
      if (got_ < start_.first.size()) return false;
      phase_ = Phase::kLength;
      got_ = 0;
      return true;
    }
    case Phase::kLength: {
      if (!gather(length_, sizeof length_, data, at)) return false;
      const uint64_t len = bytes::load_u32(length_);
      if (len < kMinBody) {
        fail(Verdict::kBad, "block " + std::to_string(prev_height_ + 1) + ": block too small");
        return false;
      }
      // `len` is at least `kMinBody`, so at least 2 body bytes follow the header.
      body_left_ = len - codec::kHeaderSize;
      // The checksum covers the header and body but not the length prefix.
      crypto_generichash_init(&hash_, nullptr, 0, 32);
      phase_ = Phase::kHeader;
      got_ = 0;
      return true;
    }
    case Phase::kHeader: {
      if (!gather(header_.data(), header_.size(), data, at)) return false;
      crypto_generichash_update(&hash_, header_.data(), header_.size());
      const uint64_t height = bytes::load_u64(header_.data());
      const Hash32 hash = codec::block_hash(header_);
      const uint8_t difficulty = header_[88];
      if (height != prev_height_ + 1) {
        fail(Verdict::kBad, "block " + std::to_string(prev_height_ + 1) + " claims height " +
                                std::to_string(height) + ".");
        return false;
      }
      // The 32 header bytes at offset 16 must equal the hash of the previous header.
      if (std::memcmp(header_.data() + 16, prev_hash_.data(), 32) != 0) {
        fail(Verdict::kBad,
             "block " + std::to_string(height) + " does not follow the block before it.");
        return false;
      }
      // Blocks at or below `worked_above` skip this check.
      if (height > start_.worked_above &&
          (difficulty < kSealDifficulty || !codec::meets_difficulty(hash, difficulty))) {
        fail(Verdict::kBad, "block " + std::to_string(height) + " lacks its proof of work.");
        return false;
      }
      prev_height_ = height;
      prev_hash_ = hash;
      phase_ = Phase::kBody;
      got_ = 0;
      return true;
    }
    case Phase::kBody: {
      // The body is hashed as it passes and never stored, so its length costs no memory.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, body_left_));
      crypto_generichash_update(&hash_, p, n);
      body_left_ -= n;
      at += n;
      if (body_left_ > 0) return false;
      phase_ = Phase::kSum;
      got_ = 0;
      return true;
    }
    case Phase::kSum: {
      if (!gather(sum_, sizeof sum_, data, at)) return false;
      uint8_t want[32];
      crypto_generichash_final(&hash_, want, sizeof want);
      if (std::memcmp(want, sum_, sizeof want) != 0) {
        fail(Verdict::kBad, kChecksumMismatch);
        return false;
      }
      // A record counts only once its checksum matches.
      ++records_;
      phase_ = Phase::kLength;
      got_ = 0;
      return true;
    }
  }
  return false;
}

}  // namespace chain
