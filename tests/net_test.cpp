/*
 * Tests the node's network layer from its pure parsers up to a live server and the HTTP client.
 * Parsing helpers get tables of texts and expected values. Request framing reads from a scripted
 * read function, and the change queue is driven through Sender and Receiver. Route, status and
 * cache tests call net::route or net::status_json against a chain file written into a fresh
 * directory, then drain the queue to see what a route handed to the node loop. Server tests start
 * a net::Server on a free loopback port and talk to it over raw sockets, and client tests point
 * net::call at one-connection fake servers run on their own threads.
 */
#include "net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "core/codec.h"
#include "core/crypto.h"
#include "core/hex.h"
#include "core/json_text.h"
#include "jpeg.h"
#include "ledger/nft.h"
#include "ledger/state.h"
#include "proc.h"

namespace {

using json = nlohmann::json;
using net::NetMsg;

// ---------------------------------------------------------------------------
// Helpers.

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Copies the bytes unchanged into a string, so reply bodies can be compared with literals and
// byte-exact test data.
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A read function that hands out the given chunks in order (each cut to the asked
// size), then the end of the stream.
struct Script {
  // Chunks are consumed from the front: a chunk longer than the asked size is handed out over
  // several reads, and the rest stays in place for the next read.
  std::vector<std::string> chunks;
  // Index of the chunk being handed out; it only moves forward, past chunks that are used up or
  // were empty to begin with.
  size_t at = 0;
  // Counts every call of the returned function, including the calls that report the end of the
  // stream.
  size_t reads = 0;
  // The returned function captures this, so the Script must outlive every call to it. Returning 0
  // once all chunks are used stands for the peer closing its side of the connection.
  net::ReadFn fn() {
    return [this](uint8_t* buf, size_t n) -> Result<size_t> {
      ++reads;
      while (at < chunks.size() && chunks[at].empty()) ++at;
      if (at == chunks.size()) return 0;
      std::string& c = chunks[at];
      // Example: with chunk "abcdef" and a 4-byte buffer, this read returns "abcd" and leaves
      // "ef", which the next read returns.
      size_t take = std::min(n, c.size());
      std::memcpy(buf, c.data(), take);
      c.erase(0, take);
      return take;
    };
  }
};

// The Script lives on this stack frame until read_request returns, which covers every read made
// through s.fn() during the call.
Result<net::Request> read_script(std::vector<std::string> chunks) {
  Script s{std::move(chunks)};
  return net::read_request(s.fn());
}

// A one-input, one-output transfer whose fixed-size fields are filled with distinct constant
// bytes. Tests change type and extra on top of it for mints, and StatusMempoolEntries checks the
// hex of these note ids in the status document.
codec::Tx transfer_tx(uint64_t ts) {
  codec::Tx tx;
  tx.type = codec::kTxTransfer;
  tx.timestamp = ts;
  codec::TxInput in;
  in.note_id.fill(0x21);
  in.nullifier.fill(0x22);
  in.sig.fill(0x23);
  tx.inputs.push_back(in);
  codec::TxOutput out;
  out.stealth_tag.fill(0x31);
  out.eph_pub.fill(0x32);
  out.auth_pk.fill(0x33);
  out.ciphertext = {1, 2, 3};
  tx.outputs.push_back(out);
  return tx;
}

// A chain file of `n` blocks of heights 0..n-1, each with one small transaction.
std::string chain_bytes(size_t n) {
  // The four-byte file header; BlockPagesThroughTheRoute shows that a header with a different last
  // byte is refused as not a chain file.
  std::string out("QUV\x01", 4);
  // Each block records the hash of the block before it in prev, so the blocks form a chain in
  // height order.
  Hash32 prev{};
  for (size_t i = 0; i < n; ++i) {
    codec::Block b;
    b.height = i;
    b.timestamp = 1700000000 + i;
    b.prev = prev;
    b.txs.push_back(transfer_tx(i));
    // The hash is taken over the encoded header, so it must come after height, timestamp, prev and
    // txs are set. It must also come before encode_record and before prev moves on to this block.
    b.hash = codec::block_hash(codec::encode_header(b));
    prev = b.hash;
    // Records are appended back to back after the header, in height order.
    Bytes rec = codec::encode_record(b);
    out.append(rec.begin(), rec.end());
  }
  return out;
}

using proc::ScopedEnv;

// A node's files in a fresh directory: the chain file, its state file, its NFT store.
class NodeFiles : public ::testing::Test {
 protected:
  // Every test starts with a ten-block chain, heights 0 to 9, in its own temporary directory.
  // crypto::init runs first so that later signing and address encoding have the library ready.
  void SetUp() override {
    crypto::init();
    // The state file and the NFT image directory are derived from this path by state::path_for and
    // nft::dir, so all three live beside each other in dir_.
    chain_ = (dir_ / "quv.chain").string();
    ASSERT_TRUE(proc::spit(chain_, chain_bytes(10)));
  }
  void write_state(const std::string& text) {
    // Overwrites the node's state file with exactly the given text, which may be broken JSON on
    // purpose.
    ASSERT_TRUE(proc::spit(state::path_for(chain_), text));
  }
  // The request's head is only its request line, with no header lines, so routes see no
  // Content-Length or Range. local stands for whether the client counts as this machine and
  // defaults to true. The request goes straight to net::route with this fixture's Sender, so any
  // change lands in rx_.
  net::Reply call(const std::string& line, std::string_view body = "", bool local = true) {
    net::Request req;
    req.line = line;
    req.head = line;
    req.body = to_bytes(body);
    return net::route(req, chain_, tx_, local);
  }
  // Checks the status and the JSON content type before parsing. json::parse throws on a body that
  // is not JSON, which fails the test at this call.
  json call_json(const std::string& line, std::string_view body = "", uint16_t status = 200,
                 bool local = true) {
    net::Reply r = call(line, body, local);
    EXPECT_EQ(r.status, status) << line;
    EXPECT_EQ(r.content_type, "application/json") << line;
    return json::parse(r.body.begin(), r.body.end());
  }
  // Takes everything the routes have queued so far, which leaves the queue empty for the next step
  // of a test.
  std::vector<NetMsg> queued() { return rx_.drain(); }

  // Declared before chain_, so the directory exists by the time SetUp builds paths inside it.
  proc::TempDir dir_;
  std::string chain_;
  // Must be declared before tx_ and rx_: members are initialised in declaration order, and the two
  // references bind into this pair.
  std::pair<net::Sender, net::Receiver> channel_ = net::channel();
  net::Sender& tx_ = channel_.first;
  net::Receiver& rx_ = channel_.second;
};

// ---------------------------------------------------------------------------
// Pure pieces.

TEST(NetParse, DecimalNumbersAndContentLength) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  // parse_u64 accepts one leading plus sign and leading zeros. It refuses empty text, a bare sign,
  // a minus, trailing or leading junk including a space, a doubled plus, and 18446744073709551616,
  // which is one past UINT64_MAX.
  const Case numbers[] = {
      {"0", 0},
      {"12", 12},
      {"+12", 12},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"++1", std::nullopt},
      {"007", 7},
  };
  for (const auto& c : numbers) EXPECT_EQ(net::parse_u64(c.text), c.want) << c.text;

  struct Len {
    const char* head;
    uint64_t want;
  };
  // The header name is matched without regard to case, spaces and tabs around the value are
  // trimmed, and a trailing carriage return is tolerated. The last Content-Length line wins even
  // when its value is bad: "3" followed by "x" gives 0. Names with a prefix or a space before the
  // colon do not match, and a missing or unparsable value gives 0.
  const Len lens[] = {
      {"POST /tx HTTP/1.1\r\nContent-Length: 5", 5},
      {"POST /tx HTTP/1.1\r\ncontent-length:+12", 12},
      {"POST /tx HTTP/1.1\r\nCONTENT-LENGTH: \t 7 \r", 7},
      {"POST /tx HTTP/1.1\r\nContent-Length: -1", 0},
      {"POST /tx HTTP/1.1\r\nContent-Length: 1x", 0},
      {"POST /tx HTTP/1.1\r\nContent-Length:", 0},
      {"POST /tx HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9", 9},
      {"POST /tx HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: x", 0},
      {"POST /tx HTTP/1.1\r\nX-Content-Length: 3", 0},
      {"POST /tx HTTP/1.1\r\nContent-Length : 3", 0},
      {"POST /tx HTTP/1.1", 0},
  };
  for (const auto& c : lens) EXPECT_EQ(net::content_length(c.head), c.want) << c.head;
}

TEST(NetParse, QueryNumbers) {
  struct Case {
    const char* line;
    const char* key;
    std::optional<uint64_t> want;
  };
  // The first occurrence of the key wins even when its value does not parse, so "from=x&from=7"
  // gives nothing. A key matches only as a whole name ("fromage" is not "from"), and '#' ends the
  // value. An empty value, a second '=' or a second '?' ("1?from=2") refuses. A tab also separates
  // the method from the target.
  const Case cases[] = {
      {"GET /blocks?from=5&limit=7 HTTP/1.1", "from", 5},
      {"GET /blocks?from=5&limit=7 HTTP/1.1", "limit", 7},
      {"GET /blocks?from=5&from=7 HTTP/1.1", "from", 5},
      {"GET /blocks?from=x&from=7 HTTP/1.1", "from", std::nullopt},
      {"GET /blocks?x&from=+3 HTTP/1.1", "from", 3},
      {"GET /blocks?from=3#frag HTTP/1.1", "from", 3},
      {"GET /blocks?fromage=1&from=2 HTTP/1.1", "from", 2},
      {"GET /blocks?from= HTTP/1.1", "from", std::nullopt},
      {"GET /blocks?from=1=2 HTTP/1.1", "from", std::nullopt},
      {"GET /blocks?from HTTP/1.1", "from", std::nullopt},
      {"GET /blocks HTTP/1.1", "from", std::nullopt},
      {"GET", "from", std::nullopt},
      {"", "from", std::nullopt},
      {"GET\t/blocks?limit=4", "limit", 4},
      {"GET /a?b=1?from=2 HTTP/1.1", "b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::query_u64(c.line, c.key), c.want) << c.line;
}

TEST(NetParse, NftTargetsAndLoopback) {
  // Sixty-four upper-case hex digits; the target comes back lower-cased.
  const std::string upper(64, 'A');
  struct Case {
    std::string line, want;
  };
  // The target is lower-cased and cut at '?' or at the next '/'. A doubled "/nft/" prefix is
  // passed over once, so "/nft//nft/abc/def" gives "abc". A target without a slash comes back as
  // it is, while another path gives nothing.
  const Case targets[] = {
      {"GET /nft/" + upper + "?x=1 HTTP/1.1", std::string(64, 'a')},
      {"GET /nft/ HTTP/1.1", ""},
      {"GET /nft//nft/abc/def HTTP/1.1", "abc"},
      {"GET /nft/abc?x HTTP/1.1", "abc"},
      {"GET", ""},
      {"GET /other/abc HTTP/1.1", ""},
      {"GET abc HTTP/1.1", "abc"},
  };
  for (const auto& c : targets) EXPECT_EQ(net::nft_target(c.line), c.want) << c.line;

  struct Addr {
    const char* ip;
    bool local;
  };
  const Addr addrs[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true}, {"::1", true},
      {"::ffff:127.0.0.2", true}, {"10.0.0.5", false},   {"128.0.0.1", false},
      {"::ffff:10.0.0.1", false}, {"::2", false},        {"", false},
      {"localhost", false},
  };
  for (const auto& a : addrs) EXPECT_EQ(net::is_loopback(a.ip), a.local) << a.ip;
}

TEST(NetParse, ReplyHeadAndHostNormalisation) {
  // The head is byte for byte: status line, type, length, then Connection: close and the open CORS
  // header, ending in a blank line.
  EXPECT_EQ(net::reply_head(200, "application/json", 11),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
            "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n");
  // Each of these statuses gets the same reason text, ERR.
  for (uint16_t status : {400, 403, 404, 500}) {
    EXPECT_TRUE(net::reply_head(status, "x", 0)
                    .starts_with("HTTP/1.1 " + std::to_string(status) + " ERR\r\n"));
  }
  struct Case {
    const char *in, *want;
  };
  const Case hosts[] = {
      {"  http://127.0.0.1:19191 \n", "127.0.0.1:19191"},
      {"https://127.0.0.1:19191", "127.0.0.1:19191"},
      {"http://http://127.0.0.1:19191", "127.0.0.1:19191"},
      {"http://https://h:1", "h:1"},
      {"https://http://h:1", "http://h:1"},
      {"HTTP://h:1", "HTTP://h:1"},
  };
  for (const auto& c : hosts) EXPECT_EQ(net::normalize_host(c.in), c.want) << c.in;
}

// Header name and unit are matched without regard to case, and the last Range line wins. Unlike
// Content-Length, a plus sign is refused, and a start past the 64-bit range gives no range.
TEST(NetParse, RangeAndContentRangeHeaders) {
  // Only "bytes=N-" is a range we serve; every other form is answered whole.
  const std::pair<std::string, std::optional<uint64_t>> ranges[] = {
      {"GET /chain HTTP/1.1\r\nRange: bytes=123-", 123},
      {"GET /chain HTTP/1.1\r\nrange:  BYTES=0- ", 0},
      {"GET /chain HTTP/1.1\r\nRange: bytes=5-\r\nRange: bytes=9-", 9},
      {"GET /chain HTTP/1.1", std::nullopt},
      {"GET /chain HTTP/1.1\r\nRange: bytes=5-9", std::nullopt},
      {"GET /chain HTTP/1.1\r\nRange: bytes=-9", std::nullopt},
      {"GET /chain HTTP/1.1\r\nRange: bytes=+5-", std::nullopt},
      {"GET /chain HTTP/1.1\r\nRange: bytes=1-,5-", std::nullopt},
      {"GET /chain HTTP/1.1\r\nRange: items=5-", std::nullopt},
      {"GET /chain HTTP/1.1\r\nRange: bytes=99999999999999999999-", std::nullopt},
  };
  for (const auto& [head, want] : ranges) EXPECT_EQ(net::range_start(head), want) << head;

  using CR = net::ContentRange;
  const std::pair<std::string, std::optional<CR>> replies[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-99/100", CR{10, 99, 100}},
      {"HTTP/1.1 206 Partial Content\r\ncontent-range:bytes 0-0/1", CR{0, 0, 1}},
      {"HTTP/1.1 416 ERR\r\nContent-Range: bytes */100", std::nullopt},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-100/100", std::nullopt},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 11-10/100", std::nullopt},
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: 10-99/100", std::nullopt},
      {"HTTP/1.1 200 OK", std::nullopt},
  };
  for (const auto& [head, want] : replies) EXPECT_EQ(net::content_range(head), want) << head;
}

