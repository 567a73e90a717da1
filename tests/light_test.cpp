/*
 * Tests the light wallet against nodes that exist only in memory: the node list file beside the
 * wallet, choosing and pinging a node, submitting a transfer, reading block pages, syncing a Book
 * page by page, and building the wallet view from the cache. Each `light` call takes a
 * `Transport`, a function from a `Call` to optional reply bytes, so a test answers with fixed
 * text, a `FakeNode` or a real loopback socket. Every test works from one shared `TestWallet` with
 * a fixed seed and copies its `blank` book. `sync_with` clears the node's request log before each
 * sync, so `page_paths` shows only the latest sync. It also keeps one `Keyring` across every call.
 */
#include "wallet/light.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/hex.h"
#include "core/seed.h"
#include "core/transfer.h"
#include "ledger/chain_page.h"
#include "proc.h"

namespace fs = std::filesystem;

namespace {

using proc::TempDir;

// The comma expression runs `crypto::init()` during static initialisation, before any test body,
// and always yields true.
const bool kCryptoReady = (crypto::init(), true);

// ---------------------------------------------------------------------------------------
// Node list file

TEST(LightNodes, DefaultListStartsWithThisMachine) {
  // The defaults are expected to be four distinct entries, all on port 19191, with the loopback
  // address first.
  std::vector<std::string> d = light::default_nodes();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0], "127.0.0.1:19191");
  for (const std::string& e : d) EXPECT_TRUE(e.ends_with(":19191")) << e;
  EXPECT_EQ(std::set<std::string>(d.begin(), d.end()).size(), 4u);
}

TEST(LightNodes, LoadFallsBackToTheDefaults) {
  TempDir t;
  const fs::path wallet = t / "w" / "quv.wallet";
  fs::create_directories(t / "w");
  // The node list sits in the wallet's directory as `quv.nodes`, whatever the wallet file is
  // named.
  EXPECT_EQ(light::nodes_path(wallet), t / "w" / "quv.nodes");
  // Loading takes the file only when it is a JSON array of UTF-8 strings. Any other element, an
  // object, non-JSON or a missing file gives the defaults. Blank strings are dropped without
  // trimming the others. A list left empty, as with two blank strings, also falls back to the
  // defaults.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::string> want;    // empty: the defaults
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"two blank strings", "[\" \", \"\"]", {}},
      {"a number in the array", "[\"a:1\", 5]", {}},
      {"an object", "{\"a\":\"b:1\"}", {}},
      {"not json", "a:1", {}},
      {"not utf-8", "[\"\xff:1\"]", {}},
      {"blanks kept around the entry", "[\"  10.0.0.1:19191 \"]", {"  10.0.0.1:19191 "}},
      {"order and duplicates kept, blanks dropped",
       "[\"b:1\",\" \",\"a:1\",\"b:1\"]",
       {"b:1", "a:1", "b:1"}},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, so a file written by the case before cannot stand in for
    // the "no file" case.
    fs::remove(light::nodes_path(wallet));
    if (c.file) {
      ASSERT_TRUE(proc::spit(light::nodes_path(wallet), *c.file));
    }
    std::vector<std::string> want = c.want.empty() ? light::default_nodes() : c.want;
    EXPECT_EQ(light::load_nodes(wallet), want) << c.name;
  }
}

