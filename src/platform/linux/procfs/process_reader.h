// What one process's /proc directory says, read through one handle of that directory, so that
// the facts of two processes that share a pid over time are never mixed; and the small readers
// of /proc's files, links and directories that the whole backend reads through. Safe to call on
// several threads at once, each with buffers of its own.
//
// A process is read through a thread that runs: its main thread while that one does, else any
// other. A thread can end under the reader (its memory and descriptors go first), so a read in
// which anything failed is trusted only when its thread still runs afterwards; otherwise what
// failed is read again through another thread, a bounded number of times.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/procfs/stat_line.h"
#include "platform/service_unit.h"
#include "text/shared_text.h"

namespace parentry {

/// One open descriptor; `socketInode` is 0 for anything but a socket. A socket's inode fits 32
/// bits: the kernel numbers its pseudo-inodes so, and sock_diag reports them so.
struct FdFact {
  int32_t fd = 0;
  uint32_t socketInode = 0;
};

/// The descriptors of one descriptor table, which several processes can share.
struct DescriptorTable {
  std::vector<FdFact> fds;  ///< ascending
  bool hasSockets() const;
  /// The inode of the socket open as descriptor `fd`; 0 when `fd` is no socket or not open.
  uint64_t socketInodeOf(int32_t fd) const;
};

/// What the snapshot keeps of one process until it is recorded; every process holds one, so its
/// flags sit side by side and its rarely set texts take a pointer's room.
struct ProcessFacts {
  /// The process had ended by the time it was read (or its pid names another by now).
  bool gone = false;
  /// A read failed for want of descriptors or memory: what is missing may exist.
  bool incomplete = false;
  /// Its descriptors are still to be read (see readDescriptorsOf): its table is large enough to
  /// be worth asking first whether another process shares it.
  bool deferred = false;
  bool unitRead = false;     ///< whether its control group was read
  bool unitSettled = false;  ///< whether the unit source was settled before it was read

  std::optional<StatFields> stat;
  std::optional<uint32_t> uid;     ///< effective user id
  std::optional<std::string> exe;  ///< the executable's path, raw bytes
  /// Its descriptors; null when none could be read.
  std::shared_ptr<const DescriptorTable> descriptors;
  /// The process (listed earlier) whose table it shares, and through which that was read.
  std::optional<int32_t> sharesWith;
  /// The thread the descriptors were read through (the pid itself for the main thread), and
  /// when it started; 0 when no thread ran.
  int32_t thread = 0;
  uint64_t threadStartTicks = 0;
  /// For a process that holds a socket: the target of its ns/net link ("net:[INODE]"), which
  /// names its network namespace; empty when it could not be read. Made and copied on the
  /// thread that reads the process only.
  SharedText networkNamespace;
  /// The service unit its control group names, if read (null otherwise: few processes have one
  /// where no service manager runs, and every process holds this field).
  std::shared_ptr<const ServiceUnit> unit;
  bool hasSockets() const;
  /// The inode of the socket open as descriptor `fd`; 0 when `fd` is no socket or not open.
  uint64_t socketInodeOf(int32_t fd) const;
};

/// Buffers that one reader reuses from process to process. They are not cleared: only the part
/// that a listing fills is ever touched.
struct ReaderBuffers {
  static constexpr size_t kEntriesSize = 64 * 1024;
  std::unique_ptr<char[]> entries = std::make_unique_for_overwrite<char[]>(kEntriesSize);
  char text[4096];  ///< stat, links
};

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
};

/// Reads process `pid` below the /proc root `rootFd`, as `options` say.
ProcessFacts readProcess(int rootFd, int32_t pid, ReaderBuffers& buffers,
                         const ReadOptions& options = {});

/// Reads the deferred descriptors of `facts` (process `pid`), through its main thread when
/// that still runs, else as readProcess would. A pid that names another process by now marks
/// the facts gone.
void readDescriptorsOf(int rootFd, int32_t pid, ProcessFacts& facts, ReaderBuffers& buffers);

/// The descriptors of a deferred process as its main thread listed them, for their links to be
/// read in pieces (readLinksOf), on several threads at once, and then put together
/// (finishListed).
struct DescriptorListing {
  int32_t pid = 0;
  uint64_t startTicks = 0;  ///< when the process started
  std::vector<FdFact> fds;  ///< ascending; readLinksOf fills in the inodes, or -1 as the fd of
                            ///< one whose link could not be read
};

