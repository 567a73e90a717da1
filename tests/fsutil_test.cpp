/*
 * Tests the fsutil file helpers against real files in a temporary directory: whole-file and UTF-8
 * reads, atomic replacement, prepared writes, directory creation, orphan cleanup, and a fault
 * injected at each step of an atomic write. Every test makes its own TempDir, so no test sees
 * another's files. names_in lists a directory sorted, so any temporary file left behind shows up
 * as an extra name. Error checks compare the full platform text, including its os error number.
 * The last test installs a fault hook and clears it right after each write, so the hook never
 * reaches the reads or setup around it.
 */
#include "core/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc.h"

namespace fs = std::filesystem;

namespace {

using proc::TempDir;

// The stream is opened in binary mode and is a temporary, so NUL and invalid UTF-8 bytes reach the
// file unchanged, and the file is closed before the next line reads it.
void write_raw(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Sorting makes the comparison independent of directory order; names starting with a dot are
// listed too, which is how a stray temporary file is caught.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Fsutil, ReadFileFailuresCarryThePlatformText) {
  TempDir t;
  fs::create_directory(t.path() / "sub");
  // A missing file and a path under a missing parent both give error 2; a directory gives 21.
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {t.path() / "missing", "No such file or directory (os error 2)"},
      {t.path() / "sub", "Is a directory (os error 21)"},
      {t.path() / "missing" / "deeper", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = fsutil::read_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().to_string(), c.error) << c.path;
  }
}

TEST(Fsutil, ReadFileReturnsEveryByte) {
  TempDir t;
  std::string data(200000, '\0');
  // Each byte is i*7 cut to 8 bits, so the pattern covers every byte value and repeats every 256
  // bytes; a dropped, repeated or reordered chunk changes the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  write_raw(t.path() / "f", data);
  auto r = fsutil::read_file(t.path() / "f");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(r->begin(), r->end()), data);
  write_raw(t.path() / "empty", "");
  // An empty file reads as empty Bytes, not as an error.
  EXPECT_EQ(fsutil::read_file(t.path() / "empty").value(), Bytes{});
}

TEST(Fsutil, ReadTextRefusesBytesThatAreNotUtf8) {
  TempDir t;
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {"plain", true},
      {"Q\xC3\x9AV \xE2\x80\x94 ok", true},
      {"\xFF", false},
      {"ab\xC3", false},           // cut inside a character
      {"\xC0\xAF", false},         // overlong slash
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false}  // past U+10FFFF
  };
  // One file serves every case, because write_raw truncates it before each write.
  for (const auto& c : cases) {
    write_raw(t.path() / "f", c.content);
    auto r = fsutil::read_text(t.path() / "f");
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.content;
      EXPECT_EQ(*r, c.content);
    } else {
      ASSERT_FALSE(r.has_value()) << c.content;
      EXPECT_EQ(r.error().to_string(), fsutil::kNotUtf8);
    }
  }
}

TEST(Fsutil, WriteAtomicCreatesAndReplacesWithoutLeftovers) {
  TempDir t;
  fs::path target = t.path() / "quv.node";
  ASSERT_TRUE(fsutil::write_atomic(target, std::string_view("first, and longer")).has_value());
  // The second content is shorter, so a write that did not truncate would leave the tail of the
  // first behind.
  ASSERT_TRUE(fsutil::write_atomic(target, std::string_view("second")).has_value());
  auto back = fsutil::read_file(target);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(back->begin(), back->end()), "second");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"quv.node"});
}

