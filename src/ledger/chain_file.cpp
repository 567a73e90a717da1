/*
 * Reads chain files and repairs their ends. It has a buffered pread reader, a record walker built
 * on that reader, a block-body scanner that records offsets, and helpers for adoption staging and
 * for cutting off a torn tail. RecordReader::next consumes the record it returned only at the
 * start of the following call, so Record::bytes stays valid until then. next checks a record's
 * length against the known file size and rereads that size with fstat before reporting a cut.
 * cut_tail saves the tail in a side file and syncs it before it truncates the chain.
 */
#include "ledger/chain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/codec.h"
#include "core/fsutil.h"
#include "core/hashing.h"
#include "ledger/chain.h"

namespace chain {

Result<size_t> FileReader::fill(size_t n) {
  // When enough bytes are already buffered, this returns n without any I/O.
  if (end_ - begin_ >= n) return n;
  if (begin_ > 0) {
    // Moves the unread bytes to the front of the buffer; any pointer taken from data() before this
    // is now stale.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Each refill may read more than the last, up to a whole chunk.
  if (buf_.size() < kChunk) buf_.resize(std::min(std::max(buf_.size() * 4, kFirstChunk), kChunk));
  // A request larger than a chunk gets a buffer of exactly n bytes.
  if (buf_.size() < n) buf_.resize(n);
  while (end_ < n) {
    // Read ahead as much as the buffer has room for, at most a chunk past what is needed.
    size_t want = std::max(n, std::min(buf_.size(), end_ + kChunk)) - end_;
    ssize_t got = ::pread(fd_, buf_.data() + end_, want, static_cast<off_t>(file_pos_));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(QuvError::msg(error::os_text(errno)));
    }
    // At end of file the loop stops, leaving fewer than n bytes.
    if (got == 0) break;
    end_ += static_cast<size_t>(got);
    file_pos_ += static_cast<uint64_t>(got);
  }
  return std::min(n, end_);
}

bool Record::checksum_ok() const {
  const ByteView b = body();
  // The checksum starts right after the body, at 4 + body size, and is compared with the 32-byte
  // h32 of the body.
  return std::memcmp(hashing::h32(b).data(), bytes.data() + 4 + b.size(), 32) == 0;
}

RecordReader::RecordReader(int fd, uint64_t size, uint64_t at)
    : r_(fd), fd_(fd), size_(size), end_(at) {
  // On a fresh reader this only sets the file position; nothing is read yet.
  r_.skip_to(at);
}

Status RecordReader::magic() {
  auto got = r_.fill(4);
  if (!got) return std::unexpected(got.error());
  if (*got < 4) return fail(kShortRead);
  if (std::memcmp(r_.data(), kMagic.data(), 4) != 0) return fail(kBadMagic);
  r_.consume(4);
  // After the magic, end() is 4 until a record is returned.
  end_ = r_.pos();
  return {};
}

Result<RecordReader::Step> RecordReader::next(Record& out) {
  // Releasing the previous record here, not when it is returned, keeps the caller's out.bytes
  // valid until this call.
  r_.consume(pending_);
  pending_ = 0;
  const uint64_t offset = r_.pos();
  auto got = r_.fill(4);
  if (!got) return std::unexpected(got.error());
  // A torn length prefix at the end of the file ends the chain.
  if (*got < 4) return Step::kEnd;
  const uint64_t len = bytes::load_u32(r_.data());
  // The length is checked against the file before a buffer is sized for it.
  uint64_t left = size_ > offset + 4 ? size_ - offset - 4 : 0;
  // len comes from a u32, so len + 32 cannot overflow in 64 bits.
  if (len + 32 > left) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(QuvError::msg(error::os_text(errno)));
    // The known size never shrinks.
    size_ = std::max(size_, static_cast<uint64_t>(st.st_size));
    left = size_ > offset + 4 ? size_ - offset - 4 : 0;
    if (len + 32 > left) return Step::kCut;
  }
  // For example, len = 100 gives a 136-byte record.
  const size_t record = static_cast<size_t>(4 + len + 32);
  got = r_.fill(record);
  if (!got) return std::unexpected(got.error());
  // Fewer bytes than the record needs: the file ended early, so the record is cut.
  if (*got < record) return Step::kCut;
  out.offset = offset;
  out.bytes = ByteView(r_.data(), record);
  pending_ = record;
  end_ = offset + record;
  return Step::kRecord;
}

