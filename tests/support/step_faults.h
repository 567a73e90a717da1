// Runs one file-changing operation in a forked child whose k-th step of an atomic file
// write (fsutil's write, flush, rename and folder flush) kills the child or fails with an
// errno, so that a test can reopen what the child left and check it. The parent waits for
// the child; one test thread at a time.
#pragma once

#include <functional>

namespace step_faults {

// What happens at the chosen step: the process dies before it runs, or it fails.
enum class Mode { kKill, kNoSpace, kIo };

// How the child's run ended.
struct Run {
  // The chosen step came before the operation ended (for kKill: the child died there).
  bool reached = false;
  // What the operation reported; false when the child died.
  bool ok = false;
};

// Runs `op` in a child whose `step`-th file step (from 1) behaves as `mode` says. A child
// that runs past 30 seconds is killed and counts as not reached and failed.
Run run_at(int step, Mode mode, const std::function<bool()>& op);

// A short name of the mode for test traces.
const char* name(Mode mode);

}  // namespace step_faults