TEST(NetRead, RequestFraming) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string error;  // empty: read succeeds
    std::string line;
    std::string body;
  };
  // The prefix "GET /status HTTP/1.1\r\nX: " is 25 bytes, so the head is 32769 bytes with no
  // terminator: one past the 32768 that the check after the table shows is still waited on.
  const std::string big_head = "GET /status HTTP/1.1\r\nX: " + std::string(32769 - 25, 'a');
  // The prefix "POST /tx HTTP/1.1\r\nX: " is 22 bytes, making 32740 in all. The next chunk pushes
  // the bytes read past the head limit, but the terminator ends at 32744, within it, so the
  // request is accepted. With no Content-Length the trailing bytes are not read as a body.
  const std::string near_limit = "POST /tx HTTP/1.1\r\nX: " + std::string(32740 - 22, 'b');
  // A line may end in a bare LF, invalid UTF-8 becomes U+FFFD, and bytes past Content-Length are
  // dropped. A body cut short by the end of the stream is kept as it is, and no Content-Length
  // means no body. 400000 is the largest body read; 400001 is refused from the header alone.
  const Case cases[] = {
      {"plain get", {"GET /status HTTP/1.1\r\nHost: x\r\n\r\n"}, "", "GET /status HTTP/1.1", ""},
      {"terminator split", {"GET / HTTP/1.1\r", "\n\r", "\n"}, "", "GET / HTTP/1.1", ""},
      {"byte by byte", {"G", "E", "T", " ", "/", "\r", "\n", "\r", "\n"}, "", "GET /", ""},
      {"empty head", {"\r\n\r\n"}, "", "", ""},
      {"lf line end", {"GET /x\nA: b\r\n\r\n"}, "", "GET /x", ""},
      {"invalid utf-8", {"GET /\xff HTTP/1.1\r\n\r\n"}, "", "GET /\xEF\xBF\xBD HTTP/1.1", ""},
      {"body in same chunk",
       {"POST /tx\r\nContent-Length: 3\r\n\r\nabcdef"},
       "",
       "POST /tx",
       "abc"},
      {"body later",
       {"POST /tx\r\nContent-Length: 5\r\n\r\nab", "cd", "efgh"},
       "",
       "POST /tx",
       "abcde"},
      {"short body then end", {"POST /tx\r\nContent-Length: 9\r\n\r\nabc"}, "", "POST /tx", "abc"},
      {"length zero ignores bytes", {"POST /tx\r\n\r\nabc"}, "", "POST /tx", ""},
      {"plus length", {"POST /tx\r\ncontent-length:+2\r\n\r\nxyz"}, "", "POST /tx", "xy"},
      {"no terminator", {"GET /status HTTP/1.1\r\n"}, "incomplete headers", "", ""},
      {"nothing at all", {}, "incomplete headers", "", ""},
      {"headers too large", {big_head}, "headers too large", "", ""},
      {"terminator inside the last chunk",
       {near_limit, "\r\n\r\n" + std::string(5000, 'z')},
       "",
       "POST /tx HTTP/1.1",
       ""},
      {"body limit",
       {"POST /tx\r\nContent-Length: 400000\r\n\r\n" + std::string(400000, 'q')},
       "",
       "POST /tx",
       std::string(400000, 'q')},
      {"body too large", {"POST /tx\r\nContent-Length: 400001\r\n\r\n"}, "body too large", "", ""},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh Script, so chunks are never shared between cases.
    auto req = read_script(c.chunks);
    if (!c.error.empty()) {
      ASSERT_FALSE(req) << c.name;
      EXPECT_EQ(req.error().to_string(), c.error) << c.name;
      continue;
    }
    // gtest builds the message only when the assertion fails, so req.error() is called only on a
    // failed read.
    ASSERT_TRUE(req) << c.name << ": " << req.error().to_string();
    EXPECT_EQ(req->line, c.line) << c.name;
    EXPECT_EQ(to_string(req->body), c.body) << c.name;
  }

  // Exactly 32768 bytes without the terminator still waits for more.
  Script s{{std::string(32768, 'h'), "\r\n\r\n"}};
  auto req = net::read_request(s.fn());
  ASSERT_TRUE(req);
  // The head excludes the terminator, so its size is exactly the 32768 bytes sent before it.
  EXPECT_EQ(req->head.size(), 32768u);

  // A failed read fails the request.
  auto broken = net::read_request([](uint8_t*, size_t) -> Result<size_t> {
    return fail("Connection reset by peer (os error 104)");
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "Connection reset by peer (os error 104)");
}

TEST(NetChannel, QueuesInOrderAndRefusesWhenReceiverIsGone) {
  auto [tx, rx] = net::channel();
  // An empty queue gives nothing rather than blocking.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(tx.send(NetMsg{NetMsg::Seal{}}), net::Sent::kQueued);
  // A copied Sender feeds the same queue as the one it was copied from.
  net::Sender copy = tx;
  EXPECT_EQ(copy.send(NetMsg{NetMsg::Tx{{1, 2}}}), net::Sent::kQueued);
  EXPECT_EQ(tx.send(NetMsg{NetMsg::Drop{}}), net::Sent::kQueued);
  // Messages from one source come out in the order they were sent.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<NetMsg::Seal>(first->msg));
  auto rest = rx.drain();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(std::get<NetMsg::Tx>(rest[0].msg).raw, (Bytes{1, 2}));
  EXPECT_TRUE(std::holds_alternative<NetMsg::Drop>(rest[1].msg));
  EXPECT_TRUE(rx.drain().empty());
  { net::Receiver gone = std::move(rx); }
  EXPECT_EQ(tx.send(NetMsg{NetMsg::Seal{}}), net::Sent::kClosed);
  // A default-made Sender is tied to no queue and reports kClosed.
  EXPECT_EQ(net::Sender().send(NetMsg{NetMsg::Seal{}}), net::Sent::kClosed);

  // Many senders on many threads lose nothing.
  auto [tx2, rx2] = net::channel();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread sends under its own address, so the four are separate sources to the queue. The
    // expected total of 2000 means every one of the 500 × 4 sends was admitted.
    threads.emplace_back([from = tx2.from("10.0.0." + std::to_string(t))] {
      for (int i = 0; i < 500; ++i) from.send(NetMsg{NetMsg::Seal{}});
    });
  }
  size_t got = 0;
  // All threads are joined before the drain, so one drain sees every message.
  for (auto& t : threads) t.join();
  got += rx2.drain().size();
  EXPECT_EQ(got, 2000u);
}

TEST(NetChannel, EachSourceHasAFairShareOnceTheQueueIsThreeQuartersFull) {
  constexpr size_t kM = net::kQueueMessages;
  constexpr size_t kB = net::kQueueBytes;
  // Integer division comes first: were kM 10, kQ would be 10 / 4 * 3 = 6, not 7.
  constexpr size_t kQ = kM / 4 * 3;
  constexpr size_t kQB = kB / 4 * 3;
  // all is the whole queue's use and mine is the asking source's use, each given as messages and
  // then bytes. others is how many other sources hold messages, and cost is the new message's
  // bytes.
  struct Case {
    const char* name;
    net::QueueUse all, mine;
    size_t others, cost;
    bool admitted;
  };
  // A lone source is admitted while it holds fewer than three quarters of the messages or bytes,
  // and a newcomer gets in even then. Beside one other source a source is held to a third of the
  // messages, but a source with nothing gets in beside two. The whole queue never passes kM
  // messages or kB bytes.
  const Case cases[] = {
      {"empty queue", {0, 0}, {0, 0}, 0, 100, true},
      {"one source up to three quarters of the messages", {kQ - 1, 0}, {kQ - 1, 0}, 0, 1, true},
      {"one source not past three quarters", {kQ, 0}, {kQ, 0}, 0, 1, false},
      {"one source not past three quarters of the bytes", {1, kQB}, {1, kQB}, 0, 1, false},
      {"a newcomer beside a source that holds three quarters", {kQ, kQB}, {0, 0}, 1, 500, true},
      {"the flooder once another source waits", {kQ + 1, 100}, {kQ, 50}, 1, 1, false},
      {"a second source up to a third", {kM / 2 + kM / 3 - 1, 0}, {kM / 3 - 1, 0}, 1, 1, true},
      {"a second source not past a third", {kM / 2 + kM / 3, 0}, {kM / 3, 0}, 1, 1, false},
      {"a third source beside two", {kM - kM / 8, kB / 2}, {0, 0}, 2, 1000, true},
      {"never past the bound", {kM, 0}, {0, 0}, 3, 1, false},
      {"never past the byte bound", {10, kB - 10}, {0, 0}, 3, 11, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net::fair_admit(c.all, c.mine, c.others, c.cost), c.admitted) << c.name;
  }
}

TEST(NetChannel, AFloodFromOneAddressLeavesRoomAndTurnsForOthers) {
  auto [tx, rx] = net::channel();
  // The two loopback addresses are separate sources, since source_key keeps a whole IPv4 address.
  const net::Sender flood = tx.from("127.0.0.1"), honest = tx.from("127.0.0.2");
  size_t queued = 0;
  while (flood.send(NetMsg{NetMsg::Tx{{1}}}) == net::Sent::kQueued) ++queued;
  EXPECT_EQ(queued, net::kQueueMessages / 4 * 3);
  // The other machine is taken at once, and the flooder no longer.
  EXPECT_EQ(honest.send(NetMsg{NetMsg::Tx{{2}}}), net::Sent::kQueued);
  // Now that another source holds a message, the flooder's share is smaller than what it holds, so
  // it is refused as full.
  EXPECT_EQ(flood.send(NetMsg{NetMsg::Tx{{1}}}), net::Sent::kFull);
  EXPECT_EQ(honest.send(NetMsg{NetMsg::Tx{{3}}}), net::Sent::kQueued);
  // The node loop takes the sources in turn: the honest requests come second and fourth,
  // not after two thousand of the flooder's.
  std::vector<NetMsg> order = rx.drain();
  ASSERT_EQ(order.size(), queued + 2);
  EXPECT_EQ(std::get<NetMsg::Tx>(order[1].msg).raw, Bytes{2});
  EXPECT_EQ(std::get<NetMsg::Tx>(order[3].msg).raw, Bytes{3});
  // Sources that send one message at a time are taken in arrival order.
  for (uint8_t i = 0; i < 6; ++i) tx.from(std::to_string(i % 3)).send(NetMsg{NetMsg::Tx{{i}}});
  order = rx.drain();
  ASSERT_EQ(order.size(), 6u);
  for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(std::get<NetMsg::Tx>(order[i].msg).raw, Bytes{i});
}

