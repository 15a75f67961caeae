/*
 * Marks the records that pass the command line's filters and words the message for when there are
 * none to show. Each record is tested against the kinds of filter that were given, and the result
 * keeps the records' positions. Only the matches themselves are marked, not their parents or
 * subtrees. User names are looked up through one object shared by the whole pass.
 */
#include "app/selection.h"

#include <algorithm>

#include "app/arg_manager.h"
#include "app/user_names.h"
#include "snapshot/process.h"
#include "text/decimal.h"
#include "text/utf8.h"

namespace parentry {
namespace {

bool holdsText(const Process& process, const std::vector<std::string>& texts) {
  std::string arguments;
  if (process.arguments) {
    process.arguments->forEach([&](std::string_view argument) {
      if (!arguments.empty()) arguments += ' ';
      arguments += argument;
    });
  }
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    return process.path.view().find(text) != std::string_view::npos ||
           (process.arguments && arguments.find(text) != std::string::npos);
  });
}

// Reads through process.network unconditionally, so it must be set; selectRecords comes here only
// when a port was given. A connection without a type does not match, whatever its port.
bool holdsPort(const Process& process, const std::vector<uint16_t>& ports) {
  const std::vector<NetworkConnection>& sockets = process.network->records();
  return std::any_of(sockets.begin(), sockets.end(), [&](const NetworkConnection& connection) {
    return connection.type() &&
           std::find(ports.begin(), ports.end(), connection.sourcePort) != ports.end();
  });
}

/// The users of "--user": ids, and names matched through the user database.
class Users {
 public:
  Users(const std::vector<std::string>& users, const UserNameLookup& userName)
      : namesOf_(userName) {
    for (const std::string& user : users) {
      std::optional<uint64_t> uid = parseDecimal(user);
      if (uid) {
        ids_.push_back(static_cast<uint32_t>(*uid));
      } else {
        names_.push_back(user);
      }
    }
  }

  bool include(std::optional<uint32_t> uid) {
    if (!uid) return false;
    if (std::find(ids_.begin(), ids_.end(), *uid) != ids_.end()) return true;
    // The lookup comes last: an id that matched, or filters that are all numeric, need no name. A
    // user id without a name matches no name.
    if (names_.empty()) return false;
    const std::optional<std::string>& name = namesOf_.of(*uid);
    return name && std::find(names_.begin(), names_.end(), *name) != names_.end();
  }

 private:
  std::vector<uint32_t> ids_;
  std::vector<std::string> names_;
  UserNames namesOf_;
};

}  // namespace

std::vector<bool> selectRecords(
    const std::vector<Process>& records, const Filters& filters,
    const std::function<std::optional<std::string>(uint32_t uid)>& userName) {
  Users users(filters.users, userName);
  std::vector<bool> selected(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const Process& process = records[i];
    // Kinds are joined by "and", values of one kind by "or", and a kind not given passes. "--pid 1
    // --pid 2 --port 80" selects process 1 or 2, and only if it has a socket on port 80.
    selected[i] = (filters.pids.empty() || std::find(filters.pids.begin(), filters.pids.end(),
                                                     process.pid) != filters.pids.end()) &&
                  (filters.texts.empty() || holdsText(process, filters.texts)) &&
                  (filters.users.empty() || users.include(process.uid)) &&
                  (filters.ports.empty() || holdsPort(process, filters.ports));
  }
  return selected;
}

std::string nothingSelectedLine(const Filters& filters) {
  std::string line;
  // Two pids already take the general form: "No process matches --pid 7 --pid 9".
  if (filters.pidsOnly() && filters.pids.size() == 1) {
    line = "Could not find process ";
    appendDecimal(line, filters.pids[0]);
    return line + '\n';
  }
  line = "No process matches";
  for (int64_t pid : filters.pids) {
    line += " --pid ";
    appendDecimal(line, pid);
  }
  for (const std::string& text : filters.texts) line += " --match " + displayBytes(text);
  for (const std::string& user : filters.users) line += " --user " + displayBytes(user);
  for (uint16_t port : filters.ports) {
    line += " --port ";
    appendDecimal(line, port);
  }
  return line + '\n';
}

}  // namespace parentry
