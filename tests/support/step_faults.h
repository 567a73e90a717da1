// Runs one file-changing operation in forked children, each of which is killed before, or
// sees ENOSPC or EIO from, one step of its atomic file writes (fsutil's write, flush,
// rename and folder flush), so that a test can reopen what every child left and check it.
// One test thread at a time.
#pragma once

#include <filesystem>
#include <functional>

namespace step_faults {

// How one child's run ended.
struct Run {
  // The chosen step came before the operation ended (for a kill: the child died there).
  bool reached = false;
  // What the operation reported; false when the child died.
  bool ok = false;
};

// Runs the operation in a child disturbed at the current step and mode.
using Fire = std::function<Run(const std::function<bool()>& op)>;

// For each way to disturb a step, and steps 1, 2, … in turn, calls `check` on a fresh copy
// of the folder `from`; `check` calls `fire` once and looks at what the child left. The
// steps end with a run that ends before its chosen step, which must succeed; an operation
// of more than `max_steps` steps fails the test. A child that runs past 30 seconds is
// killed and counts as not reached and failed.
void every_step(
    const std::filesystem::path& from, int max_steps,
    const std::function<void(const std::filesystem::path& dir, const Fire& fire)>& check);

}  // namespace step_faults