TEST(NetChannel, SourceKeys) {
  // IPv4-mapped addresses become plain IPv4. IPv6 addresses are reduced to their /64 prefix, with
  // the four groups written out in full, so ::1 gives "0:0:0:0::/64". The empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "0:0:0:0::/64"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(net::source_key(in), out) << in;
}

// ---------------------------------------------------------------------------
// Routes, without a socket.

TEST_F(NodeFiles, ChangeRoutesQueueAndAnswerOk) {
  struct Case {
    std::string line, body;
    std::function<void(const NetMsg&)> check;
  };
  // Bodies that are not JSON, or that start with a byte order mark, still queue an Ack with empty
  // fields. Non-string fields become empty, and string fields are kept untrimmed. The reward
  // address is trimmed of whitespace including a no-break space, peers keeps only string entries
  // untrimmed, and /tx queues the body bytes as they are, NUL included.
  const Case cases[] = {
      {"POST /ack HTTP/1.1", "not json",
       [](const NetMsg& m) {
         auto& a = std::get<NetMsg::Ack>(m.msg);
         EXPECT_EQ(a.txid, "");
         EXPECT_EQ(a.node_id, "");
       }},
      {"POST /ack HTTP/1.1", "\xEF\xBB\xBF{\"txid\":\"ab\",\"node_id\":\"n1\"}",
       [](const NetMsg& m) {  // a byte order mark makes the body no JSON text
         auto& a = std::get<NetMsg::Ack>(m.msg);
         EXPECT_EQ(a.txid, "");
         EXPECT_EQ(a.node_id, "");
       }},
      {"POST /ack HTTP/1.1", R"({"txid":" ab ","node_id":5})",
       [](const NetMsg& m) {
         auto& a = std::get<NetMsg::Ack>(m.msg);
         EXPECT_EQ(a.txid, " ab ");
         EXPECT_EQ(a.node_id, "");
       }},
      {"POST /reward HTTP/1.1", R"({"address":" \u00a0quv1xyz\n"})",
       [](const NetMsg& m) { EXPECT_EQ(std::get<NetMsg::SetReward>(m.msg).address, "quv1xyz"); }},
      {"POST /reward HTTP/1.1", "[1,2]",
       [](const NetMsg& m) { EXPECT_EQ(std::get<NetMsg::SetReward>(m.msg).address, ""); }},
      {"POST /peers HTTP/1.1", R"({"peers":["a:1",2," b:2 ",null]})",
       [](const NetMsg& m) {
         EXPECT_EQ(std::get<NetMsg::SetPeers>(m.msg).peers,
                   (std::vector<std::string>{"a:1", " b:2 "}));
       }},
      {"POST /peers HTTP/1.1", R"({"peers":"a:1"})",
       [](const NetMsg& m) { EXPECT_TRUE(std::get<NetMsg::SetPeers>(m.msg).peers.empty()); }},
      {"POST /tx HTTP/1.1", std::string("\x02\x00raw", 5),
       [](const NetMsg& m) {
         EXPECT_EQ(std::get<NetMsg::Tx>(m.msg).raw, to_bytes(std::string("\x02\x00raw", 5)));
       }},
      {"POST /tx", "",
       [](const NetMsg& m) { EXPECT_TRUE(std::get<NetMsg::Tx>(m.msg).raw.empty()); }},
      {"POST /seal HTTP/1.1", "",
       [](const NetMsg& m) { EXPECT_TRUE(std::holds_alternative<NetMsg::Seal>(m.msg)); }},
      {"POST /drop HTTP/1.1", "",
       [](const NetMsg& m) { EXPECT_TRUE(std::holds_alternative<NetMsg::Drop>(m.msg)); }},
  };
  // Each change route answers {"ok":true} and queues exactly one message. queued() empties the
  // queue, so every case starts from nothing.
  for (const auto& c : cases) {
    net::Reply r = call(c.line, c.body);
    EXPECT_EQ(r.status, 200) << c.line;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(to_string(r.body), R"({"ok":true})") << c.line;
    auto msgs = queued();
    ASSERT_EQ(msgs.size(), 1u) << c.line;
    c.check(msgs[0]);
  }
}

// A client that posts the largest bodies as fast as it is answered fills the queue to its
// bound and no further; every change request is then refused as busy until the node loop
// drains the queue.
TEST_F(NodeFiles, AFloodOfChangeRequestsStopsAtTheQueueBound) {
  // The busy refusal's exact body, keys in sorted order.
  const std::string busy = R"({"error":"Node is busy. Try again shortly.","ok":false})";
  // The largest body the request reader accepts, so each accepted post takes as many queue bytes
  // as a request can.
  const std::string junk(net::kMaxBodyBytes, 'j');
  size_t accepted = 0;
  // Counts accepted posts and checks that each refusal is 503 with the busy body; the loop goes on
  // past refusals.
  for (int i = 0; i < 100; ++i) {
    net::Reply r = call("POST /tx HTTP/1.1", junk);
    if (r.status == 200) {
      ++accepted;
      continue;
    }
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(to_string(r.body), busy);
  }
  // At least one of the hundred largest bodies was refused, so the byte bound was reached.
  ASSERT_LT(accepted, 100u);
  // Small requests fill what room is left, up to the bound on their number.
  for (size_t i = 0; i <= net::kQueueMessages && call("POST /seal").status == 200; ++i) {
  }

  // A well-formed mint whose image is stored, so the refusal below can come only from the full
  // queue and not from the mint checks.
  Bytes jpeg = testjpeg::make(4, 4);
  ASSERT_TRUE(nft::ingest(nft::dir(chain_), jpeg));
  Key32 pk;
  pk.fill(9);
  codec::Tx mint = transfer_tx(77);
  mint.type = codec::kTxNftMint;
  const Hash32 image = hashing::h32(jpeg);
  // extra is the 32 raw bytes of the image hash followed by the owner's address text.
  mint.extra = to_bytes(std::string(image.begin(), image.end()) + crypto::encode_address(pk));
  const std::string mint_body =
      R"({"raw":")" + hex::encode(codec::encode_tx_signed(mint)) + R"("})";
  // Every change route, the mint included, is refused as busy while the queue is full.
  const std::pair<std::string, std::string> routes[] = {
      {"POST /tx", "x"},  {"POST /ack", "{}"}, {"POST /reward", "{}"},        {"POST /peers", "{}"},
      {"POST /seal", ""}, {"POST /drop", ""},  {"POST /nft/mint", mint_body},
  };
  for (const auto& [line, body] : routes) {
    net::Reply r = call(line, body);
    EXPECT_EQ(r.status, 503) << line;
    EXPECT_EQ(to_string(r.body), busy) << line;
  }

  // Nothing was lost or added: the queued transactions are exactly the accepted ones, and the
  // queue stays within both of its bounds.
  const std::vector<NetMsg> held = queued();
  EXPECT_LE(held.size(), net::kQueueMessages);
  size_t tx_bytes = 0, txs = 0;
  for (const NetMsg& m : held) {
    if (const auto* t = std::get_if<NetMsg::Tx>(&m.msg)) {
      tx_bytes += t->raw.size();
      ++txs;
    }
  }
  EXPECT_EQ(txs, accepted);
  EXPECT_LE(tx_bytes, net::kQueueBytes);
  // Drained, the queue takes requests again.
  EXPECT_EQ(call("POST /tx", junk).status, 200);
}

TEST_F(NodeFiles, ControlRoutesAreForThisMachineOnly) {
  // A client that is not this machine is refused with 403 on each control route, and nothing is
  // queued.
  for (const char* line : {"POST /reward", "POST /peers", "POST /seal", "POST /drop"}) {
    net::Reply r = call(line, R"({"address":"x","peers":["a:1"]})", false);
    EXPECT_EQ(r.status, 403) << line;
    EXPECT_EQ(to_string(r.body),
              R"({"error":"Control routes are only served on this machine.","ok":false})");
    EXPECT_TRUE(queued().empty()) << line;
  }
  // Peers and wallets still reach the routes they need from elsewhere.
  EXPECT_EQ(call("POST /tx", "abc", false).status, 200);
  EXPECT_EQ(call("POST /ack", "{}", false).status, 200);
  EXPECT_EQ(call("GET /status", "", false).status, 200);
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(NodeFiles, RouteOrderAndBanner) {
  // "Ú" is two bytes in UTF-8, so the banner is 173 bytes; the size assertion pins its exact text.
  const std::string banner =
      "QÚV node 19191\nGET /status\nGET /blocks?from=\nGET /chain\nGET /nft\nGET /nft/{hash}\n"
      "POST /nft\nPOST /nft/mint\nPOST /tx\nPOST /ack\nPOST /reward\nPOST /peers\nPOST /seal\n"
      "POST /drop\n";
  ASSERT_EQ(banner.size(), 173u);
  // Method matching is case-sensitive. An empty line, the root path, an unknown method and a
  // leading space all fall through to the banner with status 200.
  for (const char* line :
       {"get /status HTTP/1.1", "", "GET / HTTP/1.1", "PUT /tx", " GET /status"}) {
    net::Reply r = call(line);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(to_string(r.body), banner) << line;
  }
  // /statusfoo is matched by its /status prefix and answered with the status document.
  json status = call_json("GET /statusfoo HTTP/1.1");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["port"], 19191);

  // POST /nft/other is an upload.
  json up = call_json("POST /nft/other HTTP/1.1", "PNG....", 400);
  EXPECT_EQ(up.dump(), R"({"error":"Not a JPEG.","ok":false})");
}

TEST_F(NodeFiles, NftImagesListAndServe) {
  Bytes jpeg = testjpeg::make(8, 6);
  std::string hash = hex::encode(hashing::h32(jpeg));
  // An empty image store lists no hashes; the body is compact with sorted keys.
  EXPECT_EQ(call_json("GET /nft HTTP/1.1").dump(), R"({"count":0,"hashes":[],"ok":true})");

  // Storing returns the image's hash, byte count and dimensions, and the 8 × 6 image reports width
  // 8 and height 6.
  json stored = call_json("POST /nft HTTP/1.1", to_string(jpeg));
  EXPECT_EQ(stored.dump(), R"({"bytes":)" + std::to_string(jpeg.size()) + R"(,"hash":")" + hash +
                               R"(","height":6,"ok":true,"width":8})");
  EXPECT_EQ(call_json("GET /nft HTTP/1.1").dump(),
            R"({"count":1,"hashes":[")" + hash + R"("],"ok":true})");

  std::string upper = hash;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The plain hash, an upper-case hash with a query, and a doubled prefix with a trailing segment
  // all find the same image, served with its stored bytes.
  for (const std::string& line :
       {"GET /nft/" + hash + " HTTP/1.1", "GET /nft/" + upper + "?x=1 HTTP/1.1",
        "GET /nft//nft/" + hash + "/more HTTP/1.1"}) {
    net::Reply r = call(line);
    EXPECT_EQ(r.status, 200) << line;
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(r.body, jpeg);
  }
  struct Miss {
    std::string line, error;
  };
  // An empty or non-hex target is "Bad NFT hash.", while a well-formed hash with no stored image
  // is "not found"; both are 404.
  const Miss misses[] = {
      {"GET /nft/ HTTP/1.1", "Bad NFT hash."},
      {"GET /nft/" + std::string(64, '0') + " HTTP/1.1", "NFT image not found."},
      {"GET /nft/xyz HTTP/1.1", "Bad NFT hash."},
  };
  for (const auto& m : misses) {
    json j = call_json(m.line, "", 404);
    EXPECT_EQ(j.dump(), R"({"error":")" + m.error + R"(","ok":false})") << m.line;
  }
}

