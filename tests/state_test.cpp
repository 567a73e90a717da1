/*
 * Tests the node's state file: where it sits beside the chain, how the writer prints it and how
 * strictly the reader takes it back, and how load and save treat missing, damaged, unreadable and
 * unwritable files. The writer prints fourteen keys in a fixed order with no whitespace. The
 * reader takes that object, or an array that fills the same fields by position, and turns down
 * anything else. Loading needs no file and reads text that does not parse as the default state,
 * but a file that cannot be read at all is an error. Saving replaces the file whole, so a reader
 * running beside it always sees one complete state.
 */
#include "ledger/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "core/fsutil.h"
#include "ledger/chain.h"
#include "proc.h"

namespace fs = std::filesystem;

namespace {

using proc::TempDir;

// Writes the bytes as given in binary mode, with no newline translation, and replaces any earlier
// content. The temporary stream closes at the end of the statement, so the file is complete before
// the next line reads it.
void write_raw(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A read that fails yields a marker text instead of stopping the test, so the comparison that
// follows fails with something readable.
std::string read_raw(const fs::path& p) {
  auto r = fsutil::read_file(p);
  // Copies the byte buffer into a string so it compares directly with expected JSON text.
  return r ? std::string(r->begin(), r->end()) : "<unreadable>";
}

// The exact text of a default NodeState: every string empty, every number zero, every list and map
// empty, keys in the writer's order. The default-state test and the save test both compare against
// it.
constexpr std::string_view kDefaultText =
    R"({"reward_address":"","window_start":0,"work_seconds":0,"validated":0,"last_drop":0,)"
    R"("last_beat":0,"mempool":[],"acks":{},"node_id":"","peers":[],"peer_link":{},"height":0,)"
    R"("tip":"","supply":0})";

// A state with every field away from its default, including the extremes of each width.
NodeState rich_state() {
  NodeState s;
  s.reward_address = "quv1reward";
  // The extremes of each integer width check that sign and width survive a round trip.
  s.window_start = INT64_MIN;
  s.work_seconds = UINT64_MAX;
  s.validated = UINT32_MAX;
  s.last_drop = -1;
  s.last_beat = INT64_MAX;
  // Mempool entries include a zero byte, an empty entry and the byte 255, the edges of what a byte
  // can be.
  s.mempool = {{2, 16, 0}, {}, {255, 0, 1, 128}};
  // An ack entry with an empty list checks that empty lists are kept rather than dropped.
  s.acks = {{std::string(64, 'a'), {"seed-1", "seed-2"}}, {std::string(64, 'b'), {}}};
  s.node_id = "seed-0123456789ab";
  s.peers = {"10.0.0.1:19191", "peer.example:7"};
  // Three distinct link states, so map order and values are both checked on the round trip.
  s.peer_link = {{"10.0.0.1:19191", "up"}, {"peer.example:7", "down"}, {"me:1", "self"}};
  s.height = 12345;
  s.tip = std::string(64, 'f');
  s.supply = 9999999999;
  return s;
}

// The cases give the rule: the last extension of the file name becomes ".node", or ".node" is
// added when there is none. A dot in a directory name ("a.b/") does not count, a leading dot
// (".hidden") is no extension, and a path that already ends in ".node" maps to itself.
TEST(NodeState, StatePathReplacesTheLastExtension) {
  struct Case {
    const char* chain;
    const char* state;
  } cases[] = {
      {"x/quv.chain", "x/quv.node"},     {"x/quv", "x/quv.node"},
      {"/data/main", "/data/main.node"}, {"quv.chain", "quv.node"},
      {"a.b/c.d.chain", "a.b/c.d.node"}, {"x/.hidden", "x/.hidden.node"},
      {"x/quv.node", "x/quv.node"},
  };
  // Streaming the chain path names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(state::path_for(c.chain).string(), c.state) << c.chain;
}

TEST(NodeState, DefaultStatePrintsTheFourteenKeys) {
  // Compares the whole text, so key order, spacing and number format are all fixed by this one
  // line.
  EXPECT_EQ(state::to_json(NodeState{}), kDefaultText);
}

// Mempool entries print as arrays of decimal byte values: the entry {2,0,255} comes out as
// [[2,0,255]].
TEST(NodeState, WriterPrintsValuesCompactly) {
  NodeState s;
  s.mempool = {{2, 0, 255}};
  std::string text = state::to_json(s);
  EXPECT_NE(text.find(R"("mempool":[[2,0,255]],)"), std::string::npos) << text;

  NodeState t;
  t.window_start = -5;
  // UINT64_MAX must print in full as 18446744073709551615, with no exponent and no rounding.
  t.supply = UINT64_MAX;
  // Three entries, the last one empty, print as [[2,16,0],[2,17,0],[]].
  t.mempool = {{2, 16, 0}, {2, 17, 0}, {}};
  t.peers = {"a:1", "b:2"};
  t.acks = {{"t", {"n1", "n2"}}};
  t.peer_link = {{"a:1", "up"}};
  // Checks every key at once: signed negatives, the unsigned maximum, nested lists and both kinds
  // of map.
  EXPECT_EQ(state::to_json(t),
            R"({"reward_address":"","window_start":-5,"work_seconds":0,"validated":0,)"
            R"("last_drop":0,"last_beat":0,"mempool":[[2,16,0],[2,17,0],[]],)"
            R"("acks":{"t":["n1","n2"]},"node_id":"","peers":["a:1","b:2"],)"
            R"("peer_link":{"a:1":"up"},"height":0,"tip":"","supply":18446744073709551615})");
}

TEST(NodeState, WriterEscapesOnlyQuotesBackslashesAndControls) {
  struct Case {
    std::string value;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/Q\xC3\x9AV\xE2\x80\xA6", "\"\x7f/Q\xC3\x9AV\xE2\x80\xA6\""},
      // Bytes that are not UTF-8 become U+FFFD, so the file always reads back.
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  // Each value goes into node_id. The test then looks for its escaped form between the key and the
  // comma after it, and reads the text back.
  for (const auto& c : cases) {
    NodeState s;
    s.node_id = c.value;
    std::string text = state::to_json(s);
    EXPECT_NE(text.find("\"node_id\":" + c.json + ","), std::string::npos) << text;
    // Every case must parse, including the one with a byte that is not UTF-8, because the writer
    // has already replaced that byte.
    auto back = state::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // The case holding 0xFF reads back as the replacement character, not the original byte, so
    // only the other cases are compared for equality.
    if (c.value.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back->node_id, c.value);
    }
  }
}

TEST(NodeState, WriterAndReaderRoundTrip) {
  // rich_state sets every field away from its default, so one comparison covers every field's
  // writer and reader.
  NodeState s = rich_state();
  auto back = state::parse(state::to_json(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);

  // Random mempools: every byte value, empty and long entries.
  std::mt19937 rng(7);
  // The generator is seeded with a fixed value, so each run builds the same twenty mempools.
  for (int round = 0; round < 20; ++round) {
    NodeState r;
    // Each round has up to 49 entries of up to 699 random bytes; zero counts and zero lengths
    // occur too.
    size_t count = rng() % 50;
    for (size_t i = 0; i < count; ++i) {
      Bytes tx(rng() % 700);
      for (auto& b : tx) b = static_cast<uint8_t>(rng());
      // push_raw adds the bytes as an entry just as they are, so the round trip sees every byte
      // value.
      r.mempool.push_raw(std::move(tx));
    }
    auto rb = state::parse(state::to_json(r));
    ASSERT_TRUE(rb.has_value());
    // Only the mempool is compared because it is the only field this loop changes.
    EXPECT_EQ(rb->mempool, r.mempool);
  }
}

// Every reading rule, as file text and the state it must load as (nullopt: the default).
TEST(NodeState, ReadingRules) {
  // These are the states the table expects; each differs from the default in just the fields its
  // cases name.
  NodeState addr_a;
  addr_a.reward_address = "a";
  // The copy keeps reward_address "a" and adds window_start 5, the result of both the array form
  // ["a",5] and the reordered object.
  NodeState a_and_5 = addr_a;
  a_and_5.window_start = 5;
  NodeState max_validated;
  max_validated.validated = UINT32_MAX;
  NodeState extremes;
  extremes.window_start = INT64_MIN;
  extremes.supply = UINT64_MAX;
  NodeState all_array;
  all_array.reward_address = "r";
  all_array.window_start = 1;
  all_array.work_seconds = 2;
  all_array.validated = 3;
  all_array.last_drop = 4;
  all_array.last_beat = 5;
  all_array.mempool = {{1}};
  all_array.acks = {{"t", {"n"}}};
  all_array.node_id = "id";
  all_array.peers = {"p:1"};
  all_array.peer_link = {{"p:1", "up"}};
  // A negative height in the array form checks that the signed field takes its sign by position
  // too.
  all_array.height = -1;
  all_array.tip = "tt";
  all_array.supply = 7;
  NodeState last_ack;
  last_ack.acks = {{"t", {"second"}}};
  // Left at the default: "-0" must read as height 0 and not be turned down.
  NodeState minus_zero;

  // The table sets out the rules. A repeated key turns the whole text down, except a repeated txid
  // inside acks, where the last list wins. Unknown keys are skipped with any nested value. An
  // array fills the fields in writer order and may be shorter, but not longer than fourteen.
  // Integers must fit their field's width, with no fraction or exponent. Exactly one JSON value is
  // allowed, with whitespace around it only.
  struct Case {
    const char* name;
    std::string text;
    std::optional<NodeState> want;  // nullopt: loads as the default state
  } cases[] = {
      {"repeated key", R"({"reward_address":"a","reward_address":"b"})", std::nullopt},
      {"unknown key skipped", R"({"reward_address":"a","colour":5})", addr_a},
      {"unknown nested value skipped",
       R"({"colour":{"x":[1,{"y":[]}],"z":null},"reward_address":"a","more":[[[]]]})", addr_a},
      {"repeated unknown key", R"({"colour":1,"reward_address":"a","colour":2})", std::nullopt},
      {"array form", R"(["a",5])", a_and_5},
      {"array of all fourteen",
       R"(["r",1,2,3,4,5,[[1]],{"t":["n"]},"id",["p:1"],{"p:1":"up"},-1,"tt",7])", all_array},
      {"array of fifteen",
       R"(["r",1,2,3,4,5,[[1]],{"t":["n"]},"id",["p:1"],{"p:1":"up"},-1,"tt",7,0])", std::nullopt},
      {"empty array", "[]", NodeState{}},
      {"empty object", "{}", NodeState{}},
      {"members in any order", R"({"window_start":5,"reward_address":"a"})", a_and_5},
      {"surrounding whitespace", " \n\t{\"reward_address\":\"a\"}\r\n ", addr_a},
      {"validated at its limit", R"({"validated":4294967295})", max_validated},
      {"validated past its width", R"({"validated":4294967296})", std::nullopt},
      {"negative unsigned", R"({"work_seconds":-1})", std::nullopt},
      {"signed and unsigned extremes",
       R"({"window_start":-9223372036854775808,"supply":18446744073709551615})", extremes},
      {"signed past its width", R"({"height":9223372036854775808})", std::nullopt},
      {"unsigned past 64 bits", R"({"supply":18446744073709551616})", std::nullopt},
      {"minus zero is an integer", R"({"height":-0})", minus_zero},
      {"fraction", R"({"height":1.0})", std::nullopt},
      {"exponent", R"({"height":1e2})", std::nullopt},
      {"string for a number", R"({"height":"1"})", std::nullopt},
      {"null", R"({"tip":null})", std::nullopt},
      {"boolean", R"({"tip":true})", std::nullopt},
      {"number for a string", R"({"tip":5})", std::nullopt},
      {"mempool byte above 255", R"({"mempool":[[2,256]]})", std::nullopt},
      {"negative mempool byte", R"({"mempool":[[-1]]})", std::nullopt},
      {"fractional mempool byte", R"({"mempool":[[1.0]]})", std::nullopt},
      {"mempool entry as hex text", R"({"mempool":["0200"]})", std::nullopt},
      {"mempool not a list", R"({"mempool":{}})", std::nullopt},
      {"ack list not a list", R"({"acks":{"t":"n"}})", std::nullopt},
      {"ack of a number", R"({"acks":{"t":[1]}})", std::nullopt},
      {"acks as a list", R"({"acks":[]})", std::nullopt},
      {"repeated txid keeps the last list", R"({"acks":{"t":["first"],"t":["second"]}})", last_ack},
      {"peer not a text", R"({"peers":[1]})", std::nullopt},
      {"link state not a text", R"({"peer_link":{"a":1}})", std::nullopt},
      {"text after the document", R"({"reward_address":"a"}x)", std::nullopt},
      {"second document", R"({}{})", std::nullopt},
      {"truncated", R"({"reward_address":"a")", std::nullopt},
      {"half a mempool", R"({"mempool":[[2,16)", std::nullopt},
      {"bare string", R"("a")", std::nullopt},
      {"bare number", "5", std::nullopt},
      {"bare null", "null", std::nullopt},
      {"empty file", "", std::nullopt},
      {"whitespace only", " \n ", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"comment", "{/*x*/}", std::nullopt},
  };
  // Each case is checked twice: once straight through parse, and once as a file read by load.
  for (const auto& c : cases) {
    auto got = state::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }

    // Through the file: a text that does not parse loads as the default state.
    TempDir t;
    write_raw(t.path() / "quv.node", c.text);
    // load takes the chain path and reads the ".node" file beside it.
    auto loaded = NodeState::load(t.path() / "quv.chain");
    // Text that does not parse never makes load fail.
    ASSERT_TRUE(loaded.has_value()) << c.name;
    // For such text, load gives the default state; for the others, the state parse gave.
    EXPECT_EQ(*loaded, c.want.value_or(NodeState{})) << c.name;
  }
}

// With no state file, load succeeds and gives the defaults; height 0 and an empty tip are checked
// by name as well.
TEST(NodeState, LoadWithoutAFileGivesTheDefaults) {
  TempDir t;
  auto s = NodeState::load(t.path() / "quv.chain");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, NodeState{});
  EXPECT_EQ(s->height, 0);
  EXPECT_EQ(s->tip, "");
  // A dangling link cannot be described either: no file.
  fs::create_symlink(t.path() / "nowhere", t.path() / "dangling.node");
  // The link sits where the state file for "dangling.chain" would be; it is followed, finds
  // nothing and reads as no file.
  EXPECT_EQ(NodeState::load(t.path() / "dangling.chain").value(), NodeState{});
}

