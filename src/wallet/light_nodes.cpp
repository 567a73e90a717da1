// The node list file, the loopback test, node probes and choice, and submission.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "core/fsutil.h"
#include "core/hex.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "wallet/light.h"

namespace light {

namespace {

using jtext::as_i64;
using jtext::as_string;
using jtext::as_u64;
using jtext::member;

// A body that does not parse becomes a discarded value, so every caller works on one JSON value
// either way and refuses it when it finds no "ok": true.
nlohmann::json parse_json(ByteView body) {
  return jtext::parse(bytes::text(body))
      .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
}

}  // namespace

// The order here is the order `candidates_of` appends these after the user's entries, so this
// machine's node is asked before the seeds.
std::vector<std::string> default_nodes() {
  return {"127.0.0.1:19191", "seed1.quv.network:19191", "seed2.quv.network:19191",
          "seed3.quv.network:19191"};
}

std::filesystem::path nodes_path(const std::filesystem::path& wallet_file) {
  return cli::with_extension(wallet_file.string(), "nodes");
}

std::vector<std::string> load_nodes(const std::filesystem::path& wallet_file) {
  Result<std::string> raw = fsutil::read_text(nodes_path(wallet_file));
  if (!raw) return default_nodes();
  nlohmann::json doc = jtext::parse(*raw).value_or(nullptr);
  if (!doc.is_array()) return default_nodes();
  std::vector<std::string> out;
  for (const nlohmann::json& e : doc) {
    // One element that is not a string throws the whole file away, not just that element.
    if (!e.is_string()) return default_nodes();
    const std::string& s = e.get_ref<const std::string&>();
    // Entries are kept untrimmed here; `candidates_of` trims them when a choice is made.
    if (!text::trim(s).empty()) out.push_back(s);
  }
  return out.empty() ? default_nodes() : out;
}

Status save_nodes(const std::filesystem::path& wallet_file, std::span<const std::string> entries) {
  std::filesystem::path path = nodes_path(wallet_file);
  // A directory that cannot be made shows up as the write's own error.
  if (path.has_parent_path()) (void)fsutil::create_dirs(path.parent_path());
  nlohmann::json doc = nlohmann::json::array();
  for (const std::string& e : entries) {
    std::string_view t = text::trim(e);
    if (!t.empty()) doc.push_back(std::string(t));
  }
  std::string out = doc.dump(2);
  // The list is no secret: the usual mode for new files, less the umask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // `umask` can only be read by setting it, so it is set to 0 and put straight back; with a mask
  // of 022 the file gets mode 0644.
  return walletdb::write_file_atomic(path, bytes::of(out), 0666 & ~mask);
}

bool is_loopback(std::string_view entry) {
  // Without a colon the whole entry is the host; "[::1]:19191" becomes "::1" below, while a "["
  // with no "]" keeps the text before the first colon.
  std::string_view host = entry.substr(0, entry.find(':'));
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close != std::string_view::npos) host = entry.substr(1, close - 1);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<NodeInfo> ping(std::string_view entry, const Transport& t) {
  // Three seconds bound the whole probe. Missing fields take defaults below, so a node without
  // "height" ranks at -1, under any node that reports one.
  std::optional<Bytes> body = t(Call{entry, "GET", "/status", {}, "application/json", 3});
  if (!body) return std::nullopt;
  nlohmann::json doc = parse_json(*body);
  const nlohmann::json* ok = member(doc, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  NodeInfo info;
  info.addr = std::string(entry);
  info.height = as_i64(member(doc, "height")).value_or(-1);
  info.tip = as_string(member(doc, "tip")).value_or("");
  info.supply = as_i64(member(doc, "supply")).value_or(0);
  if (const nlohmann::json* m = member(doc, "mempool"); m && m->is_array()) {
    info.mempool.assign(m->begin(), m->end());
  }
  info.confirm_peers = as_u64(member(doc, "confirm_peers")).value_or(2);
  info.reward_address = as_string(member(doc, "reward_address")).value_or("");
  return info;
}

std::chrono::seconds NodeMemory::back_off(uint32_t times) {
  constexpr std::chrono::seconds kFirst{15}, kLongest{300};
  std::chrono::seconds wait = kFirst;
  // Traced: times 1 gives 15 s, 2 gives 30 s, 3 gives 60 s, 4 gives 120 s, 5 gives 240 s, 6 or
  // more gives 300 s. The loop stops once 300 s is reached, so doubling never overflows.
  for (uint32_t i = 1; i < times && wait < kLongest; ++i) wait *= 2;
  return std::min(wait, kLongest);
}

void NodeMemory::answered(const std::string& addr) { silent.erase(addr); }

void NodeMemory::did_not_answer(const std::string& addr,
                                std::chrono::steady_clock::time_point now) {
  // A ping cut short by the user's quit leaves the node's record as it was.
  if (cancel != nullptr && cancel->load()) return;
  // Nodes whose back-off is long over are forgotten, so that a long list of dead nodes
  // costs memory only for those still being left alone.
  constexpr size_t kKept = 1024;
  // Pruning only runs at 1024 entries or more, and only drops back-offs already over; when none
  // are, the map still grows.
  if (silent.size() >= kKept) {
    std::erase_if(silent, [&](const auto& e) { return e.second.until < now; });
  }
  Silence& s = silent[addr];
  // Capped at 64, so `times + 1` cannot wrap however long a node stays silent.
  s.times = std::min<uint32_t>(s.times + 1, 64);
  s.until = now + back_off(s.times);
}

std::vector<std::string> ask_order(std::span<const std::string> candidates,
                                   const NodeMemory& memory,
                                   std::chrono::steady_clock::time_point now) {
  auto resting = [&](const std::string& c) {
    auto it = memory.silent.find(c);
    return it != memory.silent.end() && now < it->second.until;
  };
  std::vector<std::string> out;
  const std::string* soonest = nullptr;
  std::chrono::steady_clock::time_point soonest_end = std::chrono::steady_clock::time_point::max();
  for (const std::string& c : candidates) {
    if (resting(c)) {
      if (const auto& until = memory.silent.at(c).until; until < soonest_end) {
        soonest = &c;
        soonest_end = until;
      }
      continue;
    }
    if (c == memory.chosen) {
      // The node chosen last goes to the front even when 16 are already taken; the resize below
      // then drops the last one. With 20 candidates and the chosen one 18th, 16 are pushed, it is
      // inserted first, and the 16th pushed is cut.
      out.insert(out.begin(), c);
    } else if (out.size() < kMaxAsked) {
      out.push_back(c);
    }
  }
  if (out.size() > kMaxAsked) out.resize(kMaxAsked);
  // With no candidates at all, nothing is resting either and the list stays empty.
  if (out.empty() && soonest != nullptr) out.push_back(*soonest);
  return out;
}

std::vector<std::string> candidates_of(std::span<const std::string> entries) {
  std::vector<std::string> candidates;
  std::unordered_set<std::string_view> taken;
  std::vector<std::string> defaults = default_nodes();
  candidates.reserve(entries.size() + defaults.size());
  auto take = [&](std::string_view e) {
    std::string_view s = text::trim(e);
    // Entries are compared after trimming, so " a:1 " and "a:1" count as one candidate.
    if (s.empty() || taken.contains(s)) return;
    candidates.emplace_back(s);
    taken.insert(s);
  };
  // The views in `taken` point into the entries and the defaults, which outlive it.
  for (const std::string& e : entries) take(e);
  for (const std::string& e : defaults) take(e);
  return candidates;
}

Result<NodeInfo> first_node(std::span<const std::string> entries, const Transport& t,
                            NodeMemory* memory) {
  std::vector<std::string> candidates = candidates_of(entries);
  if (memory != nullptr) {
    candidates = ask_order(candidates, *memory, std::chrono::steady_clock::now());
  } else if (candidates.size() > kMaxAsked) {
    candidates.resize(kMaxAsked);
  }

  std::vector<NodeInfo> answers;
  // Candidates are pinged one after another, each for up to 3 s, so 16 silent nodes can hold the
  // caller for about 48 s.
  for (const std::string& c : candidates) {
    std::optional<NodeInfo> info = ping(c, t);
    if (memory != nullptr) {
      if (info) {
        memory->answered(c);
      } else {
        // The time is taken after the failed ping, so the back-off runs from when the node was
        // given up on.
        memory->did_not_answer(c, std::chrono::steady_clock::now());
      }
    }
    if (info) answers.push_back(std::move(*info));
  }
  // The sort is stable: on a full tie the earlier-asked node wins, which with a memory is the node
  // chosen last. Tips compare as plain strings.
  std::stable_sort(answers.begin(), answers.end(), [](const NodeInfo& a, const NodeInfo& b) {
    if (a.height != b.height) return a.height > b.height;
    if (a.tip != b.tip) return a.tip < b.tip;
    if (a.supply != b.supply) return a.supply > b.supply;
    return !is_loopback(a.addr) && is_loopback(b.addr);
  });
  // With a memory, an empty `answers` still leaves `chosen` as it was.
  if (answers.empty()) return fail(std::string(kNoNode));
  if (memory != nullptr) memory->chosen = answers.front().addr;
  return std::move(answers.front());
}

Result<std::string> submit_to(std::string_view entry, const codec::Tx& tx, const Transport& t,
                              bool* unanswered, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  // One end covers every try; each call's deadline below is the earlier of its own 8 s and this
  // end.
  const Clock::time_point end = Clock::now() + bound;
  Bytes body = codec::encode_tx_signed(tx);
  // A full change queue empties within a tick or two: the pause grows from a tenth of a
  // second to half a second (a quit waits no longer than that), and no try starts once
  // the bound has run out.
  auto pause = std::chrono::milliseconds(100);
  for (;;) {
    Call call{entry, "POST", "/tx", body, "application/octet-stream", 8};
    call.deadline = end;
    bool sent = false;
    uint16_t status = 0;
    call.sent = &sent;
    call.status = &status;
    std::optional<Bytes> reply = t(call);
    if (!reply) {
      // A node that got the whole transfer and then said nothing (too slow, gone, a reply
      // cut short) may have taken it: saying it refused would invite paying twice.
      if (!sent) return fail(std::string(kNotAccepted));
      // `*unanswered` is only ever set to true here, never reset, so the caller must start it
      // false.
      if (unanswered != nullptr) *unanswered = true;
      return fail(std::string(kNoAnswer));
    }
    nlohmann::json doc = parse_json(*reply);
    const nlohmann::json* ok = member(doc, "ok");
    // The txid is computed from the transaction itself, not read from the reply.
    if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) return hex::encode(codec::txid(tx));
    // A busy node is retried only when the pause still ends before the bound. Pauses run 100, 200,
    // 400, then 500 ms each, so within the 8 s default roughly fifteen tries fit.
    if (status == 503 && Clock::now() + pause < end) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
      continue;
    }
    // Any other refusal, or a 503 with no time left, reports the node's own "error" text when it
    // gave one.
    if (std::optional<std::string> err = as_string(member(doc, "error"))) return fail(*err);
    return fail(std::string(kNotAccepted));
  }
}

}  // namespace light