/// Lists the deferred descriptors of `facts` (process `pid`) through its main thread; nothing
/// when that does not run or the listing failed (readDescriptorsOf is to read them then), or
/// when the pid names another process by now (the facts say gone).
std::optional<DescriptorListing> listDescriptorsOf(int rootFd, int32_t pid, ProcessFacts& facts,
                                                   ReaderBuffers& buffers);

/// What reading one piece of a listing's links met.
struct LinksRead {
  bool complete = true;  ///< every link was read
  bool short_ = false;   ///< one failed for want of descriptors or memory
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

/// Calls `visit(threadFd, tid)` for the threads of the process whose directory is
/// `processFd`, but thread `skip`: newest first (they live longest), listed again while there
/// are any, until `visit` returns true or a bounded number of threads has been tried. True
/// when a visit returned true. `threadFd` is the thread's directory. A thread may have ended
/// before or while it is visited: what fails through it is to be trusted only when its stat
/// line says that it runs afterwards. (Reading the line first would take much of what time a
/// thread that is about to end has left.)
bool forEachThread(int processFd, uint64_t skip, ReaderBuffers& buffers,
                   const std::function<bool(int, uint64_t)>& visit);

/// The unit that the control-group file below the process or thread directory `directoryFd`
/// names, into `unit` (none when it names none); false when the file cannot be read whole.
bool readUnit(int directoryFd, ReaderBuffers& buffers, std::optional<ServiceUnit>& unit);

/// The whole content of `name` below `directoryFd`, or nothing.
std::optional<std::string> readWholeFile(int directoryFd, const std::string& name);

/// The whole (small) file `name` below `directoryFd` into `buffer`: its length, or nothing.
std::optional<size_t> readSmallFile(int directoryFd, const char* name, char* buffer, size_t size);

/// The stat line of `name` below `directoryFd` ("stat", "task/TID/stat"), parsed; nothing
/// when it cannot be read.
std::optional<StatFields> readStat(int directoryFd, const char* name, ReaderBuffers& buffers);

/// Whether the stat file `statName` below `directoryFd` says that its process started at
/// `startTicks`: that a pid names the same process as before, not a later one that took it.
bool startedAt(int directoryFd, const char* statName, uint64_t startTicks);

/// The target of the link `name` below `directoryFd`, in `buffer`; nothing when it cannot be
/// read or may have been cut.
std::optional<std::string_view> readLinkInto(int directoryFd, const char* name, char* buffer,
                                             size_t size);

/// Reads the next entries of the directory `directoryFd` into `buffer` and calls `visit(name,
/// type)` for each: what getdents64 returned (0 at the end, -1 on failure). `*ended` (when
/// given) says whether the listing of a /proc directory has ended with it: it failed or found
/// nothing, or it left room for another entry (see forEachEntry).
long readEntries(int directoryFd, std::span<char> buffer,
                 const std::function<void(const char* name, unsigned char type)>& visit,
                 bool* ended = nullptr);

/// Calls `visit(name, type)` (getdents64's d_type) for every entry of the directory
/// `directoryFd`, read to the end of the listing; false when the listing failed. With
/// `endsWhereRoomIsLeft`, a read that leaves room for another entry of any name ends the
/// listing: for the directories of /proc, which the kernel lists until the buffer is full or
/// the directory ends (and which would only list what was added since, to a read after).
bool forEachEntry(int directoryFd, std::span<char> buffer,
                  const std::function<void(const char* name, unsigned char type)>& visit,
                  bool endsWhereRoomIsLeft = false);

/// The numeric names in the directory `directoryFd` (one of /proc's), read to the end of the
/// listing, or (with `moreThan`) until more than that many are read (which costs a large
/// directory little); `*failed` (when given) becomes true when the listing broke off (the
/// directory has gone).
std::vector<uint64_t> numericEntries(int directoryFd, ReaderBuffers& buffers,
                                     bool* failed = nullptr,
                                     std::optional<size_t> moreThan = std::nullopt);

/// Whether `error` (an errno) says the system ran out of descriptors or memory.
bool isShortage(int error);

}  // namespace parentry