// Saving trims each entry and drops blanks, but keeps order and duplicates. It writes JSON with a
// two-space indent and creates missing parent directories. So an entry loaded with its spaces is
// trimmed when stored again.
TEST(LightNodes, SaveWritesTrimmedEntriesPretty) {
  TempDir t;
  const fs::path wallet = t / "new" / "dir" / "quv.wallet";
  struct Case {
    std::vector<std::string> entries;
    std::string file;
  } cases[] = {
      {{" b:19191\t", "", "a:19191", "a:19191"},
       "[\n  \"b:19191\",\n  \"a:19191\",\n  \"a:19191\"\n]"},
      {{}, "[]"},
      {{"  ", ""}, "[]"},
  };
  for (const Case& c : cases) {
    // All cases use the same wallet path, so each save must replace the file the previous case
    // wrote.
    ASSERT_TRUE(light::save_nodes(wallet, c.entries));
    EXPECT_EQ(proc::slurp(t / "new" / "dir" / "quv.nodes"), c.file);
  }
  // Only the list is left in the directory: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(t / "new" / "dir"), fs::directory_iterator()), 1);
  // A directory where the file should go: the system's text.
  fs::create_directories(t / "blocked" / "quv.nodes");
  // A directory already named `quv.nodes` makes the write fail. The expected text is the system's
  // message with its `os error` number.
  auto r = light::save_nodes(t / "blocked" / "quv.wallet", std::vector<std::string>{"a:1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Is a directory (os error 21)");
}

TEST(LightNodes, Loopback) {
  struct Case {
    std::string entry;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:19191", true},
      {"localhost:19191", true},
      {"[::1]:19191", true},
      {"127.0.0.1", true},
      {"LOCALHOST:19191", false},
      {"127.0.0.2:19191", false},
      {"::1", false},
      {" 127.0.0.1:19191", false},
      {"[::2]:19191", false},
      {"10.1.2.3:19191", false},
      {"[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(light::is_loopback(c.entry), c.loopback) << c.entry;
}

}  // namespace

namespace {

using light::Book;
using nlohmann::json;

// ---------------------------------------------------------------------------------------
// A wallet and a node in memory

struct TestWallet {
  // The wallet every test shares: fixed entropy gives the same mnemonic, master key and blank book
  // on every run.
  std::string mnemonic;
  crypto::MasterKey master;
  Book blank;
  // Keys by derivation index, filled on demand by `key()` so each index is derived once per run.
  std::map<uint64_t, WalletKeys> keys;

  TestWallet() {
    mnemonic = seed::to_mnemonic(seed::from_entropy(Bytes(16, 0x42)).value());
    master = crypto::derive_master_key(mnemonic);
    blank = walletdb::blank(mnemonic);
  }
  // Returns a reference into the map. `std::map` keeps element references valid across later
  // inserts, so a caller may hold it while other indices are added.
  const WalletKeys& key(uint64_t i) {
    auto it = keys.find(i);
    if (it == keys.end()) it = keys.emplace(i, WalletKeys::from_master(master, i)).first;
    return it->second;
  }
};

// A function-local static, built on first use and shared by every test. Tests copy `blank` instead
// of changing it.
TestWallet& wallet() {
  static TestWallet w;
  return w;
}

// A note paying `amount` to the wallet's key at `index`, as sent by `from`. The test assumes
// `make_output` succeeds.
codec::TxOutput pay(uint64_t index, int64_t amount, std::string memo = "",
                    std::string from = "quv1sender") {
  return crypto::make_output(from, wallet().key(index).box_pk, amount, memo).value();
}

// A note to a key from another master key, so the wallet can never open it. `salt` picks both that
// master's first byte and the derivation index, giving `random_chain` a few different outsiders.
codec::TxOutput foreign(int64_t amount, uint64_t salt = 0) {
  crypto::MasterKey m;
  m.data()[0] = static_cast<uint8_t>(salt);
  m.data()[1] = 0x99;
  return crypto::make_output("quv1other", WalletKeys::from_master(m, salt).box_pk, amount, "x")
      .value();
}

// Note ids are compared and stored as hex, the form transaction inputs in these JSON blocks use.
std::string nid(const codec::TxOutput& o) { return hex::encode(codec::note_id(o)); }

// Left-pads the decimal number with zeros to 64 characters, the length of a hex txid. For example,
// 12 becomes 62 zeros followed by "12".
std::string tx_id(uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(64 - s.size(), '0') + s;
}

// A transaction in the JSON form the node serves, with outputs through `chain::output_json`. The
// default type 2 is the ordinary transfer. The mempool tests also pass types 1 and 5.
json tx(uint64_t id, std::vector<std::string> inputs, std::vector<codec::TxOutput> outs,
        int type = 2) {
  json o = json::array();
  for (const auto& out : outs) o.push_back(chain::output_json(out));
  return {{"extra", ""}, {"id", tx_id(id)}, {"inputs", inputs}, {"outputs", o},
          {"tag", ""},   {"timestamp", 0},  {"type", type}};
}

// Block `height` of chain `variant`: it links to the block before it on the same chain.
json block(uint64_t height, std::vector<json> txs = {}, std::string variant = "a") {
  // For example, `block(3, {}, "b")` has hash "hash-3-b" and prev "hash-2-b". Two variants
  // therefore share heights but never link into each other. The timestamp 1000 + height is the
  // time that history rows carry, such as 1003 for height 3.
  return {{"hash", "hash-" + std::to_string(height) + "-" + variant},
          {"height", height},
          {"prev", height == 0 ? "" : "hash-" + std::to_string(height - 1) + "-" + variant},
          {"timestamp", 1000 + height},
          {"txs", txs}};
}

// A node that serves GET /status and GET /blocks from memory and counts what it is asked.
struct FakeNode {
  std::string addr = "127.0.0.1:19191";
  std::vector<json> blocks;
  std::vector<json> mempool;
  // With `height` unset, status reports the last block's height and hash.
  std::optional<int64_t> height;  // status height when not the last block's
  std::string tip;                // status tip when `height` is set
  bool empty_pages = false;
  // `fail_from == from` is false while the optional is empty, so no page fails by default.
  std::optional<uint64_t> fail_from;  // the page from this height gets no reply
  // Stands in for the wallet's reply bound: a reply longer than this is refused through
  // `Call::too_large`.
  std::optional<size_t> bound;        // a larger page is refused as too large
  std::vector<std::string> paths;
  // Kept so tests can check which signed bytes a sync posted again.
  std::vector<Bytes> posted;  // bodies of POST /tx, each taken

  // Answers only its own address. Any other host gets no reply and looks silent to the wallet.
  std::optional<Bytes> serve(const light::Call& c) {
    if (c.host != addr) return std::nullopt;
    // Every request path is logged, including "/status" and "/tx". `page_paths` reads the page
    // starts from here.
    paths.push_back(std::string(c.path));
    json reply;
    if (c.path == "/tx") {
      posted.emplace_back(c.body.begin(), c.body.end());
      reply = {{"ok", true}};
    } else if (c.path == "/status") {
      reply = {{"ok", true},
               {"height", height ? json(*height) : json(blocks.size() - 1)},
               {"tip", height ? tip : blocks.back()["hash"].get<std::string>()},
               {"supply", 0},
               {"mempool", mempool}};
      // An empty chain with no height override reports -1, the height of a node with nothing.
      if (blocks.empty() && !height) reply["height"] = -1;
    } else {
      // `stoull` stops at the '&', so "/blocks?from=32&limit=32" gives 32.
      uint64_t from = std::stoull(std::string(c.path.substr(c.path.find('=') + 1)));
      if (fail_from == from) return std::nullopt;
      // Every page request is expected to carry the wallet's reply bound.
      EXPECT_EQ(c.max_reply, light::kMaxReply);
      const uint64_t limit = std::stoull(std::string(c.path.substr(c.path.find("limit=") + 6)));
      json page = json::array();
      for (const json& b : blocks) {
        // With `empty_pages` set, the page is empty even though the reply still names the chain's
        // height and tip. The page is also capped at the requested `limit`.
        if (!empty_pages && b["height"].get<uint64_t>() >= from && page.size() < limit) {
          page.push_back(b);
        }
      }
      // "next" is one past the page's last block, or `from` itself when the page is empty.
      reply = {{"ok", true},
               {"blocks", page},
               {"from", from},
               {"height", blocks.empty() ? json(-1) : blocks.back()["height"]},
               {"tip", blocks.empty() ? "" : blocks.back()["hash"]},
               {"next", page.empty() ? from : page.back()["height"].get<uint64_t>() + 1}};
    }
    std::string s = reply.dump();
    // A reply over `bound` is withheld only when the caller gave a `too_large` flag. The wallet
    // then learns it was too large, as opposed to silent.
    if (bound && s.size() > *bound && c.too_large != nullptr) {
      *c.too_large = true;
      return std::nullopt;
    }
    return Bytes(s.begin(), s.end());
  }
  light::Transport transport() {
    // The transport captures `this`, so the `FakeNode` must outlive every use of it.
    return [this](const light::Call& c) { return serve(c); };
  }
  // The `from` value of each non-status request, for example "32" from "/blocks?from=32&limit=32".
  std::vector<std::string> page_paths() const {
    std::vector<std::string> out;
    for (const auto& p : paths) {
      if (p != "/status") out.push_back(p.substr(p.find('=') + 1, p.find('&') - p.find('=') - 1));
    }
    return out;
  }
};

// Blocks 0 to n - 1 of one variant, with no transactions, each linked to the one before.
std::vector<json> empty_chain(uint64_t n, std::string variant = "a") {
  std::vector<json> out;
  for (uint64_t h = 0; h < n; ++h) out.push_back(block(h, {}, variant));
  return out;
}

// `threads` is passed unchanged into `SyncOptions`. `FastPathEqualsStepByStep` also passes 0. The
// static `Keyring` outlives each call, so derived keys carry over from one sync to the next.
Result<light::WalletView> sync_with(FakeNode& node, Book& book, unsigned threads = 0) {
  static light::Keyring keys;
  light::Transport t = node.transport();
  node.paths.clear();
  std::vector<std::string> nodes = {node.addr};
  return light::sync(nodes, book, keys, light::SyncOptions{&t, threads});
}

// ---------------------------------------------------------------------------------------
// Node choice and submission

TEST(LightNodes, FirstNodePingsEachCandidateOnceInOrder) {
  // The transport never answers, so `first_node` has to try every candidate and then fail.
  std::vector<std::string> pinged;
  light::Transport t = [&](const light::Call& c) -> std::optional<Bytes> {
    pinged.emplace_back(c.host);
    EXPECT_EQ(c.path, "/status");
    // Pings are expected with a 3-second timeout.
    EXPECT_EQ(c.timeout_secs, 3u);
    return std::nullopt;
  };
  const auto d = light::default_nodes();
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  } cases[] = {
      {{" 127.0.0.1:19191 ", "127.0.0.1:19191"}, {d[0], d[1], d[2], d[3]}},
      {{"LOCALHOST:19191", "localhost:19191", "", "  "},
       {"LOCALHOST:19191", "localhost:19191", d[0], d[1], d[2], d[3]}},
      {{d[2], "10.0.0.9:19191"}, {d[2], "10.0.0.9:19191", d[0], d[1], d[3]}},
  };
  for (const Case& c : cases) {
    pinged.clear();
    auto r = light::first_node(c.given, t);
    EXPECT_EQ(r.error().text(), "No node reachable. Start `quv node` or set [P] Peers.");
    EXPECT_EQ(pinged, c.want);
  }
}

TEST(LightNodes, FirstNodeSortKeys) {
  // The choice goes by greater height first. At equal height the smaller tip wins, and a prefix
  // sorts before a longer tip. Then comes the greater supply, then a non-loopback node over a
  // loopback one. Candidates tied on all of these keep their list order.
  struct Node {
    std::string addr;
    int64_t height;
    std::string tip;
    int64_t supply;
  };
  struct Case {
    const char* name;
    std::vector<Node> nodes;  // in candidate order
    std::string want;
  } cases[] = {
      {"height first", {{"a:1", 9, "a", 100}, {"b:1", 10, "z", 0}}, "b:1"},
      {"smaller tip at equal height", {{"a:1", 10, "b", 100}, {"b:1", 10, "a", 0}}, "b:1"},
      {"a prefix tip sorts first", {{"a:1", 10, "ab", 0}, {"b:1", 10, "a", 0}}, "b:1"},
      {"greater supply", {{"a:1", 10, "a", -5}, {"b:1", 10, "a", 7}}, "b:1"},
      {"loopback last", {{"127.0.0.1:19191", 10, "a", 7}, {"b:1", 10, "a", 7}}, "b:1"},
      {"two others keep order", {{"c:1", 10, "a", 7}, {"b:1", 10, "a", 7}}, "c:1"},
      {"only loopback", {{"localhost:1", 1, "a", 0}}, "localhost:1"},
  };
  for (const Case& c : cases) {
    light::Transport t = [&](const light::Call& call) -> std::optional<Bytes> {
      for (const Node& n : c.nodes) {
        if (call.host == n.addr) {
          std::string s =
              json{{"ok", true}, {"height", n.height}, {"tip", n.tip}, {"supply", n.supply}}.dump();
          return Bytes(s.begin(), s.end());
        }
      }
      return std::nullopt;
    };
    std::vector<std::string> given;
    for (const Node& n : c.nodes) given.push_back(n.addr);
    auto r = light::first_node(given, t);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->addr, c.want) << c.name;
  }
}

TEST(LightNodes, PingReadsTheStatusLeniently) {
  // A status is taken only when it parses as JSON with `ok` exactly `true`. Fields of the wrong
  // type or range then fall back instead of failing: height -1 for a fraction or a value past
  // int64, `confirm_peers` 2 when negative, and an empty mempool when it is not an array.
  struct Case {
    const char* name;
    std::optional<std::string> body;
    bool answers;
    int64_t height = -1;
    int64_t supply = 0;
    uint64_t confirm = 2;
    size_t mempool = 0;
    std::string tip = "";
  } cases[] = {
      {"full",
       R"({"ok":true,"height":12,"tip":"ab","supply":-3,"confirm_peers":0,"mempool":[{},{}],"reward_address":"r"})",
       true, 12, -3, 0, 2, "ab"},
      {"fraction height", R"({"ok":true,"height":5.0})", true, -1},
      {"height past the signed range", R"({"ok":true,"height":9223372036854775808})", true, -1},
      {"negative confirm_peers", R"({"ok":true,"height":1,"confirm_peers":-1})", true, 1},
      {"mempool an object", R"({"ok":true,"height":1,"mempool":{"a":1}})", true, 1},
      {"ok as a string", R"({"ok":"true","height":1})", false},
      {"ok false", R"({"ok":false})", false},
      {"not json", "<html>", false},
      {"no reply", std::nullopt, false},
  };
  for (const Case& c : cases) {
    light::Transport t = [&](const light::Call&) -> std::optional<Bytes> {
      if (!c.body) return std::nullopt;
      return Bytes(c.body->begin(), c.body->end());
    };
    // The address goes in with a leading space and is expected back unchanged: `ping` does not
    // trim.
    auto info = light::ping(" n:1", t);
    ASSERT_EQ(info.has_value(), c.answers) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->addr, " n:1");
    EXPECT_EQ(info->height, c.height) << c.name;
    EXPECT_EQ(info->supply, c.supply) << c.name;
    EXPECT_EQ(info->confirm_peers, c.confirm) << c.name;
    EXPECT_EQ(info->mempool.size(), c.mempool) << c.name;
    EXPECT_EQ(info->tip, c.tip) << c.name;
  }
}