// Little-endian: the byte at p is the low byte.
inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

Status scan_block(ByteView body, BlockScan& s) {
  s.txs.clear();
  s.outs.clear();
  // The header is followed by a 2-byte transaction count.
  if (body.size() < codec::kHeaderSize + 2) return fail("block too small");
  const uint8_t* p = body.data();
  const size_t n = body.size();
  size_t pos = codec::kHeaderSize + 2;
  // Each advance of pos is preceded by a need() check, so pos never passes n and n - pos cannot
  // wrap.
  auto need = [&](size_t k) { return n - pos >= k; };
  const size_t count = load_u16(p + codec::kHeaderSize);
  for (size_t i = 0; i < count; ++i) {
    TxRef t{};
    // Type, timestamp and the extra length: the shortest possible transaction start.
    if (!need(11)) return fail("chain truncated");
    t.type = p[pos];
    // Skips the type byte and the eight bytes after it, landing on the extra length.
    pos += 9;
    t.extra_len = load_u16(p + pos);
    pos += 2;
    if (!need(t.extra_len)) return fail("chain truncated");
    t.extra_pos = static_cast<uint32_t>(pos);
    pos += t.extra_len;
    if (!need(1)) return fail("chain truncated");
    // A one-byte length followed by that many bytes, which are skipped and not recorded.
    size_t g = p[pos];
    pos += 1;
    if (!need(g)) return fail("chain truncated");
    pos += g;
    if (!need(2)) return fail("chain truncated");
    t.n_in = load_u16(p + pos);
    pos += 2;
    // Inputs are 64 bytes each. At most 65535 inputs give 4,194,240 bytes, far from overflowing
    // size_t.
    if (!need(size_t{t.n_in} * 64)) return fail("chain truncated");
    t.in_pos = static_cast<uint32_t>(pos);
    pos += size_t{t.n_in} * 64;
    if (!need(2)) return fail("chain truncated");
    t.n_out = load_u16(p + pos);
    pos += 2;
    t.out_first = static_cast<uint32_t>(s.outs.size());
    for (size_t o = 0; o < t.n_out; ++o) {
      // Each output has 80 fixed bytes, then a u16 clen at offset 80, then clen bytes.
      if (!need(82)) return fail("chain truncated");
      uint16_t clen = load_u16(p + pos + 80);
      if (!need(82 + size_t{clen})) return fail("chain truncated");
      s.outs.push_back({static_cast<uint32_t>(pos), clen});
      pos += 82 + size_t{clen};
    }
    if (t.type == codec::kTxWork) {
      if (!need(16)) return fail("chain truncated");
      // Only the first 8 of the 16 bytes are kept, as work_amount.
      t.work_amount = bytes::load_u64(p + pos);
      pos += 16;
    }
    // A second run of n_in 64-byte entries follows the outputs and is skipped.
    if (!need(size_t{t.n_in} * 64)) return fail("chain truncated");
    pos += size_t{t.n_in} * 64;
    s.txs.push_back(t);
  }
  return {};
}

Hash32 hash_at(const uint8_t* p) {
  Hash32 h;
  std::memcpy(h.data(), p, 32);
  return h;
}

