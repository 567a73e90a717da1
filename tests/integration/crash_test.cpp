// A one-shot command killed at each of its write-class system calls in turn: the real
// `quv` binary under strace, stopped just before the k-th call of one syscall, then the
// chain opened again and checked. The rules: the chain opens, a change reported by exit
// status 0 is on disk, one window of work is paid at most once, and the waiting transfer is
// in the chain or in the mempool.
//
// QUV_CRASH_BIN runs the table against another build of `quv`; QUV_CRASH_TABLE=1 prints every
// crash point that broke a rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chain_gen.h"
#include "core/codec.h"
#include "core/crypto.h"
#include "ledger/chain.h"
#include "ledger/state.h"
#include "proc.h"

namespace fs = std::filesystem;

namespace {

// The calls that change a file or a folder.
constexpr const char* kWriteCalls =
    "write,pwrite64,writev,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,"
    "ftruncate,mkdir,mkdirat";

// The work the template's window holds, in base units (600 seconds at one unit each).
constexpr uint64_t kWindowPay = 600;
constexpr uint64_t kMintAmount = 500000;  // "5" QÚV
constexpr const char* kPeer = "127.0.0.1:19998";

std::string bin() {
  const char* other = std::getenv("QUV_CRASH_BIN");
  return other != nullptr && *other != '\0' ? other : QUV_BIN;
}

std::string address(uint8_t fill) {
  crypto::MasterKey master;
  std::fill(master.data(), master.data() + master.size(), fill);
  return WalletKeys::from_master(master, 0).address;
}

// strace as found on the PATH; empty when it is not installed.
std::string strace_bin() {
  static const std::string found = [] {
    std::string out = proc::run("/bin/sh", {"-c", "command -v strace"}).out;
    return out.substr(0, out.find('\n'));
  }();
  return found;
}

proc::Outcome quv(const fs::path& chain, std::vector<std::string> args,
                  std::vector<std::string> strace = {}) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"QUV_CHAIN_PATH", std::nullopt}, {"QUV_DB_PATH", std::nullopt}, {"QUV_CONFIRM_PEERS", "0"}};
  std::vector<std::string> all = {"--chain", chain.string()};
  all.insert(all.end(), args.begin(), args.end());
  if (strace.empty()) return proc::run(bin(), std::move(all), env);
  strace.push_back(bin());
  strace.insert(strace.end(), all.begin(), all.end());
  return proc::run(strace_bin(), std::move(strace), env);
}

// A chain with one mint, a transfer waiting in the mempool, a reward address and a window
// of 600 s of unpaid work.
struct Template {
  fs::path dir;
  Hash32 nullifier{};
  Bytes raw;
  uint64_t supply = 0;
};

Template make_template(const fs::path& dir) {
  crypto::init();
  proc::ScopedEnv confirm("QUV_CONFIRM_PEERS", "0");
  Template t;
  t.dir = dir;
  fs::create_directories(dir);
  auto c = Chain::open(dir / "quv.chain");
  EXPECT_TRUE(c) << c.error().to_string();
  chain_gen::Builder b(11);
  codec::Tx paid = b.mint(2);
  EXPECT_TRUE(c->seal_txs({paid}));
  b.add({paid});
  codec::Tx transfer = b.spend(1, 2);
  t.nullifier = transfer.inputs.at(0).nullifier;
  t.raw = codec::encode_tx_signed(transfer);
  EXPECT_TRUE(c->submit_tx(transfer));
  EXPECT_TRUE(c->edit_state([&](NodeState& s) {
    s.reward_address = address(1);
    s.work_seconds = kWindowPay;
    s.window_start = static_cast<int64_t>(::time(nullptr));
  }));
  t.supply = c->supply();
  return t;
}

void copy_chain(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const char* name : {"quv.chain", "quv.node"}) {
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
  }
}

struct Op {
  const char* name;
  std::vector<std::string> args;
  // Whether the change lives in the state file (the counters' reset, a reward address, a
  // peer list) rather than only in the chain, whose copies in the state file are derived.
  bool in_state;
};

void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