// Unlike text that does not parse, a path that cannot be read as text is an error: a directory, or
// bytes that are not UTF-8.
TEST(NodeState, LoadReportsAFileItCannotRead) {
  TempDir t;
  fs::create_directory(t.path() / "dir.node");
  // The 0xFF byte makes the file fail the read as text, so load stops before any parsing and
  // reports the read error.
  write_raw(t.path() / "bad.node", "{\"reward_address\":\"\xFF\"}");
  struct Case {
    const char* chain;
    std::string error;
  } cases[] = {
      {"dir.chain", "Is a directory (os error 21)"},
      {"bad.chain", std::string(fsutil::kNotUtf8)},
  };
  for (const auto& c : cases) {
    auto s = NodeState::load(t.path() / c.chain);
    ASSERT_FALSE(s.has_value()) << c.chain;
    // The error's text carries the OS message with its errno number, or fsutil's not-UTF-8 text.
    EXPECT_EQ(s.error().to_string(), c.error);
  }
}

TEST(NodeState, SaveWritesTheStateFileBesideTheChain) {
  TempDir t;
  // Both chain names map to the same x/quv.node. The first save also makes the directory x, and
  // the second replaces that file.
  for (const char* chain : {"x/quv.chain", "x/quv"}) {
    ASSERT_TRUE(NodeState{}.save(t.path() / chain).has_value()) << chain;
    EXPECT_EQ(read_raw(t.path() / "x" / "quv.node"), kDefaultText) << chain;
  }
  // Missing ancestors are made, and no temporary file stays behind.
  NodeState s = rich_state();
  fs::path chain = t.path() / "deep" / "er" / "main.chain";
  // Two missing directory levels are made by save itself.
  ASSERT_TRUE(s.save(chain).has_value());
  EXPECT_EQ(NodeState::load(chain).value(), s);
  size_t entries = 0;
  // Exactly one entry, main.node, shows that the temporary file used for the replace was renamed
  // away or removed.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path() / "deep" / "er")) ++entries;
  EXPECT_EQ(entries, 1u);
  // The next save replaces the whole file, forgetting unknown keys.
  write_raw(t.path() / "x" / "quv.node", R"({"reward_address":"a","colour":5})");
  // Loading drops the unknown key, so the save writes only the fourteen known keys.
  NodeState loaded = NodeState::load(t.path() / "x" / "quv.chain").value();
  ASSERT_TRUE(loaded.save(t.path() / "x" / "quv.chain").has_value());
  EXPECT_EQ(read_raw(t.path() / "x" / "quv.node").find("colour"), std::string::npos);
}

