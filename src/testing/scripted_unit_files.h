// Service managers that answer as a test's script says, standing in for sd-bus's
// (platform/linux/systemd/sd_bus_unit_files.h): each unit's answer, how late and how often it
// comes, a manager that cannot be reached, floods its connection, loses it, reloads, or answers
// about units it was not asked. It records what it was asked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/systemd/unit_file_source.h"

namespace parentry {

/// What a scripted manager says of one unit.
struct ScriptedAnswer {
  std::optional<std::string> file;  ///< none: the manager does not know the unit
  bool transient = false;
  std::chrono::milliseconds after{0};  ///< how long after the question the answer comes
  int times = 1;                       ///< how often it comes (0: never)
};

struct ScriptedManager {
  std::map<std::string, ScriptedAnswer> answers;  ///< by unit name; a unit not here: unknown
  std::optional<UnitsNotAsked::Why> refused;      ///< no connection, for that reason
  bool flood = false;  ///< sends messages without end, none of them an answer
  /// The first progress() takes this long: a connection held in the kernel.
  std::chrono::milliseconds stall{0};
  bool reloading = false;  ///< says it began reloading
  int loseAfter = -1;      ///< the connection fails after that many answers (-1: never)
  bool oversized = false;  ///< sends a message larger than a connection takes
  /// Answers it sends, unasked, for these ids: with these files.
  std::map<size_t, std::string> foreign;
};

class ScriptedUnitFiles : public UnitFileSource {
 public:
  /// Sets the script of the system's manager (`user` none) or of a user's.
  void script(std::optional<uint32_t> user, ScriptedManager manager);

  std::unique_ptr<ManagerConnection> connect(std::optional<uint32_t> user,
                                             UnitsNotAsked::Why& why) override;

  /// Every connection asked for, in order ("system", "user 1000").
  std::vector<std::string> connections() const;
  /// Every question asked, in order ("system ssh.service", "user 1000 app.service").
  std::vector<std::string> questions() const;
  /// The most messages handed to one progress() call of any connection.
  size_t mostPerRound() const;

 private:
  friend class ScriptedConnection;
  void record(std::vector<std::string>& into, const std::string& what);

  mutable std::mutex mutex_;
  std::map<std::optional<uint32_t>, ScriptedManager> managers_;
  std::vector<std::string> connections_;
  std::vector<std::string> questions_;
  size_t mostPerRound_ = 0;
};

}  // namespace parentry