TEST(LightNodes, SubmitReplies) {
  // A minimal transfer whose signature bytes are filled so the signed encoding carries them.
  // Nothing here checks it as valid.
  codec::Tx t;
  t.type = 2;
  t.inputs.push_back(codec::TxInput{});
  t.inputs[0].sig.fill(7);
  t.outputs.push_back(foreign(5));
  const std::string txid = hex::encode(codec::txid(t));
  struct Case {
    std::optional<std::string> reply;
    // On success the wallet reports the txid it computed itself, not the node's "txid" field. A
    // node's error string passes through, even when empty. Any other refusal or silence gives the
    // generic text.
    std::string want;  // "=" + txid for success
  } cases[] = {
      {R"({"ok":true,"txid":"ignored"})", "=" + txid},
      {R"({"ok":false})", "Node did not accept the transaction."},
      {R"({"ok":false,"error":"Unknown or spent note."})", "Unknown or spent note."},
      {R"({"ok":false,"error":""})", ""},
      {R"({"ok":"true","error":5})", "Node did not accept the transaction."},
      {"not json", "Node did not accept the transaction."},
      {std::nullopt, "Node did not accept the transaction."},
  };
  for (const Case& c : cases) {
    Bytes sent;
    light::Transport tr = [&](const light::Call& call) -> std::optional<Bytes> {
      EXPECT_EQ(call.method, "POST");
      EXPECT_EQ(call.path, "/tx");
      EXPECT_EQ(call.content_type, "application/octet-stream");
      // A submission is sent as the signed bytes, octet-stream, with an 8-second timeout.
      EXPECT_EQ(call.timeout_secs, 8u);
      sent.assign(call.body.begin(), call.body.end());
      if (!c.reply) return std::nullopt;
      return Bytes(c.reply->begin(), c.reply->end());
    };
    auto r = light::submit_to("n:1", t, tr);
    EXPECT_EQ(r ? "=" + *r : r.error().text(), c.want);
    EXPECT_EQ(sent, codec::encode_tx_signed(t));
  }
}

TEST(LightSync, FetchPageReplies) {
  // Silence gives "Node did not return blocks." Text that is not JSON, not an object, or has a
  // non-string error gives "Bad /blocks response." A string error passes through.
  struct Case {
    std::optional<std::string> reply;
    std::string want;  // "" = the page
  } cases[] = {
      {R"({"ok":true,"blocks":[]})", ""},
      {std::nullopt, "Node did not return blocks."},
      {"{\"ok\":tru", "Bad /blocks response."},
      {R"({"ok":false,"error":"chain gone"})", "chain gone"},
      {R"({"ok":false,"error":7})", "Bad /blocks response."},
      {R"([1,2])", "Bad /blocks response."},
  };
  for (const Case& c : cases) {
    light::Transport t = [&](const light::Call& call) -> std::optional<Bytes> {
      // The wallet asks for 32 blocks from the given height, with a 15-second timeout.
      EXPECT_EQ(call.path, "/blocks?from=7&limit=32");
      EXPECT_EQ(call.timeout_secs, 15u);
      EXPECT_EQ(call.max_reply, light::kMaxReply);
      if (!c.reply) return std::nullopt;
      return Bytes(c.reply->begin(), c.reply->end());
    };
    auto r = light::fetch_page("n:1", 7, t);
    EXPECT_EQ(r ? "" : r.error().text(), c.want);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// Sync

TEST(LightSync, PagingResetAndEmptyPages) {
  // Each case runs a second sync after an optional first one, then compares the page starts the
  // second sync fetched. For example, 41 blocks from a fresh wallet take pages from 0 (0 to 31)
  // and from 32 (32 to 40). A synced wallet first re-reads its cached height to check that the tip
  // is still the one it stored. A different or missing block there resets the cache and pages
  // again from 0.
  struct Case {
    const char* name;
    std::vector<json> first;   // the chain of the first sync ("" = none)
    std::vector<json> second;  // the chain of the second sync
    std::optional<int64_t> status_height;
    bool empty_pages;
    std::vector<std::string> pages;  // starts of the pages the second sync fetched
    int64_t height;
    std::string tip;
  } cases[] = {
      {"fresh wallet pages 0 and 32",
       {},
       empty_chain(41),
       std::nullopt,
       false,
       {"0", "32"},
       40,
       "hash-40-a"},
      {"same chain: one check and no page past the node's height",
       empty_chain(41),
       empty_chain(41),
       std::nullopt,
       false,
       {"40"},
       40,
       "hash-40-a"},
      {"grown chain",
       empty_chain(41),
       empty_chain(45),
       std::nullopt,
       false,
       {"40", "41"},
       44,
       "hash-44-a"},
      {"other tip at 40: rebuilt from 0",
       empty_chain(41),
       empty_chain(41, "b"),
       std::nullopt,
       false,
       {"40", "0", "32"},
       40,
       "hash-40-b"},
      {"node shorter than the cache",
       empty_chain(41),
       empty_chain(36, "b"),
       std::nullopt,
       false,
       {"40", "0", "32"},
       35,
       "hash-35-b"},
      {"empty pages at height 7", {}, {}, 7, true, {"0"}, 7, "t7"},
  };
  for (const Case& c : cases) {
    Book book = wallet().blank;
    FakeNode node;
    if (!c.first.empty()) {
      node.blocks = c.first;
      ASSERT_TRUE(sync_with(node, book)) << c.name;
    }
    node.blocks = c.second;
    node.height = c.status_height;
    // `tip` is used only when a status height is set, which here is only the empty-pages case.
    node.tip = "t7";
    node.empty_pages = c.empty_pages;
    auto view = sync_with(node, book);
    ASSERT_TRUE(view) << c.name << ": " << view.error().text();
    EXPECT_EQ(node.page_paths(), c.pages) << c.name;
    EXPECT_EQ(book["sync"]["height"], c.height) << c.name;
    EXPECT_EQ(book["sync"]["tip"], c.tip) << c.name;
    // None of these chains pays the wallet, so no notes are cached.
    EXPECT_TRUE(book["sync"]["notes"].empty()) << c.name;
  }
}

// Notes of 30 and 50 arrive in one transaction, both are spent into 60 for someone else and
// 20 of change, the change goes back to the wallet itself.
TEST(LightSync, RowsForReceivedSentAndSelfTransfers) {
  // Block 1 pays 30, an outsider's 7 and 50. Block 3 spends both notes and an unknown id into 60
  // for someone else and 20 of change. Block 5 moves the change to the wallet itself.
  const codec::TxOutput n30 = pay(0, 30, "first"), n50 = pay(0, 50, "", "quv1alice");
  const codec::TxOutput change = pay(0, 20), self = pay(0, 20, "to me");
  std::vector<json> chain = empty_chain(6);
  chain[1] = block(1, {tx(1, {}, {n30, foreign(7), n50})});
  chain[3] = block(3, {tx(2, {nid(n30), nid(n50), "unknown"}, {foreign(60), change})});
  chain[5] = block(5, {tx(3, {nid(change)}, {self})});
  Book book = wallet().blank;
  // The remembered send gives the "out" row of txid 2 its memo and recipient. The chain alone
  // names neither.
  walletdb::remember_send(book, tx_id(2), 60, "rent", "quv1bob");
  FakeNode node;
  node.blocks = chain;
  auto view = sync_with(node, book);
  ASSERT_TRUE(view) << view.error().text();
  const std::string me = wallet().key(0).address;
  // Rows run newest block first. The outsider's 7 and the transfer to self at block 5 add no row,
  // and the out row's amount is the 60 that left. The fields run dir, memo, txid, from, to,
  // amount, height, time; time is the block timestamp 1000 + height.
  std::vector<light::HistRow> want = {
      {"out", "rent", tx_id(2), me, "quv1bob", 60, 3, 1003, 0, 0},
      {"in", "first", tx_id(1), "quv1sender", me, 30, 1, 1001, 0, 0},
      {"in", "", tx_id(1), "quv1alice", me, 50, 1, 1001, 0, 0},
  };
  EXPECT_EQ(view->history, want);
  ASSERT_EQ(view->notes.size(), 1u);
  // Only the note paid to self at block 5 is unspent, so it alone makes up the balance of 20.
  EXPECT_EQ(view->notes[0].note_id, nid(self));
  EXPECT_EQ(view->notes[0].memo, "to me");
  EXPECT_EQ(view->notes[0].height, 5u);
  EXPECT_EQ(view->balance, 20);
  EXPECT_EQ(view->reserved, 0);
  // What the book keeps reads back to the same cache.
  light::LightCache cache = light::cache_from_book(book);
  EXPECT_EQ(cache.history.size(), 3u);
  ASSERT_EQ(cache.notes.size(), 1u);
  EXPECT_TRUE(cache.notes.begin()->second.auth_sk == view->notes[0].auth_sk);
}

// The change output's memo wins over the remembered memo. The amount and recipient still come from
// what was remembered.
TEST(LightSync, OutRowTakesTheChangeMemoFirst) {
  const codec::TxOutput n = pay(0, 100);
  std::vector<json> chain = empty_chain(3);
  chain[1] = block(1, {tx(1, {}, {n})});
  chain[2] = block(2, {tx(2, {nid(n)}, {foreign(70), pay(0, 30, "change memo")})});
  Book book = wallet().blank;
  walletdb::remember_send(book, tx_id(2), 70, "hint memo", "quv1bob");
  FakeNode node;
  node.blocks = chain;
  auto view = sync_with(node, book);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->history.size(), 2u);
  EXPECT_EQ(view->history[0].memo, "change memo");
  EXPECT_EQ(view->history[0].amount, 70);
  EXPECT_EQ(view->history[0].to, "quv1bob");
}

// With next_index 6 the first window is 0..25; every opened index widens the window of the
// blocks after it to that index plus 20, and each found index gets an address entry.
TEST(LightSync, DiscoveryWidensTheScanWithinAPage) {
  // Trace: index 25 is in the window at block 2, so 46 in the same transaction is not yet seen. At
  // block 4 the window is 0..45, so 45 is found and 46 missed. At block 6 the window is 0..65, so
  // 46 is found and 67 missed. That gives 5 + 6 + 8 = 19. `next_index` becomes 47, one past the
  // highest index found.
  std::vector<json> chain = empty_chain(10);
  chain[2] = block(2, {tx(1, {}, {pay(25, 5), pay(46, 1)})});
  chain[4] = block(4, {tx(2, {}, {pay(46, 2), pay(45, 6)})});
  chain[6] = block(6, {tx(3, {}, {pay(46, 8), pay(67, 9)})});
  // The same result is expected with one thread and with four.
  for (unsigned threads : {1u, 4u}) {
    Book book = wallet().blank;
    book["next_index"] = 6;
    FakeNode node;
    node.blocks = chain;
    auto view = sync_with(node, book, threads);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->balance, 5 + 6 + 8);
    std::vector<std::pair<uint64_t, std::string>> entries;
    for (const json& e : book["addresses"]) {
      entries.emplace_back(e["index"].get<uint64_t>(), e["label"].get<std::string>());
      EXPECT_EQ(e["address"], wallet().key(e["index"].get<uint64_t>()).address);
    }
    std::vector<std::pair<uint64_t, std::string>> want = {
        {0, "primary"}, {25, "recv-25"}, {45, "recv-45"}, {46, "recv-46"}};
    EXPECT_EQ(entries, want);
    EXPECT_EQ(book["next_index"], 47);
    EXPECT_EQ(book["current_index"], 0);
  }
}

