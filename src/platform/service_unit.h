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
  /// The unit file (the manager's FragmentPath); none for a unit without one (a transient
  /// unit, a scope, a slice) and for a unit the manager did not describe in time.
  std::optional<std::string> file;

  bool operator==(const ServiceUnit&) const = default;
  /// A text that tells this unit of its manager from every other: "UID/name", "/name" for the
  /// system's (unit names hold no "/").
  std::string key() const { return (user ? std::to_string(*user) : std::string()) + '/' + name; }
  /// Whether both name one unit of one manager (their files are not compared).
  bool sameUnit(const ServiceUnit& other) const { return name == other.name && user == other.user; }
};

}  // namespace parentry
