// Work payments, each sealed alone in a block of its own, and the record that keeps a
// payment and the reset of the counters it paid one change across a crash.
//
// A drop writes, in this order: the new state file beside the old one (flushed, not yet
// in place), a payout record named after the block that pays (height and hash) holding
// the counters after the payment, the block itself, and then the state file is renamed
// into place and the record removed. Whatever step a crash interrupts, the next writer that
// takes in the chain finds the record and settles it: when the block is in the chain and
// the state file was written before it, the counters are taken from the record (the work
// was paid, so it is not paid again); otherwise the record is stale and goes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/fsutil.h"
#include "core/hex.h"
#include "ledger/chain.h"

namespace fs = std::filesystem;
using codec::Tx;

namespace {

// ".quv.node.pay-": the name of every payout record beside the state file of `chain_path`
// starts with it.
std::string record_prefix(const fs::path& chain_path) {
  return "." + state::path_for(chain_path).filename().string() + ".pay-";
}

fs::path record_dir(const fs::path& chain_path) {
  fs::path dir = state::path_for(chain_path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

namespace chain {

fs::path payout_record(const fs::path& chain_path, uint64_t height, std::string_view hash_hex) {
  return record_dir(chain_path) /
         (record_prefix(chain_path) + std::to_string(height) + "-" + std::string(hash_hex));
}

std::optional<PayoutName> parse_payout_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  PayoutName out;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), out.height);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  std::string_view rest(end, static_cast<size_t>(name.data() + name.size() - end));
  if (rest.size() != 65 || rest[0] != '-') return std::nullopt;
  auto hash = hex::decode(rest.substr(1));
  if (!hash || hash->size() != 32 || hex::encode(*hash) != rest.substr(1)) return std::nullopt;
  std::copy(hash->begin(), hash->end(), out.hash.begin());
  return out;
}

PayoutVerdict payout_verdict(const PayoutName& record, int64_t state_height,
                             const std::optional<Hash32>& hash_at_height) {
  if (!hash_at_height || *hash_at_height != record.hash) return PayoutVerdict::kStale;
  // A state written after the block carries a height at least the block's: whoever wrote
  // it had taken the payment in.
  if (state_height >= 0 && static_cast<uint64_t>(state_height) >= record.height) {
    return PayoutVerdict::kStale;
  }
  return PayoutVerdict::kApply;
}

}  // namespace chain

Result<chain::Sealed> Chain::drop_work(uint64_t amount, uint32_t seconds, uint32_t validated) {
  // The reward address is read as every writer left it.
  auto lock = lock_writes();
  if (!lock) return std::unexpected(lock.error());
  if (state_.reward_address.empty()) return fail("No reward address.");
  if (amount == 0) return fail("Nothing to pay out.");
  return pay_work(state_.reward_address, amount, seconds, validated);
}

