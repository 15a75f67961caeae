// What systemd says of the units that processes run in: each unit's file, asked of the system's
// manager over the system bus and of a user's own manager over its private socket, through
// libsystemd's sd-bus. libsystemd is loaded only when systemd runs the machine: elsewhere the
// tool neither loads it nor connects anywhere.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/service_unit.h"

namespace parentry {

/// How long all the questions of one run may take together. A manager answers a unit's two
/// questions in well under a millisecond, and all of a machine's units are asked at once: half
/// a second leaves a busy manager hundreds of times what it needs, while a bus that never
/// answers delays a run (of some tens of milliseconds) by no more than that.
inline constexpr std::chrono::milliseconds kUnitFileBudget{500};

/// Whether systemd runs this machine: its runtime directory /run/systemd/system exists (the
/// test of sd_booted(3)). Containers and other init systems have none.
bool systemdRunning();

/// The questions of one run to the service managers: the file (the manager's FragmentPath) of
/// each unit a process runs in, asked of the system's manager over the system bus
/// (DBUS_SYSTEM_BUS_ADDRESS, unless the tool runs set-user-id) and of a user's own manager over
/// /run/user/UID/systemd/private. They are asked on a thread of their own as the units are
/// found, over one connection per manager (GetUnit, then the unit's FragmentPath), each unit
/// once, and the answers are taken as they come. A unit gets no file when its manager names
/// none (a transient unit, a scope, a slice), does not know it, cannot be reached, goes away,
/// or has not answered in time, and when the answer is no absolute path of at most 4096 bytes.
/// The connections stay open until the questions end: the tool's own descriptors are part of
/// its snapshot, and a socket that has closed since the snapshot listed it costs the socket
/// resolver a second reading of its namespace's tables.
class UnitFileQuestions {
 public:
  /// Starts the thread, which loads libsystemd and connects to the system's manager.
  explicit UnitFileQuestions(std::chrono::milliseconds budget = kUnitFileBudget);
  /// Waits for the thread (as answers() does), and closes the connections.
  ~UnitFileQuestions();
  UnitFileQuestions(const UnitFileQuestions&) = delete;
  UnitFileQuestions& operator=(const UnitFileQuestions&) = delete;

  /// Asks for the file of `unit` unless that unit was asked about already. Any thread may ask.
  void ask(const ServiceUnit& unit);
  /// No more questions will come: from now, the answers are awaited for at most the budget.
  void allAsked();
  /// Waits for the answers (allAsked() if that was not said) and gives every unit asked about,
  /// each with the file its manager named.
  std::vector<ServiceUnit> answers();

 private:
  void run();

  std::chrono::milliseconds budget_;
  int wake_;  // an eventfd: new questions, or the end of them
  std::mutex mutex_;
  std::unordered_set<std::string> asked_;  // by name and manager
  std::vector<ServiceUnit> pending_;       // asked, not yet sent
  bool allAsked_ = false;
  std::deque<ServiceUnit> units_;  // sent; only the thread touches them until it ends
  class Connection;
  std::map<std::optional<uint32_t>, std::unique_ptr<Connection>> connections_;  // by manager
  std::thread thread_;
};

}  // namespace parentry