// Both failures come back as errors with the OS text, not as a thrown exception or a silent
// success.
TEST(NodeState, SaveReportsAWriteFailure) {
  TempDir t;
  // The parent "dir" is a file: the directory cannot be made and the write fails.
  write_raw(t.path() / "dir", "x");
  auto s = NodeState{}.save(t.path() / "dir" / "quv.chain");
  ASSERT_FALSE(s.has_value());
  // The OS text for ENOTDIR.
  EXPECT_EQ(s.error().to_string(), "Not a directory (os error 20)");
  // The state path is a directory.
  fs::create_directory(t.path() / "quv.node");
  auto d = NodeState{}.save(t.path() / "quv.chain");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().to_string(), "Is a directory (os error 21)");
}

// The HTTP server reads the file while the node saves it: every read must see a whole state.
TEST(NodeState, ReaderBesideSavesNeverSeesABrokenFile) {
  TempDir t;
  fs::path chain = t.path() / "quv.chain";
  // The reader needs the state path itself, not the chain path.
  fs::path file = state::path_for(chain);
  NodeState s = rich_state();
  // A large mempool makes a torn write likely if the file were rewritten in place.
  for (int i = 0; i < 200; ++i) s.mempool.push_raw(Bytes(500, static_cast<uint8_t>(i)));
  ASSERT_TRUE(s.save(chain).has_value());

  // done stops the reader; reads shows it ran; broken counts reads that did not give a whole
  // state.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = fsutil::read_text(file);
      // A read that fails and text that does not parse both count as broken.
      if (!text || !state::parse(*text)) ++broken;
      ++reads;
    }
  });
  // Each save changes height and mempool length, so every save writes different content.
  for (int i = 0; i < 1000; ++i) {
    s.height = i;
    // take_all empties the pool and hands back its entries; resize trims or pads with empty
    // entries to a length from 200 to 206, so the file size keeps changing.
    std::vector<Bytes> pool = s.mempool.take_all();
    pool.resize(200 + static_cast<size_t>(i % 7));
    s.mempool = Mempool(std::move(pool));
    ASSERT_TRUE(s.save(chain).has_value());
  }
  done = true;
  reader.join();
  // Makes sure the reader ran at least once during the saves, so zero broken reads means
  // something.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  // After the last save, the file holds the last state written.
  EXPECT_EQ(NodeState::load(chain).value(), s);
}

