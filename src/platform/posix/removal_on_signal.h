// A temporary file that a signal ending the run removes first: an interrupted write (Ctrl-C, a
// hang-up, kill) leaves the old file as it was and nothing beside it.
#pragma once

#include <signal.h>

#include <string>

namespace parentry {

/// Holds SIGHUP, SIGINT, SIGQUIT and SIGTERM back from the calling thread while it lives (they
/// arrive afterwards), so that a file is made and registered, or renamed and forgotten, at once.
class DeadlySignalsHeld {
 public:
  DeadlySignalsHeld();
  ~DeadlySignalsHeld();
  DeadlySignalsHeld(const DeadlySignalsHeld&) = delete;
  DeadlySignalsHeld& operator=(const DeadlySignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

/// While it lives, each of SIGHUP, SIGINT, SIGQUIT and SIGTERM that would end the process (its
/// action is the default one: an ignored or handled signal stays so) first removes `name` from
/// `directory`, then ends the process as it would have. One at a time in a process; `directory`
/// stays open as long as it lives.
class RemovalOnSignal {
 public:
  RemovalOnSignal(int directory, const std::string& name);
  /// Gives the signals their default action back.
  ~RemovalOnSignal();
  RemovalOnSignal(const RemovalOnSignal&) = delete;
  RemovalOnSignal& operator=(const RemovalOnSignal&) = delete;

 private:
  bool taken_[4] = {};
};

}  // namespace parentry
