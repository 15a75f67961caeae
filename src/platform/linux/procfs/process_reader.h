// What one process's /proc directory says, read through one handle of that directory, so that
// the facts of two processes that share a pid over time are never mixed: its stat line and
// owner, then through a thread of it that runs its executable, its descriptors and their links,
// its network namespace when it holds a socket, and its control group when it is wanted. Safe
// to call on several threads at once, each with buffers of its own.
//
// A process is read through a thread that runs: its main thread while that one does, else any
// other. A thread can end under the reader (its memory and descriptors go first), so a read in
// which anything failed is trusted only when its thread still runs afterwards; otherwise what
// failed is read again through another thread, a bounded number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/procfs/proc_files.h"
#include "platform/linux/procfs/process_facts.h"
#include "platform/linux/procfs/stat_line.h"
#include "platform/service_unit.h"

namespace parentry {

/// What tells the reader whose control group to read: every process's, but for those whose
/// unit the source knows. Its knowledge may come while the processes are read; what it knows
/// of a process read before then it checks later. Its calls may come from several threads.
class UnitSource {
 public:
  virtual ~UnitSource() = default;
  /// Whether the source knows all it will know. Asked before anything of a process is read.
  virtual bool settled() const = 0;
  /// Whether the control group of `pid`, whose stat line is `stat` (none: it could not be
  /// read), is to be read; `settled` is what settled() said before it was read.
  virtual bool needsOwnFile(int32_t pid, const std::optional<StatFields>& stat,
                            bool settled) const = 0;
  /// The unit that `text`, the content of a process's control-group file, names; nothing
  /// when it names none.
  virtual std::optional<ServiceUnit> unitNamedBy(std::string_view text) const = 0;
  /// Hears of a unit that a process's own file named.
  virtual void found(const ServiceUnit& unit) = 0;
};

/// What readProcess reads besides the stat line, the executable and the descriptors, and how.
struct ReadOptions {
  /// What says whether to read the service unit its control group names (none: never).
  UnitSource* units = nullptr;
  /// When set, and the main thread runs with more descriptors than that, they are left for
  /// readDescriptorsOf() (the facts say `deferred`).
  std::optional<size_t> deferAbove;
  /// Whether its arguments are read too, through the same handle of its directory.
  bool arguments = false;
};

/// Reads process `pid` below the /proc root `rootFd`, as `options` say.
ProcessFacts readProcess(int rootFd, int32_t pid, ReaderBuffers& buffers,
                         const ReadOptions& options = {});

/// Reads the deferred descriptors of `facts` (process `pid`), through its main thread when
/// that still runs, else as readProcess would. A pid that names another process by now marks
/// the facts gone.
void readDescriptorsOf(int rootFd, int32_t pid, ProcessFacts& facts, ReaderBuffers& buffers);

// A large descriptor table (one that readProcess deferred) is read in steps, so that several
// threads share the work and processes that share the table read it once: listed through the
// main thread (listDescriptorsOf), its links read in pieces (readLinksOf), put together
// (finishListed), and joined by the processes that share it (joinTable).

/// The descriptors of a deferred process as its main thread listed them, for their links to be
/// read in pieces (readLinksOf), on several threads at once, and then put together
/// (finishListed).
struct DescriptorListing {
  int32_t pid = 0;
  uint64_t startTicks = 0;  ///< when the process started
  std::vector<FdFact> fds;  ///< ascending; readLinksOf fills in the inodes, or -1 as the fd of
                            ///< one whose link could not be read
  bool counted = true;      ///< the listing held as many as the kernel counted in the table
};

/// Lists the deferred descriptors of `facts` (process `pid`) through its main thread; nothing
/// when that does not run or the listing failed (readDescriptorsOf is to read them then), or
/// when the pid names another process by now (the facts say gone).
std::optional<DescriptorListing> listDescriptorsOf(int rootFd, int32_t pid, ProcessFacts& facts,
                                                   ReaderBuffers& buffers);

/// What reading one piece of a listing's links met.
struct LinksRead {
  bool complete = true;           ///< every link was read
  bool shortOfResources = false;  ///< one failed for want of descriptors or memory
  std::vector<int32_t> rings;     ///< the descriptors that are io_uring instances
};

/// Reads the links of the descriptors [first, end) of `listing`, through a handle of the
/// process of its own (so that any thread can read any piece).
LinksRead readLinksOf(int rootFd, DescriptorListing& listing, size_t first, size_t end,
                      ReaderBuffers& buffers);

/// Makes the descriptor table of `facts` from `listing`, whose pieces met `read`. A link that
/// could not be read was closed meanwhile, provided the main thread still runs; when it does
/// not, false, nothing is changed, and readDescriptorsOf is to read them.
bool finishListed(int rootFd, DescriptorListing& listing, const LinksRead& read,
                  ProcessFacts& facts, ReaderBuffers& buffers);

/// Makes `facts` (process `pid`, deferred) share `table`, read through process `owner`, once
/// its main thread is seen to run still (the comparison of tables that joined them is sound
/// only then); false when it cannot be shown, and then nothing is changed.
bool joinTable(int rootFd, int32_t pid, ProcessFacts& facts, int32_t owner,
               const std::shared_ptr<const DescriptorTable>& table, ReaderBuffers& buffers);

}  // namespace parentry
