#include "step_faults.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/fsutil.h"

namespace step_faults {

namespace {

// Exit statuses of the child: the operation's result, and whether the step was reached.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kReachedBit = 2;
constexpr int kKilled = 99;

int g_step = 0;
int g_seen = 0;
Mode g_mode = Mode::kKill;

int hook(fsutil::Step, const std::filesystem::path&) {
  if (++g_seen != g_step) return 0;
  switch (g_mode) {
    case Mode::kKill:
      ::_exit(kKilled);
    case Mode::kNoSpace:
      return ENOSPC;
    case Mode::kIo:
      return EIO;
  }
  return 0;
}

}  // namespace

Run run_at(int step, Mode mode, const std::function<bool()>& op) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    g_step = step;
    g_seen = 0;
    g_mode = mode;
    fsutil::set_fault_hook(hook);
    const bool ok = op();
    ::_exit((ok ? kOk : kFailed) | (g_seen >= step ? kReachedBit : 0));
  }
  Run out;
  if (pid < 0) return out;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return out;
  const int code = WEXITSTATUS(status);
  if (code == kKilled) {
    out.reached = true;
    return out;
  }
  out.reached = (code & kReachedBit) != 0;
  out.ok = (code & kFailed) == 0;
  return out;
}

const char* name(Mode mode) {
  switch (mode) {
    case Mode::kKill:
      return "killed";
    case Mode::kNoSpace:
      return "ENOSPC";
    case Mode::kIo:
      return "EIO";
  }
  return "?";
}

}  // namespace step_faults