TEST(LightSync, CacheReadingDropsMalformedEntries) {
  // Rules a cached note must pass: `auth_sk` of 128 hex characters, `amount` and `height`
  // non-negative integers, string `note_id` and `txid`, and an `auth_pk` present. Each `with` case
  // breaks exactly one rule and is dropped. A non-string memo is read as empty instead.
  const std::string sk(128, 'a');
  json good = {{"note_id", "n1"}, {"amount", 5},    {"memo", 3},   {"from", "f"},
               {"auth_sk", sk},   {"auth_pk", "p"}, {"height", 2}, {"txid", "t"}};
  auto with = [&](const char* key, json v) {
    json n = good;
    n["note_id"] = std::string("bad-") + key;
    if (v.is_null()) {
      n.erase(key);
    } else {
      n[key] = v;
    }
    return n;
  };
  // A negative `time` reads as 0. A row with a string amount, or with only a direction, is
  // dropped.
  json row = {{"dir", "in"}, {"amount", 5}, {"height", 3}, {"txid", "t"}, {"time", -5}};
  json bad_row = row;
  bad_row["amount"] = "5";
  Book book = {{"sync",
                {{"height", 9},
                 {"tip", "tp"},
                 {"notes",
                  {good, with("auth_sk", std::string(126, 'a')), with("amount", 1.5),
                   with("auth_sk", "zz"), with("note_id", nullptr), with("height", -1.0),
                   with("txid", 4), with("auth_pk", nullptr)}},
                 {"history", {row, bad_row, {{"dir", "out"}}}}}},
               {"addresses", {{{"index", 4}}, {{"index", "7"}}, {{"index", 2}}}}};
  light::LightCache c = light::cache_from_book(book);
  EXPECT_EQ(c.height, 9);
  EXPECT_EQ(c.tip, "tp");
  ASSERT_EQ(c.notes.size(), 1u);
  const OpenedNote& n = c.notes.at("n1");
  EXPECT_EQ(n.memo, "");
  EXPECT_EQ(n.amount, 5);
  EXPECT_EQ(n.height, 2u);
  ASSERT_EQ(c.history.size(), 1u);
  EXPECT_EQ(c.history[0].time, 0u);
  EXPECT_EQ(c.history[0].memo, "");
  // Index 0 is always included, and the string index "7" is dropped.
  EXPECT_EQ(c.indices, (std::set<uint64_t>{0, 2, 4}));
  // Stored again, the note and row read back the same and the rest is gone.
  light::cache_into_book(book, c);
  EXPECT_EQ(book["sync"]["notes"].size(), 1u);
  EXPECT_EQ(book["sync"]["notes"][0]["auth_sk"], sk);
  // Stored back, a row gains empty "from", "memo" and "to", so what was read and what is written
  // have the same shape.
  EXPECT_EQ(book["sync"]["history"][0], (json{{"amount", 5},
                                              {"dir", "in"},
                                              {"from", ""},
                                              {"height", 3},
                                              {"memo", ""},
                                              {"time", 0},
                                              {"to", ""},
                                              {"txid", "t"}}));
  light::reset_cache(book);
  // A reset cache has height -1 and an empty tip, the values that make the next sync page from 0.
  EXPECT_EQ(
      book["sync"],
      (json{{"height", -1}, {"tip", ""}, {"notes", json::array()}, {"history", json::array()}}));
}

TEST(LightSync, FailuresLeaveTheBookAsItWas) {
  // A sync that fails at any page, including the check page and the page after it, must leave the
  // whole book equal to its earlier copy.
  struct Case {
    const char* name;
    std::optional<uint64_t> fail_from;
    bool synced_before;
    std::string want;
  } cases[] = {
      {"second page of a fresh wallet", 32, false, "Node did not return blocks."},
      {"the consistency check", 40, true, "Node did not return blocks."},
      {"the page after the check", 41, true, "Node did not return blocks."},
  };
  for (const Case& c : cases) {
    Book book = wallet().blank;
    FakeNode node;
    std::vector<json> chain = empty_chain(41);
    // Index 30 lies in the first window, so a sync that got past block 35 would have had a note to
    // write.
    chain[35] = block(35, {tx(1, {}, {pay(30, 1)})});
    node.blocks = chain;
    if (c.synced_before) {
      ASSERT_TRUE(sync_with(node, book));
    }
    chain.push_back(block(41, {tx(2, {}, {pay(0, 1)})}));
    node.blocks = chain;
    node.fail_from = c.fail_from;
    const Book before = book;
    auto r = sync_with(node, book);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(book, before) << c.name;
  }
  // A mnemonic that is not a string stops the sync before any request, as the empty request log
  // shows.
  Book no_seed = {{"mnemonic", 5}};
  FakeNode node;
  node.blocks = empty_chain(2);
  EXPECT_EQ(sync_with(node, no_seed).error().text(), "Wallet has no seed.");
  EXPECT_TRUE(node.paths.empty());
}

// Heights are counted on (the next page starts one past the last block), so a node that
// reports a height no chain can reach is refused like a bad page, and the book stays.
TEST(LightSync, HeightsNoChainCanReachAreRefused) {
  // Refused values include a status height of INT64_MAX or below -1, and a block at 2^63 or above.
  // Since the next page starts one past the last height, these would leave no next height that
  // fits in int64.
  const uint64_t two63 = uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> spoil;
  } cases[] = {
      {"status height at the signed maximum",
       [](FakeNode& n) {
         n.height = INT64_MAX;
         n.tip = "t";
       }},
      {"status height below -1",
       [](FakeNode& n) {
         n.height = -2;
         n.tip = "t";
       }},
      {"a note in a block at 2^63",
       [&](FakeNode& n) { n.blocks.push_back(block(two63, {tx(9, {}, {pay(0, 5)})})); }},
      {"a block at the signed maximum",
       [](FakeNode& n) { n.blocks.push_back(block(uint64_t{INT64_MAX})); }},
      {"a block at 2^64 - 1", [](FakeNode& n) { n.blocks.push_back(block(UINT64_MAX)); }},
  };
  for (const Case& c : cases) {
    Book book = wallet().blank;
    FakeNode node;
    node.blocks = empty_chain(3);
    ASSERT_TRUE(sync_with(node, book)) << c.name;
    c.spoil(node);
    const Book before = book;
    auto r = sync_with(node, book);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "Bad /blocks response.") << c.name;
    EXPECT_EQ(book, before) << c.name;
  }
  // The highest height a node may report still syncs, and the next sync counts past it.
  Book book = wallet().blank;
  FakeNode node;
  node.blocks = {block(uint64_t{INT64_MAX} - 2),
                 block(uint64_t{INT64_MAX} - 1, {tx(1, {}, {pay(0, 7)})})};
  book["sync"]["height"] = INT64_MAX - 2;
  book["sync"]["tip"] = node.blocks[0]["hash"];
  node.height = INT64_MAX - 1;
  node.tip = node.blocks[1]["hash"];
  ASSERT_TRUE(sync_with(node, book));
  EXPECT_EQ(book["sync"]["height"], INT64_MAX - 1);
  ASSERT_EQ(book["sync"]["notes"].size(), 1u);
  auto again = sync_with(node, book);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->balance, 7);
}