std::vector<Op> ops() {
  return {
      {"drop", {"drop"}, true},
      {"seal", {"seal"}, false},
      {"mint", {"mint", address(2), "5"}, false},
      {"reward", {"reward", address(3)}, true},
      {"peers", {"peers", kPeer}, true},
  };
}

// The write-class calls of one clean run, in order, by name.
std::vector<std::string> write_calls(const Template& t, const Op& op, const fs::path& scratch) {
  copy_chain(t.dir, scratch);
  const fs::path log = scratch / "strace.log";
  auto r = quv(scratch / "quv.chain", op.args,
               {"-f", "-qq", "-o", log.string(), "-e", std::string("trace=") + kWriteCalls});
  EXPECT_EQ(r.status, 0) << op.name << ": " << r.err;
  // "1234 rename(…" starts a call; resumed calls and exit lines start otherwise.
  static const std::regex start(R"(^(?:\d+ +)?(\w+)\()");
  std::vector<std::string> calls;
  std::istringstream in(proc::slurp(log));
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, start)) calls.push_back(m[1]);
  }
  return calls;
}

// What a crash at one point broke; empty when every rule held.
std::string broken_rules(const Template& t, const Op& op, const fs::path& chain, bool reported) {
  std::string broken;
  auto add = [&](const std::string& rule) { broken += (broken.empty() ? "" : ", ") + rule; };
  // A writer's open first, then the reader's.
  auto again = quv(chain, {"peers"});
  auto status = quv(chain, {"status"});
  auto c = Chain::open_to_read(chain);
  if (again.status != 0 || status.status != 0 || !c) {
    add("does not open: " + again.err + status.err + (c ? "" : c.error().to_string()));
    return broken;
  }
  const NodeState& s = c->state();
  const std::string name = op.name;
  if (reported) {
    bool kept = true;
    if (name == "drop") kept = c->supply() == t.supply + kWindowPay && s.work_seconds == 0;
    if (name == "seal") kept = c->nullifiers().contains(t.nullifier);
    if (name == "mint") kept = c->supply() == t.supply + kMintAmount;
    if (name == "reward") kept = s.reward_address == address(3);
    if (name == "peers") kept = s.peers == std::vector<std::string>{kPeer};
    if (!kept) add("reported change lost");
  }
  const auto& pool = s.mempool.entries();
  const bool waiting = std::find(pool.begin(), pool.end(), t.raw) != pool.end();
  if (!waiting && !c->nullifiers().contains(t.nullifier)) add("transfer lost");
  if (name == "drop") {
    // A second drop must not pay the same window again.
    auto second = quv(chain, {"drop"});
    auto after = Chain::open_to_read(chain);
    if (second.status != 0 || !after) {
      add("second drop failed: " + second.err);
    } else if (after->supply() > t.supply + kWindowPay) {
      add("paid twice");
    }
  }
  return broken;
}

struct Point {
  std::string call;
  int k;
  int status;
  std::string broken;
};

// Every point of `op` (one per call of a clean run) that broke a rule when the k-th call was
// disturbed as strace's `inject` says: the process killed just before it, or the call
// failing as a broken disk would fail it.
std::vector<Point> crash_points(const Template& t, const Op& op,
                                const std::vector<std::string>& calls, const std::string& inject,
                                const fs::path& work) {
  std::map<std::string, int> seen;
  std::vector<Point> bad;
  for (size_t i = 0; i < calls.size(); ++i) {
    const int k = ++seen[calls[i]];
    const fs::path dir = work / ("p" + std::to_string(i));
    copy_chain(t.dir, dir);
    auto r = quv(dir / "quv.chain", op.args,
                 {"-f", "-qq", "-o", "/dev/null", "-e",
                  "inject=" + calls[i] + ":" + inject + ":when=" + std::to_string(k)});
    std::string broken = broken_rules(t, op, dir / "quv.chain", r.status == 0);
    // A change whose flush failed was never made durable, so it must not be reported.
    if (r.status == 0 && op.in_state && (calls[i] == "fsync" || calls[i] == "fdatasync")) {
      broken += std::string(broken.empty() ? "" : ", ") + "reported after a failed flush";
    }
    if (!broken.empty()) bad.push_back({calls[i], k, r.status, broken});
    fs::remove_all(dir);
  }
  return bad;
}

