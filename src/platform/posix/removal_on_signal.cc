#include "platform/posix/removal_on_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace parentry {
namespace {

constexpr int kDeadlySignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// What the handler reads: set before it is installed, and only with the signals held.
volatile sig_atomic_t armed = 0;
int armedDirectory = -1;
char armedName[NAME_MAX + 1];

sigset_t deadlySignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kDeadlySignals) sigaddset(&set, signal);
  return set;
}

/// Only async-signal-safe calls. The action is back to the default on entry (SA_RESETHAND), so
/// the signal raised again ends the process once the handler returns.
extern "C" void removeThenEnd(int signal) {
  int saved = errno;
  if (armed) ::unlinkat(armedDirectory, armedName, 0);
  armed = 0;
  ::raise(signal);
  errno = saved;
}

}  // namespace

DeadlySignalsHeld::DeadlySignalsHeld() {
  sigset_t set = deadlySignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

DeadlySignalsHeld::~DeadlySignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

RemovalOnSignal::RemovalOnSignal(int directory, const std::string& name) {
  if (name.size() >= sizeof armedName) return;
  std::memcpy(armedName, name.c_str(), name.size() + 1);
  armedDirectory = directory;
  armed = 1;
  struct sigaction removal {};
  removal.sa_handler = removeThenEnd;
  removal.sa_mask = deadlySignals();
  removal.sa_flags = static_cast<int>(SA_RESETHAND);
  for (size_t i = 0; i < sizeof kDeadlySignals / sizeof kDeadlySignals[0]; ++i) {
    struct sigaction current {};
    if (::sigaction(kDeadlySignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    taken_[i] = ::sigaction(kDeadlySignals[i], &removal, nullptr) == 0;
  }
}

RemovalOnSignal::~RemovalOnSignal() {
  armed = 0;
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (size_t i = 0; i < sizeof kDeadlySignals / sizeof kDeadlySignals[0]; ++i) {
    if (taken_[i]) ::sigaction(kDeadlySignals[i], &standard, nullptr);
  }
}

}  // namespace parentry
