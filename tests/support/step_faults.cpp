#include "step_faults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/fsutil.h"
#include "proc.h"

namespace step_faults {

namespace {

// Exit statuses of the child: bits for a failed operation and for a reached step, or the
// status of a child that died at its step.
constexpr int kFailed = 1;
constexpr int kReached = 2;
constexpr int kKilled = 99;

// What happens at the chosen step: the process dies before it runs (0), or it fails with
// this errno.
constexpr int kKill = 0;

int g_step = 0;
int g_seen = 0;
int g_mode = kKill;

int hook(fsutil::Step, const std::filesystem::path&) {
  if (++g_seen != g_step) return 0;
  if (g_mode == kKill) ::_exit(kKilled);
  return g_mode;
}

Run run_at(int step, int mode, const std::function<bool()>& op) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    g_step = step;
    g_seen = 0;
    g_mode = mode;
    fsutil::set_fault_hook(hook);
    const bool ok = op();
    ::_exit((ok ? 0 : kFailed) | (g_seen >= step ? kReached : 0));
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status)) return {};
  const int code = WEXITSTATUS(status);
  if (code == kKilled) return {.reached = true};
  return {.reached = (code & kReached) != 0, .ok = (code & kFailed) == 0};
}

}  // namespace

void every_step(
    const std::filesystem::path& from, int max_steps,
    const std::function<void(const std::filesystem::path& dir, const Fire& fire)>& check) {
  proc::TempDir root;
  int runs = 0;
  const std::pair<int, const char*> modes[] = {{kKill, "killed"}, {ENOSPC, "ENOSPC"}, {EIO, "EIO"}};
  for (const auto& [mode, how] : modes) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(how) + " at step " + std::to_string(step));
      const std::filesystem::path dir = root / ("run" + std::to_string(++runs));
      std::filesystem::copy(from, dir);
      std::optional<Run> run;
      check(dir, [&](const std::function<bool()>& op) { return *(run = run_at(step, mode, op)); });
      if (::testing::Test::HasFatalFailure()) return;
      ASSERT_TRUE(run) << "the check started no run";
      if (!run->reached) {
        EXPECT_TRUE(run->ok) << "an undisturbed run succeeds";
        break;
      }
      ASSERT_LT(step, max_steps) << "the operation takes more steps than the table tries";
    }
  }
}

}  // namespace step_faults
