// Where the files of service units come from: a connection to each service manager, asked about
// units and driven without blocking, by one thread, under one deadline (service_units.h). The
// client of libsystemd's sd-bus (sd_bus_unit_files.h) is the one the tool uses; a scripted one
// (testing/scripted_unit_files.h) stands in for it in tests. A manager's answers are hostile text:
// what they say is checked by the questions, not here.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_unit.h"

namespace parentry {

/// Takes a manager's answers about the units asked, as they come.
class UnitAnswers {
 public:
  virtual ~UnitAnswers() = default;
  /// The manager described unit `id`: the FragmentPath it names (any text, checked by the
  /// taker) and whether it says the unit is Transient. Nothing for `file` when the manager does
  /// not know the unit, or failed to say one of the two. An id may be answered once; any
  /// answer after the first is ignored.
  virtual void answered(size_t id, std::optional<std::string_view> file, bool transient) = 0;
};

/// One connection to one manager.
class ManagerConnection {
 public:
  virtual ~ManagerConnection() = default;
  /// Sends the questions about the unit `name`, whose answer comes as `id`; false when they
  /// cannot be sent (the unit then has no answer).
  virtual bool ask(const std::string& name, size_t id) = 0;
  /// Handles at most `most` of the messages that have come, handing the answers complete to
  /// `answers`. Returns how many it handled (0: nothing more for now); -1 once the connection
  /// failed or closed, or -2 once the manager sent more than a connection takes (a message
  /// past its size): then it answers nothing more.
  virtual int progress(size_t most, UnitAnswers& answers) = 0;
  /// Adds to `waits` the descriptors, with their events, to wait for before progress() has more
  /// to do; `until` (CLOCK_MONOTONIC microseconds) is lowered to when progress() is due anyway.
  virtual void waitFor(std::vector<pollfd>& waits, uint64_t& until) = 0;
  /// Whether the manager said it began reloading, and has not said it ended.
  virtual bool reloading() const = 0;
};

/// Makes the connections to the managers.
class UnitFileSource {
 public:
  virtual ~UnitFileSource() = default;
  /// A connection to the system's manager (`user` none) or to that user's own manager; null
  /// when none can be made, with the reason in `why` (kUnreachable or kNotTheUsers).
  virtual std::unique_ptr<ManagerConnection> connect(std::optional<uint32_t> user,
                                                     UnitsNotAsked::Why& why) = 0;
};

}  // namespace parentry