// A writer keeps a state file that does not read under a name of its own before it starts
// from the defaults; a reader, and a file that reads, leave everything where it is.
TEST(NodeState, WriterKeepsAStateFileThatDoesNotRead) {
  // A valid file of a state with every field set; its halves and its absence give the damaged
  // cases.
  const std::string good = state::to_json(rich_state());
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2), true},
      {"empty", "", true},
      {"whole", good, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path chain = t.path() / "quv.chain";
    const fs::path file = state::path_for(chain);
    write_raw(file, c.content);
    // Without the second argument, load only reads and moves nothing, even when the file is
    // damaged.
    auto read = NodeState::load(chain);
    ASSERT_TRUE(read.has_value());
    // The file is byte for byte as written.
    EXPECT_EQ(read_raw(file), c.content) << "a reader moves nothing";
    fs::path kept;
    // With a path to fill in, load acts for a writer: it may set a damaged file aside.
    auto loaded = NodeState::load(chain, &kept);
    ASSERT_TRUE(loaded.has_value());
    // The writer and the reader get the same state: the default for damaged text, the file's state
    // for the whole one.
    EXPECT_EQ(*loaded, *read);
    // A file that reads is left in place and nothing is kept.
    if (!c.kept) {
      EXPECT_TRUE(kept.empty());
      EXPECT_TRUE(state::kept_files(chain).empty());
      continue;
    }
    // The damaged text gives the defaults.
    EXPECT_EQ(*loaded, NodeState{});
    // The damaged file was moved aside, not copied, so the next save starts clean.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_raw(kept), c.content);
    // The kept name starts with the state file's name plus ".damaged-"; the rest of the name is
    // left unchecked.
    EXPECT_TRUE(kept.filename().string().starts_with("quv.node.damaged-"));
    // kept_files lists what was set aside for this chain.
    EXPECT_EQ(state::kept_files(chain), std::vector<fs::path>{kept});
    // A second damaged file in the same second is kept beside the first.
    write_raw(file, c.content);
    fs::path second;
    ASSERT_TRUE(NodeState::load(chain, &second).has_value());
    EXPECT_NE(second, kept);
    EXPECT_EQ(read_raw(kept), c.content);
    // Both kept files are listed.
    EXPECT_EQ(state::kept_files(chain).size(), 2u);
  }
}