Result<chain::Sealed> Chain::pay_work(std::string_view address, uint64_t amount, uint32_t seconds,
                                      uint32_t validated,
                                      const std::function<void(NodeState&)>& then) {
  auto lock = lock_writes();
  if (!lock) return std::unexpected(lock.error());
  auto key = crypto::decode_address(address);
  if (!key) return std::unexpected(key.error());
  Tx tx;
  tx.type = codec::kTxWork;
  tx.timestamp = static_cast<uint64_t>(sysclock::unix_now());
  tx.extra.assign({'w', 'o', 'r', 'k'});
  auto out = crypto::make_output("work", *key, static_cast<int64_t>(amount), "node-work");
  if (!out) return std::unexpected(out.error());
  tx.outputs.push_back(std::move(*out));
  tx.work_amount = amount;
  tx.work_seconds = seconds;
  tx.work_validated = validated;
  std::vector<Tx> txs;
  txs.push_back(std::move(tx));
  auto b = make_block(std::move(txs));
  if (!b) return std::unexpected(b.error());

  // The state file that records the payment is written before the block, and renamed into
  // place after it: whatever can fail (a full disk, a directory that refuses new files)
  // fails before the block is appended, so no payment is reported failed and then paid
  // again by a retry.
  NodeState next = state_;
  if (then) then(next);
  next.height = static_cast<int64_t>(offsets_.size());
  next.tip = hex::encode(b->hash);
  next.supply = supply_ + amount;
  std::optional<fsutil::PreparedFile> prepared;
  if (!hold_) {
    auto p = next.prepare_save(path_);
    if (!p) return std::unexpected(p.error());
    prepared.emplace(std::move(*p));
  }
  // A payment that changes the counters leaves its record on disk before the block, so
  // that a crash between the block and the state file cannot pay the same work twice.
  fs::path record;
  if (then) {
    record = chain::payout_record(path_, b->height, next.tip);
    NodeState counters;
    counters.work_seconds = next.work_seconds;
    counters.validated = next.validated;
    counters.window_start = next.window_start;
    counters.last_drop = next.last_drop;
    if (auto w = fsutil::write_atomic(record, state::to_json(counters)); !w) {
      ::unlink(record.c_str());
      return std::unexpected(w.error());
    }
  }
  if (auto a = append(*b); !a) {
    // The record names a block that is not in the chain; it would be found stale anyway.
    if (!record.empty()) ::unlink(record.c_str());
    return std::unexpected(a.error());
  }
  state_ = std::move(next);
  refresh_meta();
  if (!record.empty()) pending_payout_ = record;
  const chain::Sealed sealed{b->height, hex::encode(b->hash)};
  if (!prepared) {
    // Saves are held: the flush writes the state, and removes the record once it did.
    dirty_ = true;
    return sealed;
  }
  if (auto c = prepared->commit(); !c) {
    dirty_ = true;
    // A reset of the counters that is not on disk is not reported as done: the block is
    // in the chain, and its record makes the next open (or the next save) finish the job.
    if (!record.empty()) return std::unexpected(c.error());
    // A test mint changes no counter: the next save brings the chain's figures.
    return sealed;
  }
  stamp_state();
  dirty_ = false;
  forget_payout();
  return sealed;
}

void Chain::forget_payout() {
  if (pending_payout_.empty()) return;
  auto name = chain::parse_payout_name(pending_payout_.filename().string(), record_prefix(path_));
  // Only a state that has taken the block in settles it (one reloaded from another
  // writer's older save has not). A record left behind by a failed removal is stale: the
  // state file now carries the block's height.
  if (name && state_.height >= 0 && static_cast<uint64_t>(state_.height) < name->height) return;
  ::unlink(pending_payout_.c_str());
  pending_payout_.clear();
}

Status Chain::settle_payouts(int64_t known_height, bool state_from_file) {
  const fs::path dir = record_dir(path_);
  const std::string prefix = record_prefix(path_);
  const std::string temp_prefix = "." + prefix;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  std::vector<fs::path> records;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(temp_prefix)) {
      // A record's own temporary file, left by a writer killed while writing it.
      if (size_t part = name.find(".part-"); part != std::string::npos) {
        fsutil::remove_orphans(dir / name.substr(1, part - 1));
      }
      continue;
    }
    if (name.starts_with(prefix)) records.push_back(entry.path());
  }
  for (const fs::path& p : records) {
    // Our own record while our state is not yet saved: the next save settles it.
    if (p == pending_payout_ && !state_from_file) continue;
    auto name = chain::parse_payout_name(p.filename().string(), prefix);
    if (!name) continue;
    std::optional<Hash32> at;
    if (name->height < offsets_.size()) {
      std::array<uint8_t, codec::kHeaderSize> header{};
      size_t got = 0;
      const int err = fsutil::read_all_at(file_.get(), header, offsets_[name->height] + 4, got);
      if (err != 0) return fail(error::os_text(err));
      if (got == header.size()) at = codec::block_hash(header);
    }
    if (chain::payout_verdict(*name, known_height, at) == chain::PayoutVerdict::kApply) {
      // The block paid the work; the state file does not know yet.
      auto text = fsutil::read_text(p, state::kMaxFileBytes);
      if (!text) return std::unexpected(text.error());
      auto counters = state::parse(*text);
      if (!counters) return fail("Payout record does not read: " + p.string());
      state_.work_seconds = counters->work_seconds;
      state_.validated = counters->validated;
      state_.window_start = counters->window_start;
      state_.last_drop = counters->last_drop;
      if (auto s = save_state(); !s) return s;
    }
    if (p == pending_payout_) pending_payout_.clear();
    ::unlink(p.c_str());
  }
  return {};
}