// Renames of a clean run whose folder is not flushed before the command prints its report
// (its last call): a power cut could undo them after the change was reported.
std::vector<Point> unflushed_renames(const std::vector<std::string>& calls) {
  std::vector<Point> bad;
  int renames = 0;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    if (!calls[i].starts_with("rename")) continue;
    ++renames;
    if (std::find(calls.begin() + static_cast<long>(i) + 1, calls.end() - 1, "fsync") ==
        calls.end() - 1) {
      bad.push_back({calls[i], renames, 0, "folder not flushed before the report"});
    }
  }
  return bad;
}

class Crash : public ::testing::TestWithParam<Op> {};

TEST_P(Crash, EveryWritePointKilledOrFailed) {
  if (strace_bin().empty()) GTEST_SKIP() << "strace is not installed";
  const Op& op = GetParam();
  proc::TempDir tmp;
  const Template t = make_template(tmp.path() / "template");
  const bool table = std::getenv("QUV_CRASH_TABLE") != nullptr;
  auto show = [&](const char* how, size_t total, const std::vector<Point>& bad) {
    if (!table) return;
    std::printf("%-7s %-8s %2zu points, %zu broke a rule\n", op.name, how, total, bad.size());
    for (const Point& p : bad) {
      std::printf("  %s #%d (exit %d): %s\n", p.call.c_str(), p.k, p.status, p.broken.c_str());
    }
  };
  const std::vector<std::string> calls = write_calls(t, op, tmp.path() / "clean");
  ASSERT_FALSE(calls.empty());
  const auto unflushed = unflushed_renames(calls);
  show("trace", calls.size(), unflushed);
  EXPECT_TRUE(unflushed.empty());
  for (const auto& [how, inject] : {std::pair{"killed", "signal=KILL"}, {"EIO", "error=EIO"}}) {
    SCOPED_TRACE(how);
    const auto bad = crash_points(t, op, calls, inject, tmp.path() / how);
    show(how, calls.size(), bad);
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << calls.size() << " points broke a rule";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, Crash, ::testing::ValuesIn(ops()),
                         [](const ::testing::TestParamInfo<Op>& info) {
                           return std::string(info.param.name);
                         });

// What a power cut can leave: the last record of the chain cut short, and a state file
// cut in half. The next writer cuts the record off and sets the state file aside, each told
// in one line, and `status` then shows where it is.
TEST(PowerCut, TheNextWriterMendsWhatItLeft) {
  proc::TempDir tmp;
  const Template t = make_template(tmp.path() / "template");
  const fs::path chain = tmp.path() / "template" / "quv.chain";
  const std::string whole = proc::slurp(chain);
  const std::string state = proc::slurp(state::path_for(chain));
  ASSERT_TRUE(proc::spit(chain, whole + whole.substr(4, 50)));
  ASSERT_TRUE(proc::spit(state::path_for(chain), state.substr(0, state.size() / 2)));

  auto mended = quv(chain, {"peers"});
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(mended.out, "(no peers)\n");
  const auto kept = state::kept_files(chain);
  ASSERT_EQ(kept.size(), 1u);
  const std::string torn = chain.string() + ".torn-";
  const std::string at = std::to_string(whole.size());
  std::string kept_chain;
  for (const auto& e : fs::directory_iterator(chain.parent_path())) {
    if (e.path().string().starts_with(torn)) kept_chain = e.path().string();
  }
  EXPECT_EQ(mended.err,
            "state: the state file did not read; the node started from a default state, and "
            "the old file is kept in " +
                kept[0].string() + "\nchain: an unfinished last record (height 2, 50 bytes at " +
                "byte offset " + at + ") was cut off; its bytes are kept in " + kept_chain + "\n");

  auto after = quv(chain, {"status"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(
      after.out.ends_with("state started from a default state; the old state file is kept in " +
                          kept[0].string() + "\n"))
      << after.out;
}

}  // namespace