// A stored height beyond what a node may report is not counted on: the cache starts over.
TEST(LightSync, AStoredHeightPastTheLimitStartsOver) {
  // A stored height of INT64_MAX is above anything a node may report, so the cache reads as empty.
  // The sync then pages from 0 and needs a single page for three blocks.
  Book book = wallet().blank;
  book["sync"]["height"] = INT64_MAX;
  book["sync"]["tip"] = "x";
  light::LightCache cache = light::cache_from_book(book);
  EXPECT_EQ(cache.height, -1);
  EXPECT_EQ(cache.tip, "");
  FakeNode node;
  node.blocks = empty_chain(3);
  ASSERT_TRUE(sync_with(node, book));
  EXPECT_EQ(node.page_paths(), (std::vector<std::string>{"0"}));
  EXPECT_EQ(book["sync"]["height"], 2);
}

// A status or page that nests 200 000 levels deep (400 kB) is no JSON to the wallet: the
// node counts as not answering, the page as bad, and nothing recurses that deep.
TEST(LightSync, DeeplyNestedRepliesAreNotJson) {
  // 200 000 levels of nesting. With a deep status no node answers the ping, so the sync finds no
  // node. With a deep page the page is bad. Either way the book must stay as it was.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  FakeNode good;
  good.blocks = empty_chain(3);
  struct Case {
    const char* name;
    bool deep_status;
    std::string want;
  } cases[] = {
      {"status mempool", true, "No node reachable. Start `quv node` or set [P] Peers."},
      {"block page", false, "Bad /blocks response."},
  };
  for (const Case& c : cases) {
    light::Transport t = [&](const light::Call& call) -> std::optional<Bytes> {
      std::string body;
      if (call.path == "/status" && c.deep_status) {
        body = R"({"ok":true,"height":2,"tip":"hash-2-a","mempool":)" + deep + "}";
      } else if (call.path == "/status") {
        return good.serve(call);
      } else {
        body = R"({"ok":true,"height":2,"blocks":)" + deep + "}";
      }
      return Bytes(body.begin(), body.end());
    };
    EXPECT_EQ(light::ping(good.addr, t).has_value(), !c.deep_status) << c.name;
    Book book = wallet().blank;
    const Book before = book;
    light::Keyring keys;
    std::vector<std::string> nodes = {good.addr};
    auto r = light::sync(nodes, book, keys, light::SyncOptions{&t, 1});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    EXPECT_EQ(book, before) << c.name;
  }
}

// An "in" row with an empty sender makes the next sync rebuild: a check page at 2, then a page
// from 0 again. The rebuild still ends with just one row.
TEST(LightSync, AnInRowWithoutSenderForcesARebuild) {
  Book book = wallet().blank;
  FakeNode node;
  node.blocks = empty_chain(3);
  node.blocks[1] = block(1, {tx(1, {}, {pay(0, 4, "", "")})});
  ASSERT_TRUE(sync_with(node, book));
  ASSERT_TRUE(sync_with(node, book));
  EXPECT_EQ(node.page_paths(), (std::vector<std::string>{"2", "0"}));
  EXPECT_EQ(book["sync"]["history"].size(), 1u);
}

