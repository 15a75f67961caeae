#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/network_connection.h"
#include "platform/argument_text.h"
#include "platform/service_unit.h"
#include "text/shared_text.h"
#include "tree/node.h"

namespace parentry {

/// The sockets of a process: one list, unchanged once made, held by every process that shares
/// the descriptor table they are open in. In a drawn tree the list is the leaves of their
/// nodes: one a socket of a kind (NetworkConnection::appendLeafText), its text made as it is
/// drawn.
class ConnectionList final : public Leaves {
 public:
  ConnectionList() = default;
  explicit ConnectionList(std::vector<NetworkConnection> records);

  const std::vector<NetworkConnection>& records() const { return records_; }

  size_t leafCount() const override { return leafCount_; }
  void appendLeafText(size_t i, std::string& out) const override;
  void fetchAhead() const override;

 private:
  std::vector<NetworkConnection> records_;
  size_t leafCount_ = 0;  ///< the records that have a kind
  /// Their positions, when some have none (empty when all have one).
  std::vector<uint32_t> kinded_;
};

using Connections = std::shared_ptr<const ConnectionList>;

/// The list of no sockets, shared by every process without any. It lives as long as the
/// program and is held by no count: copies of it cost no atomic operation (most processes hold
/// no socket, and every linked record gives its list back for this one).
inline const Connections& noConnections() {
  static const ConnectionList empty;
  static const Connections none(std::shared_ptr<const void>(), &empty);
  return none;
}

/// The kernel's unique ids of a process and of its BSD parent: unlike pids, never used twice.
struct UniqueIds {
  uint64_t self = 0;
  uint64_t parent = 0;  ///< as the kernel keeps it
};

/// One process of the snapshot. Its texts are shared with its node, not copied.
struct Process {
  int64_t pid = 0;             ///< never 0
  int64_t ppid = 1;            ///< BSD parent; 1 when the BSD record is unreadable
  int64_t responsiblePid = 0;  ///< the pid itself when the query fails
  int64_t trueParentPid = 0;
  /// The executable path, "[NAME]" for a system process without one, or "unknown".
  SharedText path;
  /// "yyyy-MM-dd HH:mm:ss", local time; made only when the snapshot is asked for it
  /// (CollectOptions::timestamps), and empty otherwise.
  SharedText timestamp;
  std::shared_ptr<Node> node;
  std::string_view source;  ///< source label of the true parent (one of text/labels.h)
  std::optional<int64_t> submittedByPid;  ///< application-services parent (0: none)
  /// The launch job's property list, which ends ".plist"; empty when none.
  SharedText submittedByPlist;
  Connections network = noConnections();  ///< never null
  /// The start: whole seconds since the epoch and microseconds into that second; the time of
  /// the lookup when the BSD record could not be read (startTimeKnown false).
  int64_t startTime = 0;
  int32_t startMicros = 0;
  bool startTimeKnown = false;
  /// It hangs under the node of its service unit: the unit has a file, and the parent the rule
  /// chose is not in that unit (source "systemd_unit").
  bool startedByUnit = false;
  std::optional<UniqueIds> uniqueIds;  ///< where the system keeps them
  std::optional<uint32_t> uid;  ///< effective user id; nothing when the BSD record is unreadable
  /// A process the system runs itself (kProcFlagSystem: a kernel thread), whose parent may be
  /// outside the snapshot by nature: it is not moved under pid 1 for that.
  bool system = false;
  /// The argument vector, raw bytes, bounded; read only when asked, null when it could not be
  /// read.
  std::unique_ptr<const ArgumentText> arguments;
  /// The service manager's unit it runs in; null when none.
  std::unique_ptr<const ServiceUnit> serviceUnit;
};

}  // namespace parentry
