// The wallet view: spendable notes, balance, reserved amount and history, from the sync
// cache and the chosen node's mempool.
#include <algorithm>
#include <unordered_set>

#include "core/transfer.h"
#include "wallet/light.h"
#include "wallet/light_internal.h"

namespace light {

namespace {

using jtext::as_string;
using jtext::as_u64;
using jtext::member;
using namespace internal;

// Builds the view in two passes: each mempool entry that spends cached notes becomes a pending
// history row and reserves those notes, then the notes left unreserved make up the balance and the
// spendable list. Pending rows come before the confirmed history.
WalletView view_with(const LightCache& cache, const NodeInfo& node, const Book& book,
                     std::span<const WalletKeys> keys) {
  const std::map<std::string, SendHint> hints = walletdb::send_hints(book);
  std::unordered_set<std::string> reserved;
  WalletView view;
  for (const nlohmann::json& entry : node.mempool) {
    // Entries whose type is not 2, or that have no type, are skipped.
    if (as_u64(member(entry, "type")) != 2) continue;
    const std::string id = as_string(member(entry, "id")).value_or("");
    int64_t spent = 0;
    for (const nlohmann::json& in : array_or_empty(member(entry, "inputs"))) {
      auto it = cache.notes.find(in.is_string() ? in.get<std::string>() : "");
      // A note that does not count is never taken for spent either.
      if (it == cache.notes.end() || !chain::add_note(spent, it->second.amount)) continue;
      reserved.insert(it->first);
    }
    // An entry that spends none of the cache's notes gets no row.
    if (spent == 0) continue;
    int64_t received = 0;
    std::string memo;
    for (const nlohmann::json& o : array_or_empty(member(entry, "outputs"))) {
      std::optional<codec::TxOutput> out = json_to_output(o);
      if (!out) continue;
      // The first key set that opens an output counts it, and the memo comes from the first output
      // opened.
      for (const WalletKeys& k : keys) {
        if (auto note = crypto::try_open_output(k, *out, 0, id)) {
          if (chain::add_note(received, note->amount) && memo.empty()) memo = note->memo;
          break;
        }
      }
    }
    // Example: inputs of 70 and 50 give spent 120; a change output of 30 opened back gives an
    // amount of 90. Received above spent clamps to 0.
    const int64_t amount = std::max<int64_t>(spent - received, 0);
    HistRow row{"pending",
                memo,
                id,
                keys.empty() ? "" : keys.front().address,
                "",
                amount,
                0,
                0,
                as_u64(member(entry, "acks")).value_or(0),
                as_u64(member(entry, "need")).value_or(node.confirm_peers)};
    // A stored send hint gives the recipient, and gives the memo only when no opened output had
    // one.
    if (auto hint = hints.find(id); hint != hints.end()) {
      if (row.memo.empty()) row.memo = hint->second.memo;
      row.to = hint->second.to;
    }
    view.history.push_back(std::move(row));
  }
  // The balance takes the notes smallest first, so that an outsider's note too large to
  // add leaves the wallet's own notes counted and spendable; a send then spends the largest
  // first, with as few inputs as it can.
  std::vector<const OpenedNote*> unspent;
  for (const auto& [id, note] : cache.notes) {
    // A note of zero or negative amount counts neither as reserved nor as balance.
    if (note.amount <= 0) continue;
    if (reserved.contains(id)) {
      chain::add_note(view.reserved, note.amount);
    } else {
      unspent.push_back(&note);
    }
  }
  std::stable_sort(unspent.begin(), unspent.end(),
                   [](const OpenedNote* a, const OpenedNote* b) { return a->amount < b->amount; });
  std::vector<const OpenedNote*> counted;
  for (const OpenedNote* n : unspent) {
    // Example: unspent notes of 5, 7 and 9 give a balance of 21 and notes listed 9, 7, 5. A note
    // that add_note refuses is left out of both.
    if (chain::add_note(view.balance, n->amount)) counted.push_back(n);
  }
  for (auto it = counted.rbegin(); it != counted.rend(); ++it) view.notes.push_back((*it)->clone());
  std::vector<HistRow> confirmed = cache.history;
  // Highest height first; the stable sort keeps the cache's order among rows of equal height.
  std::stable_sort(confirmed.begin(), confirmed.end(),
                   [](const HistRow& a, const HistRow& b) { return a.height > b.height; });
  view.history.insert(view.history.end(), std::make_move_iterator(confirmed.begin()),
                      std::make_move_iterator(confirmed.end()));
  return view;
}

}  // namespace

// Without a mnemonic in the book no keys are derived, so no mempool output opens and each pending
// amount is the whole spent total.
WalletView view_from(const LightCache& cache, const NodeInfo& node, const Book& book) {
  std::vector<WalletKeys> keys;
  if (auto mnemonic = as_string(member(book, "mnemonic"))) {
    keys = scan_keys(crypto::derive_master_key(*mnemonic), book, cache.indices);
  }
  return view_with(cache, node, book, keys);
}

WalletView view_from(const LightCache& cache, const NodeInfo& node, const Book& book,
                     Keyring& keyring) {
  std::vector<WalletKeys> none;
  auto mnemonic = as_string(member(book, "mnemonic"));
  if (!mnemonic) return view_with(cache, node, book, none);
  // The mnemonic goes to the keyring, which then supplies the key sets up to scan_high of the book
  // and the cache's indices.
  keyring.master(*mnemonic);
  return view_with(cache, node, book, keyring.upto(scan_high(book, cache.indices)));
}

WalletView cached_view(const Book& book) {
  // With an empty NodeInfo and no keys, the view rests on the book's cache alone.
  return view_with(cache_from_book(book), NodeInfo{}, book, {});
}

}  // namespace light