TEST_F(NodeFiles, MintChecksInOrder) {
  Bytes jpeg = testjpeg::make(4, 4);
  Hash32 image = hashing::h32(jpeg);
  Key32 pk;
  pk.fill(9);
  std::string owner = crypto::encode_address(pk);

  // Signs a transfer-shaped transaction with the given type and extra, and gives it as hex, which
  // is the form the mint route reads.
  auto mint_hex = [&](uint8_t type, Bytes extra) {
    codec::Tx tx = transfer_tx(77);
    tx.type = type;
    tx.extra = std::move(extra);
    return hex::encode(codec::encode_tx_signed(tx));
  };
  Bytes good_extra = to_bytes(std::string(image.begin(), image.end()) + owner);
  // The text ends just after the opening quote of reward_address, so each expected reply appends
  // the address and the closing characters.
  const std::string fee_refusal =
      R"({"error":"NFT mint costs 0,25000 QÚV. The fee goes to this node's reward address. )"
      R"(Submit a signed mint transaction.","fee":25000,"ok":false,"reward_address":")";

  struct Case {
    std::string body, want;
  };
  // Checks run in this order. A blank raw or a body that is not JSON gets the fee refusal; a byte
  // order mark counts as not JSON, so that case never reaches the hex check. Then come odd-length
  // or non-hex text, bytes the decoder rejects (its own error text), a type other than the mint
  // type, a 32-byte extra that is too short, and an image not yet stored. Type 5 passes the type
  // check and type 2 does not.
  const Case refusals[] = {
      {R"({"raw":"  "})", fee_refusal + R"("})"},
      {"not json", fee_refusal + R"("})"},
      {"\xEF\xBB\xBF{\"raw\":\"zz\"}", fee_refusal + R"("})"},
      {R"({"raw":"abc"})", R"({"error":"Bad hex.","ok":false})"},
      {R"({"raw":"zz"})", R"({"error":"Bad hex.","ok":false})"},
      {R"({"raw":"0200"})", R"({"error":"chain truncated","ok":false})"},
      {R"({"raw":")" + mint_hex(2, good_extra) + R"("})",
       R"({"error":"Not an NFT mint transaction.","ok":false})"},
      {R"({"raw":")" + mint_hex(5, Bytes(32, 1)) + R"("})",
       R"({"error":"NFT extra too short.","ok":false})"},
      {R"({"raw":")" + mint_hex(5, good_extra) + R"("})",
       R"({"error":"Image is not on this node yet.","ok":false})"},
  };
  for (const auto& c : refusals) {
    net::Reply r = call("POST /nft/mint HTTP/1.1", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(to_string(r.body), c.want) << c.body;
  }
  // No refusal queues anything.
  EXPECT_TRUE(queued().empty());

  // The node's reward address is named in the fee refusal.
  write_state(R"({"reward_address":"quv1me"})");
  EXPECT_EQ(to_string(call("POST /nft/mint", "{}").body), fee_refusal + R"(quv1me"})");

  ASSERT_TRUE(nft::ingest(nft::dir(chain_), jpeg));
  std::string raw = mint_hex(5, good_extra);
  std::string upper = raw;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Raw hex in upper case with spaces around it is accepted: it is trimmed and read without regard
  // to case.
  json ok = call_json("POST /nft/mint HTTP/1.1", R"({"raw":" )" + upper + R"( "})");
  codec::Tx tx = transfer_tx(77);
  tx.type = 5;
  tx.extra = good_extra;
  // The reply's txid is that of a transaction built the same way, so the route reports the id of
  // the decoded transaction.
  EXPECT_EQ(ok.dump(), R"({"fee":25000,"hash":")" + hex::encode(image) + R"(","ok":true,"txid":")" +
                           hex::encode(codec::txid(tx)) + R"("})");
  auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  // The queued message carries the decoded bytes; hex::encode gives lower case, which matches raw
  // as it was made.
  EXPECT_EQ(hex::encode(std::get<NetMsg::Tx>(msgs[0].msg).raw), raw);
}

TEST_F(NodeFiles, BlockPagesThroughTheRoute) {
  // 140 blocks, heights 0 to 139, more than the largest page holds.
  ASSERT_TRUE(proc::spit(chain_, chain_bytes(140)));
  struct Case {
    std::string query;
    uint64_t from;
    size_t count;
    uint64_t first, next;
  };
  // The default limit is 32, limit 0 becomes 1, and limits are capped at 128. The first from wins,
  // and an unparsable first from falls back to 0 while the limit still applies. Past the tip the
  // page is empty. next is from plus the count: 130 + 10 = 140.
  const Case cases[] = {
      {"", 0, 32, 0, 32},
      {"?limit=0", 0, 1, 0, 1},
      {"?limit=1000", 0, 128, 0, 128},
      {"?from=5&from=7&limit=2", 5, 2, 5, 7},
      {"?from=x&from=7&limit=2", 0, 2, 0, 2},
      {"?from=130&limit=50", 130, 10, 130, 140},
      {"?from=500", 500, 0, 0, 500},
  };
  for (const auto& c : cases) {
    json j = call_json("GET /blocks" + c.query + " HTTP/1.1");
    EXPECT_EQ(j["from"], c.from) << c.query;
    ASSERT_EQ(j["blocks"].size(), c.count) << c.query;
    if (c.count) {
      EXPECT_EQ(j["blocks"][0]["height"], c.first) << c.query;
    }
    EXPECT_EQ(j["next"], c.next) << c.query;
    EXPECT_EQ(j["height"], 139u);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["tip"].get<std::string>().size(), 64u);
  }
  // Keys of the page in byte order, compact.
  std::string body = to_string(call("GET /blocks?from=139").body);
  EXPECT_TRUE(body.starts_with(R"({"blocks":[{"hash":")")) << body;
  EXPECT_NE(body.find(R"(],"from":139,"height":139,"next":140,"ok":true,"tip":")"),
            std::string::npos);

  // A header with the wrong last byte answers 500 with the decoder's text.
  ASSERT_TRUE(proc::spit(chain_, "QUV\x02"));
  EXPECT_EQ(call_json("GET /blocks", "", 500).dump(),
            R"x({"error":"not a QÚV chain file (magic QUV\\x01)","ok":false})x");
  // A chain with only its header has no tip: height is UINT64_MAX, tip is empty and next equals
  // from.
  ASSERT_TRUE(proc::spit(chain_, std::string("QUV\x01", 4)));
  EXPECT_EQ(to_string(call("GET /blocks?from=3").body),
            R"({"blocks":[],"from":3,"height":18446744073709551615,"next":3,"ok":true,"tip":""})");
}

// ---------------------------------------------------------------------------
// The status document.

TEST_F(NodeFiles, StatusDefaultsWithoutState) {
  // With the variable unset, confirm_peers takes its default of 2.
  ScopedEnv env("QUV_CONFIRM_PEERS", std::nullopt);
  // The full default document: 23 keys in sorted order, height -1, and the chain file's size and
  // path.
  const std::string want =
      R"({"bytes":)" + std::to_string(chain_bytes(10).size()) + R"(,"confirm_peers":2,"file":")" +
      chain_ +
      R"(","height":-1,"last_drop":0,"mempool":[],"nft":0,"nft_fee":25000,"node_id":"","ok":true,)"
      R"("peer_link":{},"peers":[],"pending_total":0,"pending_valid":0,"pending_work":0,)"
      R"("port":19191,"reward_address":"","running":true,"supply":0,"tip":"","validated":0,)"
      R"("version":"0.1.0","work_seconds":0})";
  EXPECT_EQ(net::status_json(chain_), want);
  EXPECT_EQ(json::parse(want).size(), 23u);
  // A half-written or broken state file reads the same; so does a state that is a directory.
  const std::string deep =
      R"({"peers":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& broken :
       {std::string(R"({"height":5,"tip":"ab)"), std::string(""), std::string("[1,2]"),
        std::string("null"), deep, std::string("\xEF\xBB\xBF{\"height\":5}")}) {
    write_state(broken);
    EXPECT_EQ(net::status_json(chain_), want) << broken.substr(0, 20);
  }
  // A directory in place of the state file reads as no state too, and the reward address is empty.
  std::filesystem::remove(state::path_for(chain_));
  std::filesystem::create_directory(state::path_for(chain_));
  EXPECT_EQ(net::status_json(chain_), want);
  EXPECT_EQ(net::sidecar_reward(chain_), "");
}

TEST_F(NodeFiles, StatusFieldsFromState) {
  struct Case {
    const char* state;
    const char* env;
    std::vector<std::pair<std::string, json>> want;
  };
  // pending_work is work_seconds capped at 86400, and pending_total adds validated: 86400 + 3 =
  // 86403. A height that is UINT64_MAX or a float reads as -1, while negative heights and
  // last_drop pass through. A negative supply reads as 0 and a non-string tip as "". peers and
  // peer_link are copied whatever their JSON shape, and the total saturates at UINT64_MAX. The
  // environment value is read like parse_u64: "+4" counts, while " 3", "-1" and "" give 2.
  const Case cases[] = {
      {R"({"work_seconds":90000,"validated":3})",
       nullptr,
       {{"pending_work", 86400},
        {"pending_valid", 3},
        {"pending_total", 86403},
        {"work_seconds", 90000},
        {"validated", 3}}},
      {R"({"height":18446744073709551615,"last_drop":1.5})",
       nullptr,
       {{"height", -1}, {"last_drop", 0}}},
      {R"({"height":-5,"last_drop":-7,"supply":-1,"tip":5,"node_id":"n1"})",
       nullptr,
       {{"height", -5}, {"last_drop", -7}, {"supply", 0}, {"tip", ""}, {"node_id", "n1"}}},
      {R"({"height":1.0,"supply":18446744073709551615})",
       nullptr,
       {{"height", -1}, {"supply", json(UINT64_MAX)}}},
      {R"({"peers":"a:1","peer_link":[1,{"b":2}],"reward_address":"quv1r"})",
       nullptr,
       {{"peers", "a:1"},
        {"peer_link", json::parse(R"([1,{"b":2}])")},
        {"reward_address", "quv1r"}}},
      {R"({"validated":18446744073709551615,"work_seconds":5})",
       nullptr,
       {{"pending_total", json(UINT64_MAX)}}},
      {"{}", "3", {{"confirm_peers", 3}}},
      {"{}", "+4", {{"confirm_peers", 4}}},
      {"{}", " 3", {{"confirm_peers", 2}}},
      {"{}", "-1", {{"confirm_peers", 2}}},
      {"{}", "", {{"confirm_peers", 2}}},
  };
  for (const auto& c : cases) {
    // ScopedEnv sets the variable, or unsets it when there is no value, for this case only.
    ScopedEnv env("QUV_CONFIRM_PEERS", c.env ? std::optional<std::string>(c.env) : std::nullopt);
    write_state(c.state);
    json doc = json::parse(net::status_json(chain_));
    // Every document has all 23 keys, whatever the state held.
    EXPECT_EQ(doc.size(), 23u);
    for (const auto& [key, value] : c.want) EXPECT_EQ(doc[key], value) << c.state << " " << key;
  }
}

