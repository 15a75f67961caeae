// Running a program to its end with its standard output and standard error captured: how the
// end-to-end tests and the soak run the built tool.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parentry {

struct RunOutcome {
  int status = -1;  ///< exit status, or -1 when the process did not exit normally
  std::string out;  ///< everything it wrote to standard output
  std::string err;  ///< everything it wrote to standard error
};

struct RunOptions {
  std::optional<uid_t> asUser;  ///< drop to this user and its group before exec
  std::string workingDirectory;
  std::string stdoutPath;    ///< standard output goes to this file instead of being captured
  bool closeStdout = false;  ///< standard output is closed
  bool closeReader = false;  ///< the caller stops reading standard output at once
  std::optional<rlim_t> fileSizeLimit;  ///< RLIMIT_FSIZE, in bytes, for the files it writes
  std::function<void()> beforeExec;     ///< runs in the child last, just before the exec
};

/// Runs `argv` (argv[0] a path) to its end and captures what it writes. Both pipes are read as
/// the output comes, so that neither can fill up and block the program.
RunOutcome runCaptured(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Replaces this (child) process by `argv`; exits with 127 when the exec fails.
[[noreturn]] void execOrDie(const std::vector<std::string>& argv);

}  // namespace parentry