TEST(Fsutil, WriteAtomicGivesNewFilesTheDefaultMode) {
  TempDir t;
  // With umask 022 the expected mode is 0666 & ~022 = 0644; the old mask is restored right after
  // the call so nothing else in the process runs under it.
  mode_t old = ::umask(022);
  auto s = fsutil::write_atomic(t.path() / "f", bytes::of("x"));
  ::umask(old);
  ASSERT_TRUE(s.has_value());
  struct stat st;
  ASSERT_EQ(::stat((t.path() / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Fsutil, WriteAtomicFailuresLeaveNothingBehind) {
  TempDir t;
  fs::create_directory(t.path() / "taken");
  auto missing = fsutil::write_atomic(t.path() / "nodir" / "f", bytes::of("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // Renaming a file over a directory fails; the temporary file must not stay.
  auto onto_dir = fsutil::write_atomic(t.path() / "taken", bytes::of("x"));
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(onto_dir.error().to_string(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"taken"});
}

TEST(Fsutil, WriteAtomicReportsAnUnwritableDirectory) {
  // A regular file where the directory should be fails for every user, root included.
  TempDir t;
  ASSERT_TRUE(fsutil::write_atomic(t.path() / "plain", bytes::of("x")).has_value());
  auto s = fsutil::write_atomic(t.path() / "plain" / "f", bytes::of("x"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().to_string(), "Not a directory (os error 20)");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"plain"});
}

TEST(Fsutil, CreateDirsMakesMissingAncestors) {
  TempDir t;
  // With umask 027 a new ancestor gets 0777 & ~027 = 0750, which is checked on "a".
  mode_t old = ::umask(027);
  auto s = fsutil::create_dirs(t.path() / "a" / "b" / "c");
  ::umask(old);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(fs::is_directory(t.path() / "a" / "b" / "c"));
  struct stat st;
  ASSERT_EQ(::stat((t.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Existing directories, trailing separators and empty paths are all success.
  EXPECT_TRUE(fsutil::create_dirs(t.path() / "a" / "b").has_value());
  EXPECT_TRUE(fsutil::create_dirs((t.path() / "x" / "y").string() + "/").has_value());
  EXPECT_TRUE(fs::is_directory(t.path() / "x" / "y"));
  EXPECT_TRUE(fsutil::create_dirs("").has_value());
}

TEST(Fsutil, CreateDirsRefusesAFileInTheWay) {
  TempDir t;
  write_raw(t.path() / "file", "x");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {t.path() / "file", "File exists (os error 17)"},
      {t.path() / "file" / "sub", "Not a directory (os error 20)"},
      {t.path() / "file" / "sub" / "deeper", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto s = fsutil::create_dirs(c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().to_string(), c.error) << c.path;
  }
}

// A reader takes only regular files, and none larger than its bound: a pipe or a device
// in place of a file fails at once instead of blocking or filling memory.
TEST(Fsutil, ReadFileTakesOnlyBoundedRegularFiles) {
  TempDir t;
  // Opening a FIFO for reading blocks until a writer appears, so this case passes only if the
  // reader refuses it before blocking.
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0666), 0);
  // The link is followed to a character device, which is refused the same way as the pipe.
  fs::create_symlink("/dev/zero", t.path() / "zero");
  write_raw(t.path() / "ten", "0123456789");
  struct Case {
    std::string name;
    uint64_t max;
    std::string error;  // empty: read
  } cases[] = {
      {"pipe", UINT64_MAX, "Not a regular file."},
      {"zero", UINT64_MAX, "Not a regular file."},
      {"ten", 9, "File too large (os error 27)"},
      {"ten", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fsutil::read_file(t.path() / c.name, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->size(), 10u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// A prepared file appears under its name only when committed; dropped, it leaves nothing.
TEST(Fsutil, PreparedFileAppearsOnlyWhenCommitted) {
  TempDir t;
  const fs::path target = t.path() / "state";
  write_raw(target, "old");
  {
    // Dropped at the end of this block without commit, the prepared file must leave the target at
    // "old" and leave no temporary file.
    auto p = fsutil::prepare_atomic(target, bytes::of("new"));
    ASSERT_TRUE(p);
    EXPECT_EQ(proc::slurp(target), "old");
  }
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state"});
  auto p = fsutil::prepare_atomic(target, bytes::of("new"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->commit());
  EXPECT_EQ(proc::slurp(target), "new");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state"});
  fs::remove(target);
  fs::create_directory(target);
  // Preparing onto a directory fails at once with 21, before any commit, and leaves nothing in the
  // directory.
  auto dir = fsutil::prepare_atomic(target, bytes::of("x"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().to_string(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"state"});
}

// Only temporary files of the target whose writer no longer runs are removed.
TEST(Fsutil, RemoveOrphansKeepsFilesOfRunningWriters) {
  TempDir t;
  const std::string dead = "2147483646";  // above any pid this system hands out
  const std::string alive = std::to_string(::getpid());
  // The flag says whether the file survives: the part and lock files of this target whose pid no
  // longer runs are removed, while a live pid, a pid with trailing text, an empty pid, another
  // target's files and the target itself stay.
  const std::pair<std::string, bool> files[] = {
      {".s.node.part-" + dead + "-0", false},
      {".s.node.lock-" + dead, false},
      {".s.node.part-" + alive + "-0", true},
      {".s.node.part-" + dead + "x", true},
      {".s.node.part--1", true},
      {".t.node.part-" + dead + "-0", true},
      {"s.node", true},
  };
  for (const auto& [name, keep] : files) write_raw(t.path() / name, "x");
  // The second argument is the suffix of the target's lock files, which are removed under the same
  // dead-pid rule.
  fsutil::remove_orphans(t.path() / "s.node", ".lock-");
  for (const auto& [name, keep] : files) EXPECT_EQ(fs::exists(t.path() / name), keep) << name;
}

}  // namespace

// Each step of an atomic write that the disk can fail fails the write as a whole: the
// caller hears the platform's text and never reports the change, and the old file stays
// as it was whenever the failure came before the rename.
TEST(Fsutil, AFailedStepIsAFailedWrite) {
  // The hook lambda captures nothing, so the failing step and its errno reach it through these
  // statics, set before each write.
  static fsutil::Step failing;
  static int err;
  struct Case {
    fsutil::Step step;
    int err;
    // Only a failed folder flush comes after the rename, so only there does "new" already stand in
    // the file while the write still reports failure.
    bool replaced;  // the new content is in place, though never made durable
  } cases[] = {
      {fsutil::Step::Write, ENOSPC, false},
      {fsutil::Step::Flush, EIO, false},
      {fsutil::Step::Rename, ENOSPC, false},
      {fsutil::Step::FolderFlush, EIO, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path f = t.path() / "f";
    // The old content is written before the hook is installed, so this write runs without faults.
    ASSERT_TRUE(fsutil::write_atomic(f, std::string_view("old")).has_value());
    failing = c.step;
    err = c.err;
    // The hook returns the chosen errno for the matching step and 0, meaning go on, for every
    // other step.
    fsutil::set_fault_hook([](fsutil::Step s, const fs::path&) { return s == failing ? err : 0; });
    auto r = fsutil::write_atomic(f, std::string_view("new"));
    fsutil::set_fault_hook(nullptr);
    ASSERT_FALSE(r.has_value()) << static_cast<int>(c.step);
    // The reported text is the platform text of the injected errno, the same way errors 2, 20 and
    // 21 appear in the tests above.
    EXPECT_EQ(r.error().to_string(), error::os_text(c.err));
    auto now = fsutil::read_file(f);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(std::string(now->begin(), now->end()), c.replaced ? "new" : "old");
    // Even after a failure at any step, only the target remains in the directory.
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"f"});
  }
}