TEST_F(NodeFiles, StatusMempoolEntries) {
  // need reports this count, 3.
  ScopedEnv env("QUV_CONFIRM_PEERS", "3");
  codec::Tx tx = transfer_tx(5);
  Bytes raw = codec::encode_tx_signed(tx);
  std::string id = hex::encode(codec::txid(tx));
  // The same bytes written with values above 255 and stray strings mixed in.
  json mixed = json::array();
  for (uint8_t b : raw) {
    mixed.push_back(b + 256);
    mixed.push_back("x");
  }
  json plain = json::array();
  for (uint8_t b : raw) plain.push_back(b);
  json state = json::object();
  // [300,1,"x"] does not decode and "nope" is not an array, so only mixed and plain appear, two
  // entries.
  state["mempool"] = json::array({json::array({300, 1, "x"}), mixed, "nope", plain});
  // Acks are keyed by hex txid; the two listed nodes give an ack count of 2.
  state["acks"] = {{id, {"n1", "n2"}}};
  write_state(state.dump());

  json doc = json::parse(net::status_json(chain_));
  ASSERT_EQ(doc["mempool"].size(), 2u);
  // Each entry has exactly seven keys, among them the decoded inputs' note ids and the output note
  // ids.
  for (const auto& e : doc["mempool"]) {
    EXPECT_EQ(e["acks"], 2);
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["inputs"], json::array({hex::encode(tx.inputs[0].note_id)}));
    EXPECT_EQ(e["need"], 3);
    EXPECT_EQ(e["outputs"][0]["note_id"], hex::encode(codec::note_id(tx.outputs[0])));
    EXPECT_EQ(e["raw"], hex::encode(raw));
    EXPECT_EQ(e["type"], 2);
    EXPECT_EQ(e.size(), 7u);
  }

  // "acks" of another shape counts nothing.
  state["acks"] = {{id, "n1"}};
  write_state(state.dump());
  doc = json::parse(net::status_json(chain_));
  EXPECT_EQ(doc["mempool"][0]["acks"], 0);
}

// The cached document after each kind of change equals one built afresh, and nothing is
// built again while nothing changed.
TEST_F(NodeFiles, CachedStatusEqualsAFreshOneAfterEveryChange) {
  ScopedEnv env("QUV_CONFIRM_PEERS", std::nullopt);
  // Kept as a string because ::stat and ::utimensat take a C path.
  const std::string state_path = state::path_for(chain_).string();
  const std::filesystem::path images = nft::dir(chain_);
  codec::Tx tx = transfer_tx(9);
  json with_tx = json::object();
  with_tx["height"] = 4;
  with_tx["mempool"] = json::array({json(codec::encode_tx_signed(tx))});
  with_tx["acks"] = {{hex::encode(codec::txid(tx)), {"n1"}}};
  // Keeps a file's size and timestamps while it changes its bytes, as a rewrite within one
  // timestamp tick does.
  auto rewrite_same_size_and_times = [&](char from, char to) {
    struct stat before;
    ASSERT_EQ(::stat(state_path.c_str(), &before), 0);
    std::string text = proc::slurp(state_path);
    ASSERT_NE(text.find(from), std::string::npos);
    text[text.find(from)] = to;
    write_state(text);
    // Index 0 is the access time and index 1 the modification time, the order utimensat takes.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, state_path.c_str(), times, 0), 0);
  };
  // Creates the image directory on first use and adds a file named with 64 copies of c and .jpg.
  auto add_image = [&](char c) {
    std::filesystem::create_directories(images);
    ASSERT_TRUE(proc::spit(images / (std::string(64, c) + ".jpg"), "x"));
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // emplace sets the confirmation variable and reset restores it, which gives two changes the
  // cache must notice.
  std::optional<ScopedEnv> confirm;
  // Each entry changes one source of the document: the state file, the environment, the chain file
  // or the image store.
  const std::vector<Change> changes = {
      {"state file written", [&] { write_state(R"({"height":7,"tip":"aa"})"); }},
      {"same size and times", [&] { rewrite_same_size_and_times('7', '8'); }},
      {"same size and times again", [&] { rewrite_same_size_and_times('a', 'b'); }},
      {"mempool entry", [&] { write_state(with_tx.dump()); }},
      {"confirmations", [&] { confirm.emplace("QUV_CONFIRM_PEERS", "5"); }},
      {"confirmations back", [&] { confirm.reset(); }},
      {"chain grew", [&] { ASSERT_TRUE(proc::spit(chain_, chain_bytes(11))); }},
      {"first image", [&] { add_image('a'); }},
      {"second image at once", [&] { add_image('b'); }},
      {"state half written", [&] { write_state(R"({"height":7,"ti)"); }},
      {"state removed", [&] { std::filesystem::remove(state_path); }},
      {"state back", [&] { write_state(with_tx.dump()); }},
      {"state is a directory",
       [&] {
         std::filesystem::remove(state_path);
         std::filesystem::create_directory(state_path);
       }},
      {"chain removed", [&] { std::filesystem::remove(chain_); }},
  };
  net::StatusCache cache(chain_);
  EXPECT_EQ(*cache.get(), net::status_json(chain_));
  // Each change causes exactly one rebuild, which the builds() counter shows.
  for (const Change& c : changes) {
    const uint64_t before = cache.builds();
    c.apply();
    EXPECT_EQ(*cache.get(), net::status_json(chain_)) << c.what;
    EXPECT_EQ(cache.builds(), before + 1) << c.what;
    // Unchanged sources: the same document, not built again.
    auto first = cache.get();
    EXPECT_EQ(cache.get(), first) << c.what;
    EXPECT_EQ(cache.builds(), before + 1) << c.what;
  }
}

// Workers ask while the node loop rewrites the state file: every reply is a whole
// document, and once the writer stops every reply is the latest one.
TEST_F(NodeFiles, CachedStatusUnderConcurrentReadersAndWriter) {
  net::StatusCache cache(chain_);
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> readers;
  // Six readers check that each document they get parses as JSON, while the main thread rewrites
  // the state.
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto doc = cache.get();
        if (!jtext::parse(*doc)) ++broken;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    json s = json::object();
    s["height"] = i;
    // node_id's length cycles through 0 to 6, so the state file's size changes from one write to
    // the next.
    s["node_id"] = std::string(static_cast<size_t>(i % 7), 'n');
    write_state(s.dump());
  }
  // Readers stop only after all 200 writes, so the final get must see height 199.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(*cache.get(), net::status_json(chain_));
  EXPECT_EQ(json::parse(*cache.get())["height"], 199);
}

// ---------------------------------------------------------------------------
// Over a socket.

struct RawResult {
  std::string bytes;
  bool closed = false;  // the server ended the connection (FIN or reset)
};

// From the loopback address `from` when given (127.0.0.2 is another machine to the server).
int connect_to(uint16_t port, in_addr_t from = INADDR_ANY) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from);
  // With INADDR_ANY no bind is made, and the kernel picks the source address.
  const bool bound =
      from == INADDR_ANY || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!bound || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Repeats send until all bytes are out, since a send may take part of the data. MSG_NOSIGNAL makes
// a closed peer an error return rather than SIGPIPE.
void send_text(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t r = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;  // the server may close early; the test reads what came back
    done += static_cast<size_t>(r);
  }
}

// Reads until the server closes or an error occurs; everything received is kept either way.
RawResult read_all(int fd) {
  RawResult out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      out.bytes.append(buf, static_cast<size_t>(r));
      continue;
    }
    // Zero is an orderly close and ECONNRESET a reset; a receive time-out gives EAGAIN and leaves
    // closed false.
    out.closed = r == 0 || errno == ECONNRESET;
    return out;
  }
}

// Sends one request as raw bytes, optionally half-closes, and reads until the server closes.
RawResult exchange(uint16_t port, std::string_view request, bool half_close = false) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_text(fd, request);
  if (half_close) ::shutdown(fd, SHUT_WR);
  RawResult r = read_all(fd);
  ::close(fd);
  return r;
}