// A change of the state file counts only once its folder is flushed: a writer whose flush
// fails reports the failure instead of the change. (The commands that change the state
// through `edit_state` are run against a failing flush by the crash-point test.)
TEST(NodeState, AFailedFolderFlushFailsEveryStateChange) {
  TempDir t;
  const fs::path chain = t.path() / "quv.chain";
  // edit_state needs an open chain; save needs only the path.
  auto c = Chain::open(chain);
  ASSERT_TRUE(c.has_value());
  struct Case {
    const char* name;
    // Each case changes the state one way and returns its Status.
    std::function<Status(Chain&)> change;
  } cases[] = {
      {"save", [&](Chain&) { return NodeState{}.save(chain); }},
      {"edit", [](Chain& ch) { return ch.edit_state([](NodeState& s) { s.last_beat = 9; }); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The hook fails only the folder-flush step with EIO; returning 0 lets every other step run
    // normally.
    fsutil::set_fault_hook(
        [](fsutil::Step s, const fs::path&) { return s == fsutil::Step::FolderFlush ? EIO : 0; });
    Status r = tc.change(*c);
    // The hook is removed before the assertions, so a failed ASSERT cannot leave it active for
    // later tests.
    fsutil::set_fault_hook(nullptr);
    ASSERT_FALSE(r.has_value());
    // The error is the OS text for EIO, as the flush reported it.
    EXPECT_EQ(r.error().to_string(), error::os_text(EIO));
  }
}

}  // namespace
