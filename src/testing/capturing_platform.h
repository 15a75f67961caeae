// A real backend run by a test as root would run it: what the tool reads comes from the backend
// (a fixture tree, a simulated system), while the user is root whoever runs the test, privileges
// are given up without asking the system, and standard output is kept for the test to read.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace parentry {

template <class Backend>
class CapturingPlatform : public Backend {
 public:
  using Backend::Backend;

  std::string userName() override { return "root"; }
  bool dropPrivileges() override { return true; }
  StreamState writeStandardOutput(std::string_view text) override {
    out.append(text);
    return StreamState::kOpen;
  }

  std::string out;  ///< everything written to standard output
};

}  // namespace parentry