// A POST request with a correct Content-Length.
std::string post(const std::string& path, const std::string& body) {
  // The length is the body's byte count, so the server reads exactly this body.
  return "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string body_of(const std::string& reply) {
  // Everything after the first blank line; a reply with no header terminator has no body.
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

class ServerTest : public NodeFiles {
 protected:
  // The server starts only after the fixture has written the chain file.
  void SetUp() override {
    NodeFiles::SetUp();
    start({});
  }
  // The old server is destroyed first. Host and port are forced to loopback and 0, so each start
  // gets a free port whatever opts holds.
  void start(net::ServerOptions opts) {
    server_.reset();
    opts.host = "127.0.0.1";
    opts.port = 0;
    auto s = net::Server::start(std::move(opts), chain_, tx_);
    ASSERT_TRUE(s) << s.error().to_string();
    server_ = std::move(*s);
  }
  // Stops the server before the fixture's files go.
  void TearDown() override { server_.reset(); }
  uint16_t port() const { return server_->port(); }

  std::unique_ptr<net::Server> server_;
};

TEST_F(ServerTest, RepliesCarryTheirHeadersAndBodies) {
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // empty: not checked
  };
  const std::string upper(64, 'F');
  // Only a body prefix is checked, so the banner and error bodies need not be written out in full.
  const Case cases[] = {
      {"GET /statusfoo HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"get /status HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "QÚV node 19191\nGET /status\n"},
      {"POST /tx HTTP/1.1\r\ncontent-length:+12\r\n\r\n0123456789ab", "HTTP/1.1 200 OK",
       R"({"ok":true})"},
      {"POST /nft/other HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 ERR",
       R"({"error":"Not a JPEG.","ok":false})"},
      {"GET /nft/" + upper + "?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ERR",
       R"({"error":"NFT image not found.","ok":false})"},
      {"GET /nft/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ERR", R"({"error":"Bad NFT hash.","ok":false})"},
      {post("/nft/mint", R"({"raw":"  "})"), "HTTP/1.1 400 ERR", ""},
      {post("/nft/mint", R"({"raw":"xyz"})"), "HTTP/1.1 400 ERR",
       R"({"error":"Bad hex.","ok":false})"},
      {"GET /blocks?limit=0 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    RawResult r = exchange(port(), c.request);
    EXPECT_TRUE(r.bytes.starts_with(c.status_line + "\r\n")) << c.request << "\n" << r.bytes;
    std::string body = body_of(r.bytes);
    // Content-Length in every reply equals the bytes actually sent after the head.
    EXPECT_NE(r.bytes.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(r.bytes.find("\r\nConnection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\n"),
              std::string::npos);
    if (!c.body.empty()) {
      EXPECT_TRUE(body.starts_with(c.body)) << c.request << "\n" << body;
    }
  }
  // Of all these requests only the /tx post queues a message; the mint refusals queue nothing.
  auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(to_string(std::get<NetMsg::Tx>(msgs[0].msg).raw), "0123456789ab");

  // limit=0 still gives one block, as with routes called directly.
  json page = json::parse(body_of(exchange(port(), "GET /blocks?limit=0 HTTP/1.1\r\n\r\n").bytes));
  EXPECT_EQ(page["blocks"].size(), 1u);
  json mint = json::parse(body_of(exchange(port(), post("/nft/mint", R"({"raw":"  "})")).bytes));
  // With no state file the fee refusal names an empty reward address.
  EXPECT_EQ(mint["reward_address"], "");
  EXPECT_EQ(mint["fee"], 25000);
}

TEST_F(ServerTest, RequestsThatCannotBeReadAreClosedWithoutReply) {
  const std::string head_32769 = "GET /status HTTP/1.1\r\nX: " + std::string(32769 - 25, 'a');
  // A head past the limit is closed without any reply bytes.
  RawResult r = exchange(port(), head_32769);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");

  // A declared body past the limit is closed without reply, before its bytes are read, and nothing
  // is queued.
  r = exchange(port(), "POST /tx HTTP/1.1\r\nContent-Length: 400001\r\n\r\nabc");
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(queued().empty());

  // An unfinished head followed by a half-close gets no reply bytes.
  r = exchange(port(), "GET /status HTTP/1.1\r\n", true);
  EXPECT_EQ(r.bytes, "");

  // The largest body is served.
  r = exchange(port(),
               "POST /tx HTTP/1.1\r\nContent-Length: 400000\r\n\r\n" + std::string(400000, 'b'));
  EXPECT_EQ(body_of(r.bytes), R"({"ok":true})");
  auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<NetMsg::Tx>(msgs[0].msg).raw.size(), 400000u);

  // A body shorter than announced, then a half-close: served with what came.
  r = exchange(port(), "POST /tx HTTP/1.1\r\nContent-Length: 50\r\n\r\nshort", true);
  EXPECT_EQ(body_of(r.bytes), R"({"ok":true})");
  msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(to_string(std::get<NetMsg::Tx>(msgs[0].msg).raw), "short");
}

TEST_F(ServerTest, ControlRoutesRefuseOtherMachines) {
  net::ServerOptions opts;
  // The server counts every connection as coming from this address, so loopback test clients stand
  // for another machine.
  opts.peer_override = "192.0.2.7";
  start(opts);
  for (const char* path : {"/reward", "/peers", "/seal", "/drop"}) {
    RawResult r = exchange(port(), std::string("POST ") + path + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 403 ERR\r\n")) << path;
    EXPECT_EQ(body_of(r.bytes),
              R"({"error":"Control routes are only served on this machine.","ok":false})");
  }
  // /tx is not a control route and is still accepted from elsewhere.
  EXPECT_EQ(body_of(exchange(port(), "POST /tx HTTP/1.1\r\n\r\n").bytes), R"({"ok":true})");
  EXPECT_EQ(queued().size(), 1u);

  // Restarted with default options, loopback clients count as this machine again.
  start({});  // from loopback the same requests are queued
  EXPECT_EQ(body_of(exchange(port(), "POST /seal HTTP/1.1\r\n\r\n").bytes), R"({"ok":true})");
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(ServerTest, SlowClientDoesNotHoldUpOthers) {
  int slow = connect_to(port());
  ASSERT_GE(slow, 0);
  std::atomic<bool> done{false};
  size_t sent = 0;
  const std::string request = "GET /status HTTP/1.1\r\nX-Slow: yes\r\n\r\n";
  // The slow client trickles its request, never the last byte, while the others run.
  std::thread trickle([&] {
    for (; sent + 1 < request.size() && !done; ++sent) {
      send_text(slow, request.substr(sent, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start_time = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 50; ++i) {
    clients.emplace_back([&] {
      RawResult r = exchange(port(), "GET /status HTTP/1.1\r\n\r\n");
      if (r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
    });
  }
  for (auto& c : clients) c.join();
  auto elapsed = std::chrono::steady_clock::now() - start_time;
  done = true;
  trickle.join();
  EXPECT_EQ(answered.load(), 50);
  // All 50 must be answered within one second while the slow request is still open.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  // The slow client is still served once its request is complete.
  send_text(slow, request.substr(sent));
  RawResult r = read_all(slow);
  ::close(slow);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, ConnectionDeadlineEndsATricklingClient) {
  net::ServerOptions opts;
  // One worker and a 300 ms read deadline: the partial request must be given up for the next
  // client to be served.
  opts.workers = 1;
  opts.limits.read_deadline = std::chrono::milliseconds(300);
  start(opts);
  int slow = connect_to(port());
  ASSERT_GE(slow, 0);
  send_text(slow, "GET /sta");
  // The server gives up on the unfinished request and closes without a reply; the
  // single worker is then free for the next client.
  RawResult r = read_all(slow);
  ::close(slow);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  EXPECT_TRUE(exchange(port(), "GET /status HTTP/1.1\r\n\r\n").bytes.starts_with("HTTP/1.1 200"));
}

TEST_F(ServerTest, BindFailureIsTheSystemText) {
  net::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = port();
  // Asks for the port the running server holds; the error keeps the system's text and a typed
  // code.
  auto second = net::Server::start(opts, chain_, tx_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Address already in use (os error 98)");
  EXPECT_EQ(second.error().code(), QuvError::Code::AddressInUse);
}

// A GET /chain request whose reply head has arrived; the body follows on `fd`.
struct ChainDownload {
  int fd = -1;
  std::string got;  // the bytes read so far, head included
};

// Reads until the end of the reply head; bytes of the body that arrive in the same reads are kept
// in got.
ChainDownload start_chain_download(uint16_t port) {
  ChainDownload d{connect_to(port), ""};
  send_text(d.fd, "GET /chain HTTP/1.1\r\n\r\n");
  char buf[4096];
  while (d.got.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(d.fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    d.got.append(buf, static_cast<size_t>(r));
  }
  return d;
}

TEST_F(ServerTest, ChainIsStreamedFromItsLengthAtAnswerTime) {
  net::ServerOptions opts;
  opts.workers = 1;
  start(opts);
  // Bytes of a chain grown large; the server sends bytes and never reads records here.
  std::string file(6u << 20, '\0');
  // Each byte depends on its position, so bytes that arrive out of place do not compare equal.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_TRUE(proc::spit(chain_, file));

  // A client that asks for the chain and then reads nothing holds no worker: the single
  // worker answers others while the reply waits for its reader.
  ChainDownload slow = start_chain_download(port());
  ASSERT_TRUE(
      slow.got.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Length: 6291456\r\n"));
  // The single worker still answers another client within a second.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(exchange(port(), "GET /status HTTP/1.1\r\n\r\n").bytes.starts_with("HTTP/1.1 200"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  // The chain grows after the answer: the reply keeps the length and bytes of that moment.
  std::ofstream(chain_, std::ios::binary | std::ios::app) << std::string(1 << 20, 'z');
  RawResult rest = read_all(slow.fd);
  ::close(slow.fd);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(body_of(slow.got + rest.bytes), file);

  // A chain file that is missing or no file is an empty body.
  std::filesystem::remove(chain_);
  EXPECT_EQ(exchange(port(), "GET /chain HTTP/1.1\r\n\r\n").bytes,
            net::reply_head(200, "application/octet-stream", 0));
  std::filesystem::create_directory(chain_);
  EXPECT_EQ(exchange(port(), "GET /chain HTTP/1.1\r\n\r\n").bytes,
            net::reply_head(200, "application/octet-stream", 0));
}

TEST_F(ServerTest, ChainRangesAreServedFromTheFile) {
  std::string file(300000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 13 + i / 7);
  ASSERT_TRUE(proc::spit(chain_, file));
  const std::string total = std::to_string(file.size());
  // The range text carries its own line end, and the final CRLF ends the head; an empty range asks
  // for no range.
  auto ask = [&](const std::string& range) {
    return exchange(port(), "GET /chain HTTP/1.1\r\n" + range + "\r\n").bytes;
  };
  struct Case {
    std::string range;
    std::string head;
    std::string body;
  };
  const std::string octets = "application/octet-stream";
  const Case cases[] = {
      {"Range: bytes=1000-\r\n",
       net::reply_head(
           206, octets, file.size() - 1000,
           "Content-Range: bytes 1000-" + std::to_string(file.size() - 1) + "/" + total),
       file.substr(1000)},
      {"range: bytes=0-\r\n",
       net::reply_head(206, octets, file.size(),
                       "Content-Range: bytes 0-" + std::to_string(file.size() - 1) + "/" + total),
       file},
      {"Range: bytes=" + total + "-\r\n",
       net::reply_head(416, octets, 0, "Content-Range: bytes */" + total), ""},
      {"Range: bytes=9999999-\r\n",
       net::reply_head(416, octets, 0, "Content-Range: bytes */" + total), ""},
      // Forms we do not serve, and no range at all: the whole file, as always.
      {"Range: bytes=0-99\r\n", net::reply_head(200, octets, file.size()), file},
      {"", net::reply_head(200, octets, file.size()), file},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(c.range), c.head + c.body) << c.range;
  }
  // The partial reply's head, byte for byte.
  EXPECT_TRUE(ask("Range: bytes=1000-\r\n")
                  .starts_with("HTTP/1.1 206 Partial Content\r\nContent-Type: "
                               "application/octet-stream\r\nContent-Length: 299000\r\n"
                               "Content-Range: bytes 1000-299999/300000\r\nConnection: "
                               "close\r\nAccess-Control-Allow-Origin: *\r\n\r\n"));
  EXPECT_EQ(ask("Range: bytes=300000-\r\n"),
            "HTTP/1.1 416 ERR\r\nContent-Type: application/octet-stream\r\nContent-Length: "
            "0\r\nContent-Range: bytes */300000\r\nConnection: close\r\n"
            "Access-Control-Allow-Origin: *\r\n\r\n");
}

TEST_F(ServerTest, ReaderThatStopsReadingIsCutOff) {
  net::ServerOptions opts;
  // A single write to the client may wait at most 300 ms.
  opts.limits.op_timeout = std::chrono::milliseconds(300);
  start(opts);
  // 32 MiB, more than the buffers of a connection hold, so the server must wait on the reader.
  const size_t size = 32u << 20;
  ASSERT_TRUE(proc::spit(chain_, std::string(size, 'c')));
  // The reader takes nothing for longer than a single write may wait, then everything
  // that is still buffered: the server has given up on the rest.
  ChainDownload d = start_chain_download(port());
  // Reads nothing for a second, well past the write limit, then takes what was buffered; the body
  // falls short of the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  RawResult rest = read_all(d.fd);
  ::close(d.fd);
  EXPECT_TRUE(rest.closed);
  EXPECT_LT(body_of(d.got + rest.bytes).size(), size);
  // A reader that keeps up gets the whole file. The limit is the default one here: under a
  // thread checker on a loaded machine a reader that keeps up may still miss 300 ms.
  start(net::ServerOptions{});
  d = start_chain_download(port());
  rest = read_all(d.fd);
  ::close(d.fd);
  EXPECT_EQ(body_of(d.got + rest.bytes).size(), size);
}

TEST_F(ServerTest, HundredsOfTricklingClientsDoNotHoldUpOthers) {
  // 300 open connections, each holding an unfinished request at once.
  constexpr size_t kSlow = 300;
  const std::string request =
      "GET /status HTTP/1.1\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  std::vector<int> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // Every trickler sends one byte of its request every 20 ms, never the last ones.
  std::atomic<bool> done{false};
  size_t sent = 0;
  std::thread trickle([&] {
    // One byte to every connection every 20 ms, stopping four bytes short, so no request finishes
    // while the clients run.
    for (; sent + 4 < request.size() && !done; ++sent) {
      for (int fd : slow) send_text(fd, request.substr(sent, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int> answered{0};
  std::atomic<int64_t> slowest_ms{0};
  std::vector<std::thread> clients;
  // Four threads of ten status requests each make 40 in all, and each must be answered within a
  // second.
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        RawResult r = exchange(port(), "GET /status HTTP/1.1\r\n\r\n");
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        if (r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        int64_t prev = slowest_ms;
        // Raises slowest_ms to ms unless another thread stored a larger value; a failed exchange
        // reloads prev and tries again.
        while (ms > prev && !slowest_ms.compare_exchange_weak(prev, ms)) {
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  trickle.join();
  EXPECT_EQ(answered.load(), 40);
  EXPECT_LT(slowest_ms.load(), 1000);
  // The tricklers were read all along: finishing their requests gets each its reply.
  size_t served = 0;
  // Sends each connection the rest of its request; every one must be answered.
  for (int fd : slow) send_text(fd, request.substr(sent));
  for (int fd : slow) {
    if (read_all(fd).bytes.starts_with("HTTP/1.1 200 OK\r\n")) ++served;
    ::close(fd);
  }
  EXPECT_EQ(served, kSlow);
}

// A client that floods the change queue from one address is refused once it holds its
// share; a request from another machine still gets in on its first try.
TEST_F(ServerTest, AFloodFromOneMachineLeavesRoomForAnother) {
  const std::string busy = R"({"error":"Node is busy. Try again shortly.","ok":false})";
  size_t sent = 0;
  for (; sent <= net::kQueueMessages; ++sent) {
    if (body_of(exchange(port(), post("/ack", "")).bytes) == busy) break;
  }
  // The refusal comes before the message bound, at this source's share.
  EXPECT_LT(sent, net::kQueueMessages);
  int fd = connect_to(port(), 0x7f000002);
  ASSERT_GE(fd, 0);
  send_text(fd, post("/tx", std::string(300, 't')));
  EXPECT_EQ(body_of(read_all(fd).bytes), R"({"ok":true})");
  ::close(fd);
  // The flooder is still refused after the other machine got in.
  EXPECT_EQ(body_of(exchange(port(), post("/ack", "")).bytes), busy);
}

// Bodies that arrive at a steady pace hold what the share has for large requests. A small
// request is still read at once, and a client that sent a whole request and then finished
// its side while it waited for room is answered once the bodies end.
TEST_F(ServerTest, HeldBudgetLeavesRoomForSmallRequestsAndWaitingOnes) {
  net::ServerOptions opts;
  // One event thread and a request budget of 1, so the holders below can take the whole budget for
  // large requests.
  opts.event_threads = 1;
  opts.request_budget = 1;
  start(opts);
  constexpr size_t kBody = 400000;
  const std::string head =
      "POST /tx HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  std::vector<int> holders;
  for (int i = 0; i < 4; ++i) {
    int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    // Each holder declares 400000 body bytes and sends 150000 of them at once.
    send_text(fd, head + std::string(150000, 'h'));
    holders.push_back(fd);
  }
  // Each holder goes on at 20 KB/s, faster than any pace the server asks for.
  std::atomic<bool> stop{false};
  std::thread pacer([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      for (int fd : holders)
        ::send(fd, std::string(1000, 'h').data(), 1000, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Gives the server time to read the holders' heads and bodies before the small request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto t0 = std::chrono::steady_clock::now();
  // A bodyless request is read and answered within a second while the holders keep their budget.
  RawResult status = exchange(port(), "GET /status HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(status.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  int waiting = connect_to(port());
  ASSERT_GE(waiting, 0);
  // A whole request with a 100000-byte body; the half-close after it signals that nothing more
  // will come.
  send_text(waiting, post("/tx", std::string(100000, 'w')));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::shutdown(waiting, SHUT_WR);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  pacer.join();
  // The holders end their bodies early: each is served as it is, and gives back its room.
  for (int fd : holders) ::close(fd);
  RawResult r = read_all(waiting);
  ::close(waiting);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << r.bytes.substr(0, 40);
}

// A server in a child process whose open-file limit is `limit`; commands on a pipe make
// the child take every free descriptor ('h') and give them back ('r').
class LimitedNode {
 public:
  // Two pipes: ports carries the child's port and then one acknowledgement byte per command, and
  // cmds carries the commands. On a pipe failure no child is started and port() stays 0.
  LimitedNode(const std::string& chain, rlim_t limit) {
    int ports[2];
    int cmds[2];
    if (::pipe(ports) != 0 || ::pipe(cmds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(cmds[1]);
      rlimit lim{limit, limit};
      // _exit leaves the child without running the parent's exit handlers or test teardown. The
      // soft and hard limits are both set to `limit`.
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
      net::ServerOptions opts;
      opts.host = "127.0.0.1";
      opts.port = 0;
      opts.workers = 2;
      opts.event_threads = 1;
      auto channel = net::channel();
      // The child makes its own channel; nothing drains it, and it lives as long as the child.
      auto s = net::Server::start(opts, chain, channel.first);
      if (!s) ::_exit(1);
      uint16_t port = (*s)->port();
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
      std::vector<int> hogged;
      char c;
      // Serves commands until the parent closes its end, which makes read return 0.
      while (::read(cmds[0], &c, 1) == 1) {
        if (c == 'h') {
          // dup(0) repeats until it fails, which leaves the process with no free descriptor.
          for (int fd; (fd = ::dup(0)) >= 0;) hogged.push_back(fd);
        } else {
          for (int fd : hogged) ::close(fd);
          hogged.clear();
        }
        // Writes the command back so the parent knows it has been carried out.
        if (::write(ports[1], &c, 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(cmds[0]);
    replies_ = ports[0];
    cmds_ = cmds[1];
    // A short read, for example after the child failed to start its server, leaves port 0 for the
    // test to catch.
    if (::read(replies_, &port_, sizeof port_) != sizeof port_) port_ = 0;
  }
  // Closing cmds_ ends the child's command loop so it exits; waitpid then reaps it.
  ~LimitedNode() {
    ::close(cmds_);
    ::close(replies_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // Sends a command and waits until the child has carried it out.
  void command(char c) {
    char done = 0;
    ASSERT_EQ(::write(cmds_, &c, 1), 1);
    ASSERT_EQ(::read(replies_, &done, 1), 1);
  }
  // The child's processor time so far.
  std::chrono::milliseconds cpu() const {
    // Fields are read after the last ')', since the command name may hold spaces or parentheses.
    // The first field after it is the process state, so indexes 11 and 12 are the user and system
    // time in clock ticks.
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields(std::istream_iterator<std::string>(rest), {});
    const long ticks = std::stol(fields.at(11)) + std::stol(fields.at(12));
    // Converts ticks to milliseconds with the system's clock-tick rate.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int replies_ = -1;
  int cmds_ = -1;
  uint16_t port_ = 0;
};

TEST_F(NodeFiles, OutOfDescriptorsTheServerRefusesAndRecovers) {
  // 64 descriptors, fewer than the 150 connections opened below.
  LimitedNode node(chain_, 64);
  ASSERT_NE(node.port(), 0);
  const std::string status = "GET /status HTTP/1.1\r\n\r\n";
  // A reply counts only when its body equals a freshly built status document and it arrived within
  // a second.
  auto answered_in_time = [&] {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = body_of(exchange(node.port(), status).bytes) == net::status_json(chain_);
    return ok && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1);
  };
  ASSERT_TRUE(answered_in_time());

  // More unfinished requests than the child has descriptors: the oldest make room.
  std::vector<int> idle;
  // 150 unfinished requests, 1 ms apart, so they arrive in a known order.
  for (int i = 0; i < 150; ++i) {
    int fd = connect_to(node.port());
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /status HTTP/1.1\r\nX: ");
    idle.push_back(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(answered_in_time());
  // True when the socket becomes readable within a second and reading gives end-of-stream or an
  // error, which means the server closed it.
  auto closed_by_server = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 1000) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };
  // The oldest unfinished request was closed to make room.
  EXPECT_TRUE(closed_by_server(idle.front()));
  // Counts connections with nothing to read, which are still held open by the server; some are,
  // and fewer than the limit.
  size_t open = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  EXPECT_GT(open, 0u);
  EXPECT_LT(open, 64u);
  for (int fd : idle) ::close(fd);
  // Time for the server to close its ends too, before the child takes what is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The process has no descriptor left: connections are refused at once, the listener
  // does not spin, and the server answers again once descriptors are free.
  node.command('h');
  const auto cpu0 = node.cpu();
  const auto t0 = std::chrono::steady_clock::now();
  // This connection stays in the kernel's queue, since the server cannot accept it.
  int waiting = connect_to(node.port());  // left in the queue if nobody took it
  for (int i = 0; i < 10; ++i) {
    // Each connection is closed at once without reply bytes.
    RawResult r = exchange(node.port(), status);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto wall = std::chrono::steady_clock::now() - t0;
  // The child's CPU time stays under a quarter of the elapsed time, so the listener does not loop
  // on failing accepts.
  EXPECT_LT(node.cpu() - cpu0, wall / 4);
  ::close(waiting);
  // With its descriptors given back, the child must answer again within a second.
  node.command('r');
  EXPECT_TRUE(answered_in_time());
}

// ---------------------------------------------------------------------------
// The client, against a scripted server.

// A socket bound to a free loopback port, listening when `listen` is set; the port goes
// to `port`.
int bind_loopback(uint16_t* port, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listen) ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A one-connection server: reads the request (header block and Content-Length body),
// then writes `reply` and closes, or keeps the connection open until the client leaves.
class FakeServer {
 public:
  // The socket is bound before the thread starts, so port() is valid as soon as the constructor
  // returns.
  FakeServer(std::string reply, bool close_after) : reply_(std::move(reply)) {
    fd_ = bind_loopback(&port_, true);
    thread_ = std::thread([this, close_after] { run(close_after); });
  }
  // Joins the serving thread before closing the listener, so the thread never polls a closed
  // socket.
  ~FakeServer() {
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // The request as received; valid after the client call returned.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  // Waits up to ten seconds for a client, reads the request to the end of its declared body,
  // writes the reply, and then closes or waits for the client to leave.
  void run(bool close_after) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;  // the client never came
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      // The check comes before each recv, so a request that is already complete does not wait for
      // more bytes; with no Content-Length the body is 0 bytes.
      size_t head = request_.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto len = net::content_length(request_.substr(0, head));
        if (request_.size() >= head + 4 + len) break;
      }
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      request_.append(buf, static_cast<size_t>(r));
    }
    send_text(c, reply_);
    if (!close_after) read_all(c);  // until the client gives up and closes
    ::close(c);
  }

  int fd_;
  uint16_t port_;
  std::string reply_;
  std::string request_;
  std::thread thread_;
};

// A host:port text for the loopback address, the form the client expects.
std::string local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(NetClient, ReturnsTheBodyWhateverTheStatus) {
  crypto::init();
  // The server closes after its reply, which has no Content-Length, so the reply ends with the
  // connection.
  FakeServer s("HTTP/1.1 404 ERR\r\nContent-Type: application/json\r\n\r\n{\"error\":\"x\"}", true);
  auto body = net::http_call_timeout(local(s.port()), "POST", "/ack", bytes::of("{\"a\":1}"),
                                     "application/json", 3);
  ASSERT_TRUE(body);
  EXPECT_EQ(to_string(*body), "{\"error\":\"x\"}");
  // The client sends Host, Content-Type, Content-Length and Connection: close, in that order, and
  // then the body.
  EXPECT_EQ(s.request(),
            "POST /ack HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                "\r\nContent-Type: application/json\r\nContent-Length: 7\r\nConnection: "
                "close\r\n\r\n{\"a\":1}");
}

TEST(NetClient, HostTextsAreNormalised) {
  // Leading spaces and one or two schemes are stripped, and the trailing space and tab are trimmed
  // too.
  for (std::string prefix : {"  http://", "https://", "http://http://"}) {
    FakeServer s("HTTP/1.1 200 OK\r\n\r\n", true);
    auto body = net::http_call_timeout(prefix + local(s.port()) + " \t", "GET", "/status", {},
                                       "application/json", 3);
    ASSERT_TRUE(body) << prefix;
    EXPECT_TRUE(body->empty());
    EXPECT_EQ(s.request(), "GET /status HTTP/1.1\r\nHost: " + local(s.port()) +
                               "\r\nContent-Type: application/json\r\nContent-Length: "
                               "0\r\nConnection: close\r\n\r\n");
  }
}

TEST(NetClient, FailuresGiveNothing) {
  crypto::init();
  {
    // A reply with no header terminator gives nothing.
    FakeServer s("HTTP/1.1 200 OK\r\nno terminator", true);
    EXPECT_FALSE(net::http_call_timeout(local(s.port()), "GET", "/status", {}, "x", 3));
  }
  {
    // Replies, then never closes: nothing once a read waited for the whole time-out.
    FakeServer s("HTTP/1.1 200 OK\r\n\r\n{}", false);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(net::http_call_timeout(local(s.port()), "GET", "/status", {}, "x", 1));
    // The call gives up only after a read has waited about its one-second time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  }
  // No port, a bad port, nobody listening, a zero time-out.
  FakeServer unused("", true);
  // No port, an empty port, a port past 65535, an unclosed bracket and an unresolvable name each
  // give nothing.
  for (const std::string& host :
       {std::string("127.0.0.1"), std::string("127.0.0.1:"), std::string("127.0.0.1:99999"),
        std::string("[::1"), std::string("no-such-host.invalid:80")}) {
    EXPECT_FALSE(net::http_call_timeout(host, "GET", "/status", {}, "x", 1)) << host;
  }
  // A zero time-out gives nothing even with a server listening.
  EXPECT_FALSE(net::http_call_timeout(local(unused.port()), "GET", "/status", {}, "x", 0));
  // Let the unused server's accept wait end: connect once and leave.
  int fd = connect_to(unused.port());
  ::close(fd);
}

TEST(NetClient, ReplySizeIsCapped) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // One byte past 64 MiB of body.
  const std::string big = head + std::string((size_t{64} << 20) + 1, 'c');
  {
    FakeServer s(big, true);
    // A status reply past the cap gives nothing.
    EXPECT_FALSE(net::http_call_timeout(local(s.port()), "GET", "/status", {}, "x", 5));
  }
  {
    // A chain file may be larger.
    FakeServer s(big, true);
    auto body = net::http_call_timeout(local(s.port()), "GET", "/chain", {}, "x", 5);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), (size_t{64} << 20) + 1);
  }
}

TEST(NetClient, CallTellsStatusAndFailureKinds) {
  crypto::init();
  using net::CallFail;
  struct Case {
    const char* name;
    std::string reply;  // what the scripted server sends
    bool close_after;
    net::CallOptions opts;
    std::optional<CallFail> fail;
    uint16_t status;
    std::string body;
  };
  // Default options: no cap change, no deadline, no sink.
  const net::CallOptions plain;
  net::CallOptions small;
  small.max_reply = 4;
  net::CallOptions quick;
  quick.op_timeout = std::chrono::milliseconds(200);
  // deadline is an absolute time fixed here, before any case runs.
  net::CallOptions whole;  // each read may wait long, the whole call may not
  whole.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // A missing status line reads as status 0 with the body kept. A body at the cap passes and one
  // byte more is TooLarge, as is a head that outgrows it. No terminator before close is BadReply.
  // A declared length ends the reply while the server stays open: more bytes than declared is
  // BadReply, fewer before a close is Cut, and a length past the cap is TooLarge from the head
  // alone.
  const Case cases[] = {
      {"404", "HTTP/1.1 404 ERR\r\n\r\n{}", true, {}, std::nullopt, 404, "{}"},
      {"bare", "HTTP/1.1 200 OK\r\n\r\n", true, {}, std::nullopt, 200, ""},
      {"no status", "hello\r\n\r\nbody", true, {}, std::nullopt, 0, "body"},
      {"at the cap", "HTTP/1.1 200 OK\r\n\r\nabcd", true, small, std::nullopt, 200, "abcd"},
      {"over the cap", "HTTP/1.1 200 OK\r\n\r\nabcde", true, small, CallFail::TooLarge, 0, ""},
      {"endless head", "HTTP/1.1 200 OK\r\nX: abcdef", true, small, CallFail::TooLarge, 0, ""},
      {"no terminator", "HTTP/1.1 200 OK\r\n", true, {}, CallFail::BadReply, 0, ""},
      {"never closes", "HTTP/1.1 200 OK\r\n\r\n{}", false, quick, CallFail::Timeout, 0, ""},
      {"deadline", "HTTP/1.1 200 OK\r\n\r\n{}", false, whole, CallFail::Timeout, 0, ""},
      // A declared length ends the reply, whether or not the server closes.
      {"to its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", false, plain,
       std::nullopt, 200, "{}"},
      {"past its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}xyz", false, plain,
       CallFail::BadReply, 0, ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", true, plain, CallFail::Cut, 0,
       ""},
      {"declares past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, small,
       CallFail::TooLarge, 0, ""},
  };
  for (const auto& c : cases) {
    FakeServer s(c.reply, c.close_after);
    auto t0 = std::chrono::steady_clock::now();
    auto r = net::call(local(s.port()), "GET", "/status", {}, "x", c.opts);
    // Every case ends within two seconds, time-outs included.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name;
    if (c.fail) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.fail) << c.name << ": " << r.error().text;
      // The request had gone out whole: the server may have acted on it.
      EXPECT_TRUE(r.error().sent) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(to_string(r->body), c.body) << c.name;
    }
  }
  // Hosts that cannot be reached: a port bound by nobody listening refuses.
  uint16_t refused = 0;
  // Bound but not listening, so connecting to its port is refused.
  int unbound = bind_loopback(&refused, false);
  net::CallOptions opts;
  opts.op_timeout = std::chrono::milliseconds(500);
  // Name failures are Resolve and a refused connect is Connect; neither sent the request.
  for (auto [host, kind] : {std::pair{std::string("127.0.0.1"), CallFail::Resolve},
                            std::pair{std::string("[::1"), CallFail::Resolve},
                            std::pair{std::string("no-such-host.invalid:80"), CallFail::Resolve},
                            std::pair{local(refused), CallFail::Connect}}) {
    auto r = net::call(host, "GET", "/status", {}, "x", opts);
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().kind, kind) << host << ": " << r.error().text;
    EXPECT_FALSE(r.error().sent) << host;
  }
  ::close(unbound);
}

// A server that sends the head of a reply at once and then the body a byte at a time.
class TrickleServer {
 public:
  // Sends the head at once, then up to 200 'x' bytes, one every `every`, until the client leaves
  // or stop_ is set.
  explicit TrickleServer(std::string head, std::chrono::milliseconds every) {
    fd_ = bind_loopback(&port_, true);
    thread_ = std::thread([this, head, every] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      send_text(c, head);
      for (int i = 0; i < 200 && !stop_.load(); ++i) {
        if (::send(c, "x", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(every);
      }
      ::close(c);
    });
  }
  // stop_ ends the byte loop early, so the join does not wait out all 200 bytes.
  ~TrickleServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(NetClient, ABodySinkTakesTheBodyWithinItsLimits) {
  using net::CallFail;
  const std::string body(200000, 'q');
  const std::string reply =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-200004/200005\r\n\r\n" + body;
  std::string sunk;
  net::CallOptions opts;
  // Collects each piece of the body in order; returning true asks for more.
  opts.sink = [&](ByteView b) {
    sunk.append(b.begin(), b.end());
    return true;
  };
  // The extra header text goes out after the standard headers, just before Connection: close.
  opts.extra_headers = "Range: bytes=5-\r\n";
  {
    FakeServer s(reply, true);
    auto r = net::call(local(s.port()), "GET", "/chain", {}, "x", opts);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 206);
    // With a sink the body goes to the sink, not into body; body_bytes still counts it.
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->body_bytes, body.size());
    EXPECT_EQ(sunk, body);
    EXPECT_EQ(net::content_range(r->head), (net::ContentRange{5, 200004, 200005}));
    EXPECT_NE(s.request().find("\r\nRange: bytes=5-\r\nConnection: close\r\n\r\n"),
              std::string::npos);
  }
  struct Case {
    const char* name;
    size_t max_reply;
    bool sink_ok;
    CallFail kind;
  };
  // A cap one byte under the body is TooLarge, and a sink that refuses a piece ends the call as
  // Io.
  const Case cases[] = {
      {"over the cap", body.size() - 1, true, CallFail::TooLarge},
      {"the sink refuses", body.size(), false, CallFail::Io},
  };
  for (const Case& c : cases) {
    FakeServer s(reply, true);
    net::CallOptions o = opts;
    o.max_reply = c.max_reply;
    o.sink = [&](ByteView) { return c.sink_ok; };
    auto r = net::call(local(s.port()), "GET", "/chain", {}, "x", o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  // A peer that declares a little and streams on gives the sink no more than it declared,
  // and the call ends there instead of when the peer stops: with the declared bytes, or
  // as a fault when more than declared arrived at once.
  TrickleServer endless("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
                        std::chrono::milliseconds(20));
  sunk.clear();
  auto t0 = std::chrono::steady_clock::now();
  auto r = net::call(local(endless.port()), "GET", "/chain", {}, "x", opts);
  EXPECT_LE(sunk.size(), 3u);
  if (r) {
    EXPECT_EQ(sunk, "xxx");
  } else {
    EXPECT_EQ(r.error().kind, CallFail::BadReply) << r.error().text;
  }
  // The call ends at the declared length rather than after the four seconds the server would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(NetClient, ATricklingReplyIsGivenUpAtTheRateFloorOrWhenCancelled) {
  using net::CallFail;
  std::atomic<bool> cancel{false};
  struct Case {
    const char* name;
    uint64_t min_rate;
    bool cancelled;
    CallFail kind;
  };
  // 50 ms per byte is 20 bytes per second, far below a floor of 1000 once the 300 ms grace is
  // over. The second case has no floor and is ended by the cancel flag after 300 ms.
  const Case cases[] = {
      {"below the floor", 1000, false, CallFail::TooSlow},
      {"cancelled", 0, true, CallFail::Cancelled},
  };
  for (const Case& c : cases) {
    TrickleServer s("HTTP/1.1 200 OK\r\n\r\n", std::chrono::milliseconds(50));
    net::CallOptions o;
    o.min_rate = c.min_rate;
    o.rate_grace = std::chrono::milliseconds(300);
    o.cancel = &cancel;
    cancel = false;
    // Sets the flag only in the cancel case; otherwise the thread ends at once.
    std::thread canceller([&] {
      if (!c.cancelled) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = net::call(local(s.port()), "GET", "/chain", {}, "x", o);
    canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << c.name;
  }
}

// Runs `fn` on a thread whose name server never answers: in mount and network namespaces
// of the thread's own, /etc/resolv.conf names 127.0.0.1, where a silent socket holds port
// 53. False when they cannot be made here.
bool with_silent_resolver(const std::function<void()>& fn) {
  // The namespaces are made on a separate thread, so only that thread sees the private mounts and
  // network. made stays false when any step fails.
  bool made = false;
  std::thread([&] {
    proc::TempDir dir;
    const std::string conf = (dir / "resolv.conf").string();
    // Mounts are made private first, so the bind mount over /etc/resolv.conf does not reach the
    // host's other namespaces.
    if (!proc::spit(conf, "nameserver 127.0.0.1\n") || ::unshare(CLONE_NEWNS | CLONE_NEWNET) ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr)) {
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    // The loopback interface starts down in a new network namespace and must be brought up before
    // anything binds to 127.0.0.1.
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    sockaddr_in a{AF_INET, htons(53), {htonl(INADDR_LOOPBACK)}, {}};
    made = !::ioctl(s, SIOCSIFFLAGS, &lo) && !::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (made) fn();
    ::close(s);
  }).join();
  return made;
}

// A call cancelled while it waits to resolve the peer's name, to connect (the peer's queue
// of connections is full) or to send (the peer reads nothing) ends at once.
TEST(NetClient, ACancelEndsEveryWaitOfACall) {
  uint16_t full = 0, deaf = 0;
  // full listens with a backlog of 0, and four pending connects fill its queue, so a further
  // connect waits. deaf accepts nothing, so a 16 MiB body fills the buffers and the send waits.
  const int full_fd = bind_loopback(&full, false), deaf_fd = bind_loopback(&deaf, true);
  ::listen(full_fd, 0);
  std::vector<int> queued(4);
  for (int& q : queued) {
    q = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{AF_INET, htons(full), {htonl(INADDR_LOOPBACK)}, {}};
    (void)::connect(q, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Three waits: resolving a name through the silent resolver, connecting to the full queue, and
  // sending to the deaf listener.
  for (auto [host, body] :
       {std::pair{std::string("slow.quv-test:1"), size_t{0}}, std::pair{local(full), size_t{0}},
        std::pair{local(deaf), size_t{16} << 20}}) {
    const Bytes payload(body, 'b');
    auto once = [&] {
      std::atomic<bool> cancel{false};
      net::CallOptions o;
      o.op_timeout = std::chrono::seconds(5);
      o.cancel = &cancel;
      std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
      });
      const auto t0 = std::chrono::steady_clock::now();
      auto r = net::call(host, "POST", "/tx", payload, "x", o);
      const auto took = std::chrono::steady_clock::now() - t0;
      canceller.join();
      ASSERT_FALSE(r) << host;
      EXPECT_EQ(r.error().kind, net::CallFail::Cancelled) << host << ": " << r.error().text;
      // A tenth of a second after the cancel, with room for a busy machine.
      EXPECT_LT(took, std::chrono::milliseconds(1300)) << host;
    };
    // Only the name-server case needs the namespaces; it is skipped with a note where they cannot
    // be made.
    if (!host.starts_with("slow.")) {
      once();
    } else if (!with_silent_resolver(once)) {
      std::cout << "no namespaces here: a slow name server is not tried\n";
    }
  }
  for (int fd : queued) ::close(fd);
  ::close(full_fd);
  ::close(deaf_fd);
}

TEST(NetClient, PagesOfBlocksMayBeLargeToo) {
  const std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string((size_t{64} << 20) + 1, 'c');
  FakeServer s(big, true);
  // A page of blocks may exceed 64 MiB like the chain file.
  auto body = net::http_call_timeout(local(s.port()), "GET", "/blocks?from=0&limit=32", {}, "x", 5);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), (size_t{64} << 20) + 1);
}

TEST_F(ServerTest, ClientTalksToTheServer) {
  // A leading space and a scheme are stripped, and the reply is the same document the server
  // builds.
  auto body = net::http_call_timeout(" http://" + local(port()), "GET", "/status", {},
                                     "application/json", 3);
  ASSERT_TRUE(body);
  EXPECT_EQ(to_string(*body), net::status_json(chain_));
  // Nothing listens on port 1 of ::1, so the call fails.
  body = net::http_call_timeout("[::1]:1", "GET", "/status", {}, "x", 1);
  EXPECT_FALSE(body);
  body = net::http_call_timeout(local(port()), "GET", "/chain", {}, "application/octet-stream", 3);
  ASSERT_TRUE(body);
  // /chain returns the file's bytes as written by the fixture.
  EXPECT_EQ(to_string(*body), chain_bytes(10));
}

}  // namespace