std::vector<Bytes> old_chain_list(const std::filesystem::path& path, uint64_t from) {
  std::vector<Bytes> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A file that cannot be opened yields an empty list.
  if (fd < 0) return out;
  fsutil::Fd owned(fd);
  // With size UINT64_MAX the length check never calls fstat, so only fill() decides whether a
  // record is cut.
  RecordReader start(fd, UINT64_MAX, 0);
  if (!start.magic()) return out;
  // A from below 4 starts at the first record after the magic.
  RecordReader r(fd, UINT64_MAX, std::max<uint64_t>(from, 4));
  Record rec;
  for (;;) {
    auto step = r.next(rec);
    // A read error or a cut record discards everything gathered so far.
    if (!step || *step == RecordReader::Step::kCut) return {};
    if (*step == RecordReader::Step::kEnd) break;
    auto block = codec::decode_block_body(rec.body());
    if (!block) continue;
    for (const codec::Tx& tx : block->txs) {
      if (tx.type == codec::kTxTransfer || tx.type == codec::kTxNftMint) {
        out.push_back(codec::encode_tx_signed(tx));
      }
    }
  }
  return out;
}

std::filesystem::path swap_target(const std::filesystem::path& chain_path) {
  std::error_code ec;
  if (std::filesystem::is_symlink(chain_path, ec)) {
    // canonical resolves every link in the path; if it fails, the chain path itself is used.
    std::filesystem::path resolved = std::filesystem::canonical(chain_path, ec);
    if (!ec) return resolved;
  }
  return chain_path;
}

std::filesystem::path staging_path(const std::filesystem::path& chain_path, std::string_view tag) {
  const std::filesystem::path target = swap_target(chain_path);
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // For example, "data/quv.chain" with pid 42 and tag "x" gives "data/.quv.chain.adopt-42-x".
  return dir / ("." + target.filename().string() + ".adopt-" + std::to_string(::getpid()) + "-" +
                std::string(tag));
}

Result<bool> zero_from(int fd, uint64_t from) {
  uint8_t buf[65536];
  for (uint64_t at = from;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(QuvError::msg(error::os_text(errno)));
    }
    // End of file with only zeros seen, including a from at or past the end, gives true.
    if (n == 0) return true;
    if (std::any_of(buf, buf + n, [](uint8_t b) { return b != 0; })) return false;
    at += static_cast<uint64_t>(n);
  }
}

std::filesystem::path torn_path(const std::filesystem::path& chain_path, int64_t now,
                                uint64_t offset) {
  // concat appends to the file name with no separator: "quv.chain", 100, 512 gives
  // "quv.chain.torn-100-512".
  return std::filesystem::path(chain_path)
      .concat(".torn-" + std::to_string(now) + "-" + std::to_string(offset));
}

Result<uint64_t> cut_tail(int fd, uint64_t at, const std::filesystem::path& keep) {
  auto io = [](int err) { return std::unexpected(QuvError::msg(error::os_text(err))); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // With nothing past at, this returns 0 and keep is never created.
  if (size <= at) return uint64_t{0};
  // The cut bytes are on disk under their own name before the chain loses them. They are
  // copied a piece at a time: a zero-filled tail can be far longer than any block.
  int raw;
  do {
    // O_TRUNC overwrites a keep file left from an earlier attempt.
    raw = ::open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return io(errno);
  fsutil::Fd out(raw);
  uint8_t buf[65536];
  uint64_t copied = 0;
  while (at + copied < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, size - at - copied));
    size_t got = 0;
    if (int err = fsutil::read_all_at(fd, std::span<uint8_t>(buf, want), at + copied, got)) {
      return io(err);
    }
    // If the file shrank during the copy, the loop stops and fewer bytes are reported.
    if (got == 0) break;
    if (int err = fsutil::write_all(out.get(), ByteView(buf, got))) return io(err);
    copied += got;
  }
  if (::fdatasync(out.get()) != 0) return io(errno);
  // EINTR from close is not treated as a failure.
  if (out.close() != 0 && errno != EINTR) return io(errno);
  if (auto s = fsutil::sync_dir(keep.parent_path()); !s) return std::unexpected(s.error());
  // The chain is truncated only after keep and its directory have been synced.
  if (::ftruncate(fd, static_cast<off_t>(at)) != 0) return io(errno);
  if (::fdatasync(fd) != 0) return io(errno);
  return copied;
}

}  // namespace chain
