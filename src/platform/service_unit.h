// The unit of a service manager (systemd on Linux) that a process runs in: the Linux
// counterpart of a launch job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parentry {

struct ServiceUnit {
  std::string name;              ///< "ssh.service", "getty@tty1.service", "session-3.scope"
  std::optional<uint32_t> user;  ///< the user whose own manager runs it; none: the system's
  /// The file the manager loaded the unit from (its FragmentPath, where it says the unit is not
  /// Transient); none for a unit without one (a transient unit, a scope, a slice, a login
  /// session) and for a unit the manager did not describe in time.
  std::optional<std::string> file;

  bool operator==(const ServiceUnit&) const = default;
  /// A text that tells this unit of its manager from every other: "UID/name", "/name" for the
  /// system's (unit names hold no "/").
  std::string key() const { return (user ? std::to_string(*user) : std::string()) + '/' + name; }
  /// Whether both name one unit of one manager (their files are not compared).
  bool sameUnit(const ServiceUnit& other) const { return name == other.name && user == other.user; }
};

/// Units whose managers could not be asked about them in time, so that they are drawn without
/// their nodes: how many, of which manager, and why.
struct UnitsNotAsked {
  enum class Why {
    kNoAnswer,     ///< the manager did not answer within the budget
    kReloading,    ///< the manager said it was reloading, and did not answer in time
    kUnreachable,  ///< no connection to the manager could be made
    kNotTheUsers,  ///< the user's manager socket, or its peer, is not that user's
    kTooMuch,      ///< the manager sent more messages than the questions could take
    kLost,         ///< the connection failed or closed before the answers came
  };
  std::optional<uint32_t> user;  ///< the manager's user; none: the system's
  size_t count = 0;
  Why why = Why::kNoAnswer;

  bool operator==(const UnitsNotAsked&) const = default;
};

}  // namespace parentry