// A node that claims height 40 and pages as it likes: pages must start at the height asked
// for, rise by one and say "next" is the height after their last block, paging stays
// within the claimed height, and a note seen before adds no second row.
TEST(LightSync, PagesMustFollowOnWithinTheClaimedHeight) {
  // The transport always claims height 40 and serves 32 blocks for every request. For example,
  // "overlapping pages" sets next to `from + 1`, so the second page would repeat blocks.
  const codec::TxOutput note = pay(0, 25);
  struct Case {
    const char* name;
    uint64_t shift;    // the first block's height past `from`
    bool backwards;    // blocks in falling order
    uint64_t next;     // "next" past `from`
    std::string want;  // "" = the sync succeeds
  } cases[] = {
      {"blocks run backwards, next keeps rising", 0, true, 32, "Bad /blocks response."},
      {"overlapping pages", 0, false, 1, "Bad /blocks response."},
      {"a page that starts elsewhere", 5, false, 37, "Bad /blocks response."},
      {"full pages past the claimed height, one note in three blocks", 0, false, 32, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> asked;
    light::Transport t = [&](const light::Call& call) -> std::optional<Bytes> {
      json reply = {{"ok", true}, {"height", 40}, {"tip", "hash-40-a"}};
      if (call.path != "/status") {
        uint64_t from = std::stoull(std::string(call.path.substr(call.path.find('=') + 1)));
        asked.push_back(from);
        // Past eight requests the transport goes silent, so a wallet that kept paging ends with an
        // error instead of looping.
        if (asked.size() > 8) return std::nullopt;
        for (uint64_t i = 0; i < 32; ++i) {
          // For example, `from` 0, shift 5 and not backwards gives heights 5 to 36 for a page that
          // was asked from 0.
          uint64_t h = from + c.shift + (c.backwards ? 31 - i : i);
          // Each of these blocks pays the same output, hence the same note id, so a correct sync
          // shows one row and a balance of 25.
          bool paid = h == 3 || h == 7 || h == 9;
          reply["blocks"].push_back(
              block(h, paid ? std::vector<json>{tx(h, {}, {note})} : std::vector<json>{}));
        }
        reply["next"] = from + c.next;
      }
      std::string text = reply.dump();
      return Bytes(text.begin(), text.end());
    };
    Book book = wallet().blank;
    const Book before = book;
    light::Keyring keys;
    std::vector<std::string> nodes = {"127.0.0.1:19191"};
    auto r = light::sync(nodes, book, keys, light::SyncOptions{&t, 1});
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.name;
    // No request may start above the claimed height of 40, even though every page runs to 32
    // blocks.
    EXPECT_LE(*std::max_element(asked.begin(), asked.end()), 40u) << c.name;
    if (!r) {
      EXPECT_EQ(book, before) << c.name;
    } else {
      EXPECT_EQ(book["sync"]["history"].size(), 1u) << c.name;
      EXPECT_EQ(r->balance, 25) << c.name;
    }
  }
}

// A status or page larger than the wallet's bound is refused as it arrives; a page just
// within it is read. The node answers one request on a free loopback port.
TEST(LightSync, RepliesPastTheBoundAreRefused) {
  // Here the replies travel through a real socket, since `fetch_page` and `ping` run without a
  // transport. The listener binds port 0 on loopback, and `getsockname` reads the port the kernel
  // chose.
  struct Case {
    const char* name;
    bool page;
    size_t size;
    bool read;
  } cases[] = {
      {"page within the bound", true, light::kMaxReply - 1024, true},
      {"page past the bound", true, light::kMaxReply + 1024, false},
      {"status past the bound", false, light::kMaxReply + 1024, false},
  };
  for (const Case& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    socklen_t len = sizeof a;
    // `bind` and `listen` each return 0 or -1, so their bitwise or is 0 only when both succeed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len) | ::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string open = R"({"ok":true,"blocks":[],"pad":")";
    // The padding makes the body exactly `c.size` bytes: the opening text, the 'x' filler and the
    // closing two characters. The head sends no Content-Length, so the bound has to apply as the
    // body arrives.
    const std::string reply =
        "HTTP/1.1 200 OK\r\n\r\n" + open + std::string(c.size - open.size() - 2, 'x') + "\"}";
    // Serves one connection: it reads the request once, sends the whole reply and closes.
    std::thread node([&] {
      int conn = ::accept(fd, nullptr, nullptr);
      char req[4096];
      (void)::recv(conn, req, sizeof req, 0);
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (c.page) {
      auto page = light::fetch_page(addr, 0);
      EXPECT_EQ(page ? "" : page.error().text(), c.read ? "" : "Node did not return blocks.")
          << c.name;
    } else {
      EXPECT_EQ(light::ping(addr).has_value(), c.read) << c.name;
    }
    node.join();
    ::close(fd);
  }
}

// Blocks so large that a page of 32 passes the bound are asked for one at a time (here
// until the pages near the top are short enough), and the sync still reaches the top.
TEST(LightSync, PagesPastTheBoundAreTakenOneBlockAtATime) {
  FakeNode node;
  node.blocks = empty_chain(40);
  // One block plus 1024 bytes of room: a page of 32 of these blocks passes the bound, and a single
  // block fits. The 27 counts the one-block requests made before a page of the remaining top
  // blocks fits within the bound.
  node.bound = node.blocks[1].dump().size() + 1024;
  Book book = wallet().blank;
  ASSERT_TRUE(sync_with(node, book));
  EXPECT_EQ(book["sync"]["height"], 39);
  EXPECT_EQ(std::count_if(node.paths.begin(), node.paths.end(),
                          [](const std::string& p) { return p.ends_with("&limit=1"); }),
            27);
}

// The text of a page from block 0 whose "blocks" holds `elements`.
std::string page_text(const std::string& elements) {
  // A page from block 0 of a node at height 40.
  return R"({"ok":true,"height":40,"blocks":[)" + elements + "]}";
}

// The elements of a page of the blocks 0 to n - 1.
std::string blocks_text(uint64_t n) {
  // Blocks 0 to n - 1 in JSON, comma-joined without brackets so tests can append extra elements.
  std::string out;
  for (uint64_t h = 0; h < n; ++h) out += (h == 0 ? "" : ",") + block(h).dump();
  return out;
}

Result<light::Page> read_text(const std::string& text) {
  // The transport returns the same text for every call, whatever it asks for.
  light::Transport t = [&](const light::Call&) { return Bytes(text.begin(), text.end()); };
  return light::fetch_page("n:1", 0, t);
}

// A page holds at most 32 blocks, each an object: the reader keeps nothing past the first
// element beyond that and refuses the page, so a page of a million tiny values costs no
// more than a page of real blocks.
TEST(LightSync, PagesPastThirtyTwoBlocksAreRefused) {
  // 1 000 001 zeros, a page of tiny values far past 32 elements.
  std::string zeros = "0";
  for (int i = 0; i < 1000000; ++i) zeros += ",0";
  struct Case {
    const char* name;
    std::string elements;
    std::string want;  // "" = the page is read
  } cases[] = {
      {"32 blocks", blocks_text(32), ""},
      {"33 blocks", blocks_text(33), "Bad /blocks response."},
      {"a million tiny values", zeros, "Bad /blocks response."},
      {"a value after 3 blocks", blocks_text(3) + ",7", "Bad /blocks response."},
  };
  for (const Case& c : cases) {
    auto page = read_text(page_text(c.elements));
    EXPECT_EQ(page ? "" : page.error().text(), c.want) << c.name;
  }
}

// A member given twice counts with its last value, as in the JSON the node sent: a bad
// height followed by a good one is read, a good one followed by a bad one is refused.
TEST(LightSync, AMemberGivenTwiceCountsWithItsLastValue) {
  // A single block object, used as the last "blocks" member in the case where a member is given
  // twice.
  const std::string b3 = R"({"hash":"h","height":3,"prev":"p","timestamp":9,"txs":[]})";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = the page is read
    std::optional<int64_t> height;
    size_t blocks;
  } cases[] = {
      {"page height past the limit, then 40",
       R"({"ok":true,"height":9223372036854775807,"height":40,"blocks":[]})", "", 40, 0},
      {"page height 40, then below -1", R"({"ok":true,"height":40,"height":-7,"blocks":[]})",
       "Bad /blocks response.", 0, 0},
      {"block height 2^64 - 1, then 3",
       R"({"ok":true,"blocks":[{"height":18446744073709551615,"height":3}]})", "", std::nullopt, 1},
      {"block height 3, then a fraction", R"({"ok":true,"blocks":[{"height":3,"height":1.5}]})",
       "Bad /blocks response.", std::nullopt, 0},
      {"33 blocks, then one",
       R"({"ok":true,"height":40,"blocks":[)" + blocks_text(33) + R"(],"blocks":[)" + b3 + "]}", "",
       40, 1},
      {"ok false, then true", R"({"ok":false,"ok":true,"blocks":[]})", "", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto page = read_text(c.text);
    ASSERT_EQ(page ? "" : page.error().text(), c.want) << c.name;
    if (!page) continue;
    EXPECT_EQ(page->height, c.height) << c.name;
    EXPECT_EQ(page->blocks.size(), c.blocks) << c.name;
    if (c.blocks == 1) {
      EXPECT_EQ(page->blocks[0].height, 3u) << c.name;
    }
  }
}

// A node that adopts a peer's chain while a wallet pages serves blocks of two chains: every
// block applied must follow the one before it, or nothing of that sync reaches the book,
// and the next sync against the node's one chain shows what that chain pays.
TEST(LightSync, ABlockMustFollowTheOneBefore) {
  // Chain "a" pays 25 to the wallet at block 5. Variant "b" never pays it.
  const json paid = block(5, {tx(1, {}, {pay(0, 25)})});
  auto chain_a = [&](uint64_t n) {
    std::vector<json> c = empty_chain(n);
    c[5] = paid;
    return c;
  };
  // Chain "a" below `switch_at` and "b" from it onward. For example, `mixed(32, 41)` has block 32
  // with prev "hash-31-b", which does not link to the "hash-31-a" served before it.
  auto mixed = [&](uint64_t switch_at, uint64_t n) {
    std::vector<json> c = chain_a(n), b = empty_chain(n, "b");
    std::copy(b.begin() + static_cast<ptrdiff_t>(switch_at), b.end(),
              c.begin() + static_cast<ptrdiff_t>(switch_at));
    return c;
  };
  struct Case {
    const char* name;
    std::vector<json> first;  // the chain of an earlier sync (empty = none)
    std::vector<json> moved;  // what the node serves while it changes its chain
  } cases[] = {
      {"between pages", {}, mixed(32, 41)},
      {"within a page", {}, mixed(20, 41)},
      {"after the cache's tip", chain_a(41), mixed(41, 45)},
  };
  for (const Case& c : cases) {
    Book book = wallet().blank;
    FakeNode node;
    if (!c.first.empty()) {
      node.blocks = c.first;
      ASSERT_TRUE(sync_with(node, book)) << c.name;
    }
    node.blocks = c.moved;
    const Book before = book;
    auto r = sync_with(node, book);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), light::kChainMoved) << c.name;
    EXPECT_EQ(book, before) << c.name;
    // A consistent "b" chain of the same length: the next sync must rebuild onto it, with no
    // payment and no history left from "a".
    node.blocks = empty_chain(c.moved.size(), "b");
    auto again = sync_with(node, book);
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ(again->balance, 0) << c.name;
    EXPECT_TRUE(book["sync"]["history"].empty()) << c.name;
    EXPECT_EQ(book["sync"]["height"], c.moved.size() - 1) << c.name;
  }
}

// Blocks after the cached height so large that the check's page of 32 passes the bound:
// the check, like every page, is asked for again one block at a time, and the sync goes on
// from the cache without starting over.
TEST(LightSync, TheCheckPageFallsBackToOneBlock) {
  // Blocks 41 to 43 each carry a 20 000-character extra, and the bound admits one such block plus
  // 1024 bytes. Trace: the check page at 40 is too large and is asked again for one block. Pages
  // from 41 and 42 each fail and repeat the same way. The page from 43 holds one block and fits.
  FakeNode node;
  node.blocks = empty_chain(41);
  Book book = wallet().blank;
  ASSERT_TRUE(sync_with(node, book));
  const std::string large(20000, 'e');
  for (uint64_t h = 41; h <= 43; ++h) {
    json big = tx(h, {}, {pay(0, 1)});
    big["extra"] = large;
    node.blocks.push_back(block(h, {big}));
  }
  node.bound = node.blocks[41].dump().size() + 1024;
  auto view = sync_with(node, book);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(book["sync"]["height"], 43);
  // Each large block pays 1 to index 0, so the three add up to 3.
  EXPECT_EQ(view->balance, 3);
  EXPECT_EQ(node.page_paths(),
            (std::vector<std::string>{"40", "40", "41", "41", "42", "42", "43"}));
}

// A sync whose deadline leaves no time for a page keeps what it has and says that it
// stopped below the node's height; a sync that reaches the height says nothing of it.
TEST(LightSync, ASyncCutByItsDeadlineSaysHowFarItGot) {
  // From a cache at 40, the node grows to 99. With ten seconds left, the sync is expected to fetch
  // nothing past 40 and report 99 as the height it fell short of. With the full sync time it
  // reaches 99 and reports nothing.
  struct Case {
    const char* name;
    std::chrono::seconds left;
    int64_t height;
    std::optional<int64_t> short_of;
  } cases[] = {
      {"cut", std::chrono::seconds(10), 40, 99},
      {"whole", light::kSyncTime, 99, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeNode node;
    node.blocks = empty_chain(41);
    Book book = wallet().blank;
    ASSERT_TRUE(sync_with(node, book)) << c.name;
    node.blocks = empty_chain(100);
    light::Transport t = node.transport();
    light::SyncOptions opts{&t, 1};
    opts.deadline = std::chrono::steady_clock::now() + c.left;
    std::vector<std::string> nodes = {node.addr};
    light::Keyring keys;
    auto view = light::sync(nodes, book, keys, opts);
    ASSERT_TRUE(view) << c.name << ": " << view.error().text();
    EXPECT_EQ(book["sync"]["height"], c.height) << c.name;
    EXPECT_EQ(view->stopped_short_of, c.short_of) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// View

TEST(LightView, PendingRowsReservedAndBalance) {
  // Four notes are paid at block 1. The mempool then holds two transactions of types 1 and 5
  // spending 7, which add no row. It also holds the spend of 100 and 40 with acks and need, one
  // spending only an unknown note, and two more spending 7.
  const codec::TxOutput n100 = pay(0, 100), n40 = pay(0, 40), n7 = pay(0, 7), n5 = pay(0, 5);
  FakeNode node;
  node.blocks = empty_chain(2);
  node.blocks[1] = block(1, {tx(1, {}, {n100, n40, n7, n5})});
  Book book = wallet().blank;
  walletdb::remember_send(book, tx_id(9), 110, "hint", "quv1bob");
  walletdb::remember_send(book, tx_id(12), 1, "h12", "quv1carol");
  const std::string me = wallet().key(0).address;
  json spend = tx(9, {nid(n100), nid(n40)}, {foreign(110), pay(0, 30, "chg")});
  // These become the row's last two fields. Transactions without them show 0 and 2.
  spend["acks"] = 1;
  spend["need"] = 3;
  json over = tx(10, {nid(n7)}, {pay(0, 9)});
  json none = tx(11, {"unknown"}, {pay(0, 50)});
  json no_memo = tx(12, {"unknown", nid(n7)}, {foreign(1)});
  node.mempool = {tx(20, {nid(n7)}, {}, 1), tx(21, {nid(n7)}, {}, 5), spend, none, over, no_memo};
  auto view = sync_with(node, book);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->history.size(), 3u + 4u);
  std::vector<light::HistRow> pending(view->history.begin(), view->history.begin() + 3);
  // Pending rows come first. The amount of transaction 9 is 140 spent minus 30 of change, which is
  // 110. Transaction 12 shows the 7 of the wallet's own note instead of the remembered 1. Memo and
  // recipient follow the remembered send, with the change memo taking the lead.
  std::vector<light::HistRow> want = {
      {"pending", "chg", tx_id(9), me, "quv1bob", 110, 0, 0, 1, 3},
      {"pending", "", tx_id(10), me, "", 0, 0, 0, 0, 2},
      {"pending", "h12", tx_id(12), me, "quv1carol", 7, 0, 0, 0, 2},
  };
  EXPECT_EQ(pending, want);
  EXPECT_EQ(view->history.back().dir, "in");
  ASSERT_EQ(view->notes.size(), 1u);
  EXPECT_EQ(view->notes[0].note_id, nid(n5));
  EXPECT_EQ(view->balance, 5);
  // Reserved is every note some mempool entry spends: 100 + 40 + 7 = 147. Only the 5 stays
  // spendable.
  EXPECT_EQ(view->reserved, 147);
  EXPECT_TRUE(view->aux_notes.empty());

  // An empty mempool: every note is spendable.
  node.mempool.clear();
  view = sync_with(node, book);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->notes.size(), 4u);
  EXPECT_EQ(view->balance, 152);
  EXPECT_EQ(view->reserved, 0);
  // With the mempool empty, the history is left with the four "in" rows of block 1.
  EXPECT_EQ(view->history.size(), 4u);
}

TEST(LightView, HistoryNewestBlockFirstStable) {
  light::LightCache cache;
  // Heights 3, 7, 7, 5 with memos a, b, c, d must come out as "bcda": newest first, and equal
  // heights keep their order.
  for (auto [h, memo] :
       std::vector<std::pair<int64_t, std::string>>{{3, "a"}, {7, "b"}, {7, "c"}, {5, "d"}}) {
    cache.history.push_back({"in", memo, "t", "", "", 1, h, 0, 0, 0});
  }
  light::NodeInfo node;
  // A default `NodeInfo` and a book that holds only the mnemonic are enough to build a view from a
  // cache.
  light::WalletView v = light::view_from(cache, node, Book{{"mnemonic", wallet().mnemonic}});
  std::string order;
  for (const auto& r : v.history) order += r.memo;
  EXPECT_EQ(order, "bcda");
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------
// The fast path against the step-by-step one

// A random chain of `n` blocks paying the wallet at indices up to 70 (so that the scan
// window widens inside pages), spending its notes, sending to itself and to others.
std::vector<json> random_chain(std::mt19937_64& rng, uint64_t n,
                               std::vector<codec::TxOutput>& mine) {
  // The chain is seeded from `rng`, so every run builds the same chain. Each block has up to three
  // transactions. Half of the time a transaction spends one or two of the wallet's unspent notes,
  // and one in five adds an input no note has.
  std::vector<json> chain;
  uint64_t id = 1;
  std::vector<std::string> unspent;
  for (uint64_t h = 0; h < n; ++h) {
    std::vector<json> txs;
    for (size_t t = rng() % 4; t > 0; --t) {
      std::vector<std::string> ins;
      if (!unspent.empty() && rng() % 2 == 0) {
        for (size_t k = 1 + rng() % 2; k > 0 && !unspent.empty(); --k) {
          size_t pick = rng() % unspent.size();
          ins.push_back(unspent[pick]);
          unspent.erase(unspent.begin() + static_cast<ptrdiff_t>(pick));
        }
      }
      // The id depends on the height, so each block's unknown input differs from the others.
      if (rng() % 5 == 0) ins.push_back(tx_id(999999 - h));  // nobody's note
      std::vector<codec::TxOutput> outs;
      for (size_t o = rng() % 4; o > 0; --o) {
        const int64_t amount = static_cast<int64_t>(rng() % 100);
        // Rolls 0 to 3 (40%) pay an outsider. Rolls 4 to 6 pay an index below 21, and 7 to 9 an
        // index below 70. One in six wallet notes has an empty sender.
        const uint64_t roll = rng() % 10;
        if (roll < 4) {
          outs.push_back(foreign(amount, rng() % 3));
          continue;
        }
        const uint64_t index = roll < 7 ? rng() % 21 : rng() % 70;
        std::string memo = rng() % 2 ? "" : "m" + std::to_string(rng() % 9);
        outs.push_back(pay(index, amount, memo, rng() % 6 ? "quv1s" : ""));
        mine.push_back(outs.back());
        unspent.push_back(nid(outs.back()));
      }
      txs.push_back(tx(id++, ins, outs));
    }
    chain.push_back(block(h, txs));
  }
  return chain;
}

// The two ways of syncing may set "created" differently, so it is zeroed before the books are
// compared.
void zero_created(Book& book) {
  for (json& e : book["addresses"]) e["created"] = 0;
}

TEST(LightSync, FastPathEqualsStepByStep) {
  // Four seeds give chains of 73, 76, 79 and 82 blocks. Even seeds also start from a raised
  // `next_index`.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<codec::TxOutput> mine;
    FakeNode node;
    node.blocks = random_chain(rng, 70 + seed * 3, mine);
    Book start = wallet().blank;
    if (seed % 2 == 0) start["next_index"] = 2 + seed;
    walletdb::remember_send(start, tx_id(3), 1, "hinted", "quv1h");

    // Step by step: every block with its own key sets, discovery and view afresh.
    Book slow = start;
    light::LightCache cache = light::cache_from_book(slow);
    for (const json& b : node.blocks) light::apply_block(cache, b, wallet().master, slow);
    light::discover_into_book(slow, cache);
    light::cache_into_book(slow, cache);
    light::NodeInfo info = light::ping(node.addr, node.transport()).value();
    light::WalletView slow_view = light::view_from(cache, info, slow);
    zero_created(slow);

    // Each thread count must give the same book and view as the step-by-step path, down to the
    // note order.
    for (unsigned threads : {1u, 3u, 0u}) {
      Book fast = start;
      auto view = sync_with(node, fast, threads);
      ASSERT_TRUE(view);
      zero_created(fast);
      EXPECT_EQ(fast, slow) << "seed " << seed << " threads " << threads;
      EXPECT_EQ(view->history, slow_view.history);
      EXPECT_EQ(view->balance, slow_view.balance);
      EXPECT_EQ(view->reserved, slow_view.reserved);
      ASSERT_EQ(view->notes.size(), slow_view.notes.size());
      for (size_t i = 0; i < view->notes.size(); ++i) {
        EXPECT_EQ(view->notes[i].note_id, slow_view.notes[i].note_id);
      }
    }
    // Not a trivial chain: the wallet found notes at indices past the first window.
    EXPECT_GT(slow["addresses"].size(), 3u) << "seed " << seed;
    EXPECT_GT(slow["sync"]["history"].size(), 10u) << "seed " << seed;
  }
}

}  // namespace

namespace {

TEST(LightSync, KeyringFollowsTheMnemonic) {
  light::Keyring ring;
  const std::string other = seed::to_mnemonic(seed::from_entropy(Bytes(16, 0x43)).value());
  struct Step {
    std::string mnemonic;
    uint64_t high;
  } steps[] = {{wallet().mnemonic, 2}, {wallet().mnemonic, 5}, {other, 1}, {wallet().mnemonic, 1}};
  for (const Step& s : steps) {
    const crypto::MasterKey& m = ring.master(s.mnemonic);
    EXPECT_TRUE(m == crypto::derive_master_key(s.mnemonic));
    auto keys = ring.upto(s.high);
    ASSERT_EQ(keys.size(), s.high + 1);
    EXPECT_EQ(keys[s.high].address, WalletKeys::from_master(m, s.high).address);
    EXPECT_EQ(keys[s.high].index, s.high);
  }
  // After `clear`, the ring has no mnemonic, so it yields no keys.
  ring.clear();
  EXPECT_TRUE(ring.upto(3).empty());
}

// ---------------------------------------------------------------------------------------
// Outsiders' notes, silent nodes, busy nodes and lost sends

// A note from an outsider can carry any amount: one that is not positive never counts, and
// one that would take the balance past the largest amount is left out of it, so the
// wallet's own notes stay counted and spendable.
TEST(LightView, NotesThatDoNotCountNeverFreezeTheBalance) {
  // Base units per QÚV. The amounts below are written in it.
  constexpr int64_t kQuv = 100000;
  struct Case {
    const char* name;
    std::vector<int64_t> paid;   // to the wallet, in one transaction
    std::vector<int64_t> notes;  // spendable, in the view's order; the balance is their sum
  };
  // A non-positive note is never counted. A note that would carry the sum past INT64_MAX is left
  // out, as both maximums are beside 5 QÚV. Spendable notes are listed largest first.
  const Case cases[] = {
      {"not positive", {25 * kQuv, -1000 * kQuv, 0, INT64_MIN}, {25 * kQuv}},
      {"the largest amount alone", {INT64_MAX}, {INT64_MAX}},
      {"two of the largest beside 5 QÚV", {INT64_MAX, 5 * kQuv, INT64_MAX}, {5 * kQuv}},
      {"largest first", {1, 3, 2}, {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<codec::TxOutput> outs;
    for (int64_t a : c.paid) outs.push_back(pay(0, a));
    FakeNode node;
    node.blocks = empty_chain(2);
    node.blocks[1] = block(1, {tx(1, {}, outs)});
    Book book = wallet().blank;
    auto view = sync_with(node, book);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->balance, std::accumulate(c.notes.begin(), c.notes.end(), int64_t{0}));
    EXPECT_EQ(view->reserved, 0);
    std::vector<int64_t> notes;
    for (const OpenedNote& n : view->notes) notes.push_back(n.amount);
    EXPECT_EQ(notes, c.notes);
    // A send of 1 base unit goes out, whatever the outsider paid.
    EXPECT_TRUE(chain::make_transfer(wallet().key(0), view->notes, wallet().key(1).address, 1, ""));
  }
}

TEST(LightNodes, AskOrderAndBackOff) {
  using namespace std::chrono_literals;
  // Time starts 1000 s past the clock's epoch, so back-offs can end before or after `now` without
  // going below zero.
  const auto now = std::chrono::steady_clock::time_point{} + 1000s;
  const std::vector<std::string> abc = {"a", "b", "c"};
  std::vector<std::string> many, many_want = {"n19"};
  for (int i = 0; i < 20; ++i) many.push_back("n" + std::to_string(i));
  // The node chosen last comes first, followed by the first `kMaxAsked - 1` of the list.
  many_want.insert(many_want.end(), many.begin(), many.begin() + light::kMaxAsked - 1);
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string chosen;
    std::map<std::string, std::chrono::seconds> resting;  // back-off ends at now + value
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing known: list order", abc, "", {}, abc},
      {"the node chosen last first", abc, "c", {}, {"c", "a", "b"}},
      {"a silent node waits out its back-off", abc, "", {{"a", 5s}}, {"b", "c"}},
      {"a back-off that ends now is over", abc, "", {{"a", 0s}}, abc},
      {"chosen, then silent", abc, "a", {{"a", 5s}}, {"b", "c"}},
      {"all silent: the first to end, alone", abc, "", {{"a", 9s}, {"b", 2s}, {"c", 5s}}, {"b"}},
      {"a long list asks a few", many, "n19", {}, many_want},
  };
  for (const Case& c : cases) {
    light::NodeMemory memory;
    memory.chosen = c.chosen;
    // Each entry holds a count of silences in a row and the time its back-off ends.
    for (const auto& [addr, left] : c.resting) memory.silent[addr] = {1, now + left};
    EXPECT_EQ(light::ask_order(c.candidates, memory, now), c.want) << c.name;
  }
  // 15 s, doubled at each silence in a row, at most 5 minutes.
  const std::pair<uint32_t, int64_t> waits[] = {{1, 15}, {2, 30}, {5, 240}, {6, 300}, {64, 300}};
  for (auto [times, secs] : waits) EXPECT_EQ(light::NodeMemory::back_off(times).count(), secs);
}

// A node that never answers is asked once, then left alone for its back-off; the node that
// answered is asked first. A ping the user cut short holds nothing against its node.
TEST(LightNodes, ASilentNodeIsNotAskedAtEveryChoice) {
  std::vector<std::string> pinged;
  std::atomic<bool> cancel{false};  // once set, the user has ended the wait: no ping answers
  light::Transport t = [&](const light::Call& c) -> std::optional<Bytes> {
    pinged.emplace_back(c.host);
    // Only "good:1" answers, until `cancel` is set.
    if (cancel || c.host != "good:1") return std::nullopt;
    std::string s = R"({"ok":true,"height":3})";
    return Bytes(s.begin(), s.end());
  };
  light::NodeMemory memory;
  memory.cancel = &cancel;
  const std::vector<std::string> list = {"silent:1", "good:1"};
  std::vector<std::string> first = list;
  // The first choice pings every candidate and every default, even after "good:1" answers.
  for (const std::string& d : light::default_nodes()) first.push_back(d);
  ASSERT_TRUE(light::first_node(list, t, &memory));
  EXPECT_EQ(pinged, first);
  pinged.clear();
  ASSERT_TRUE(light::first_node(list, t, &memory));
  // The second choice asks only "good:1": it was chosen last, and the silent ones are resting.
  EXPECT_EQ(pinged, std::vector<std::string>{"good:1"});

  cancel = true;
  EXPECT_FALSE(light::first_node(list, t, &memory));
  // A ping cut short by `cancel` is not counted as a silence against the node.
  EXPECT_FALSE(memory.silent.contains("good:1"));
}

TEST(LightNodes, ABusyNodeIsAskedAgainWithinTheBound) {
  using namespace std::chrono_literals;
  codec::Tx t;
  t.type = 2;
  t.inputs.push_back(codec::TxInput{});
  t.outputs.push_back(foreign(5));
  const std::string txid = hex::encode(codec::txid(t));
  const std::string busy = R"({"error":"Node is busy. Try again shortly.","ok":false})";
  const std::string busy_text = "Node is busy. Try again shortly.";
  struct Reply {
    uint16_t status;
    std::optional<std::string> body;  // none: sent whole, no reply
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // the last one repeats
    std::string want;            // "=" + txid for success
    size_t calls;                // 0: at least two
    std::chrono::milliseconds bound = 8000ms;
  };
  // A 503 with the busy text is asked again until the node takes the transfer, refuses it, gives
  // no answer or the bound runs out. A 400 is final even with the busy text. A reply that was sent
  // whole with no answer gives `kNoAnswer`.
  const Case cases[] = {
      {"busy, busy, taken", {{503, busy}, {503, busy}, {200, R"({"ok":true})"}}, "=" + txid, 3},
      {"busy, then refused", {{503, busy}, {400, R"({"ok":false,"error":"No."})"}}, "No.", 2},
      {"busy, then no reply", {{503, busy}, {0, std::nullopt}}, std::string(light::kNoAnswer), 2},
      {"busy until the bound runs out", {{503, busy}}, busy_text, 0, 250ms},
      {"a refusal is not asked again", {{400, busy}}, busy_text, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    light::Transport tr = [&](const light::Call& call) -> std::optional<Bytes> {
      // Calls past the end of `replies` keep getting the last reply.
      const Reply& r = c.replies[std::min(calls++, c.replies.size() - 1)];
      EXPECT_EQ(Bytes(call.body.begin(), call.body.end()), codec::encode_tx_signed(t));
      // Both `status` and `sent` may be null, so they are written only when given.
      if (call.status != nullptr) *call.status = r.status;
      if (!r.body) {
        if (call.sent != nullptr) *call.sent = true;
        return std::nullopt;
      }
      return Bytes(r.body->begin(), r.body->end());
    };
    auto r = light::submit_to("n:1", t, tr, nullptr, c.bound);
    EXPECT_EQ(r ? "=" + *r : r.error().text(), c.want);
    EXPECT_TRUE(c.calls == 0 ? calls >= 2 : calls == c.calls) << calls << " calls";
  }
}

// The wallet keeps the signed bytes of a send until the chain holds it; a sync that finds
// it neither in the chain nor in the node's mempool gives the node the same bytes again.
TEST(LightSync, ASendNoNodeHoldsGoesOutAgain) {
  const codec::TxOutput mine = pay(0, 500000);
  FakeNode node;
  node.blocks = empty_chain(2);
  node.blocks[1] = block(1, {tx(1, {}, {mine})});
  Book synced = wallet().blank;
  auto view = sync_with(node, synced);
  ASSERT_TRUE(view);
  // A real signed transfer of 100 000 from the note of 500 000. Its raw bytes are remembered with
  // the send.
  auto sent =
      chain::make_transfer(wallet().key(0), view->notes, wallet().key(1).address, 100000, "tea");
  ASSERT_TRUE(sent);
  const Bytes raw = codec::encode_tx_signed(*sent);
  const std::string id = hex::encode(codec::txid(*sent));
  walletdb::remember_send(synced, id, 100000, "tea", wallet().key(1).address, raw);
  const int64_t now = sysclock::unix_now();
  struct Case {
    const char* name;
    int64_t age;      // seconds since the bytes last went out
    bool in_mempool;  // the node's mempool holds the transfer
    bool in_chain;    // a block spends its note
    bool posted;      // the same bytes went to the node
    bool kept;        // the book still keeps the bytes
  };
  // The bytes go out again only when the last post was long enough ago and the node holds the
  // transfer in neither its mempool nor its chain. A block that spends the note ends the need, so
  // the raw bytes are dropped.
  const Case cases[] = {
      {"lost by the node", 60, false, false, true, true},
      {"waits in the mempool", 60, true, false, false, true},
      {"sent a moment ago", 5, false, false, false, true},
      {"in the chain", 60, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book = synced;
    // The age is set relative to the real clock, because the sync compares `ts` with the current
    // time.
    book["sends"][id]["ts"] = now - c.age;
    node.posted.clear();
    node.mempool.clear();
    // Drops any block 2 left by the case before, so each case starts from the synced two-block
    // chain.
    node.blocks.resize(2);
    if (c.in_mempool) {
      node.mempool.push_back(tx(0, {nid(mine)}, {}));
      node.mempool.back()["id"] = id;
    }
    if (c.in_chain) node.blocks.push_back(block(2, {tx(2, {nid(mine)}, {})}));
    auto after = sync_with(node, book);
    ASSERT_TRUE(after);
    // The bool sizes the vector to 0 or 1, so a repost is expected exactly once, with the same
    // bytes.
    EXPECT_EQ(node.posted, std::vector<Bytes>(c.posted, raw));
    EXPECT_EQ(after->resent, std::vector<std::string>(c.posted, id));
    const json& send = book["sends"][id];
    EXPECT_EQ(send.contains("raw") ? send["raw"] : json(),
              c.kept ? json(hex::encode(raw)) : json());
  }
}

}  // namespace
