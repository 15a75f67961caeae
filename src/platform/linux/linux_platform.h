// The Linux backend: answers the process-table questions from /proc and the kernel's
// socket-diagnostics interface, with the results the macOS library gives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/process_reader.h"
#include "platform/linux/socket_facts.h"
#include "platform/neutral_parent_sources.h"
#include "platform/posix/posix_platform.h"

namespace parentry {

// Linux has no responsible process, process manager or launchd: their neutral answers stand.
class LinuxPlatform : public NeutralParentSources<PosixPlatform> {
 public:
  /// Reads from the /proc tree at `procRoot` (a fixture tree in tests); `clockTicks` is the
  /// kernel's ticks per second (0: the system's), `threads` the most threads that read at once
  /// (0: as many as suit the machine).
  explicit LinuxPlatform(const std::string& procRoot = "/proc", long clockTicks = 0,
                         unsigned threads = 0);
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  /// The numeric entries of the root (processes, not threads), read to the end. Every process
  /// listed, and the sockets of every network namespace they are in, are read here, on several
  /// threads; the other questions are then answered from memory.
  std::vector<int32_t> listAllPids() override;
  /// From /proc/PID/stat; start = boot time + start ticks / ticks per second; the effective
  /// user is the owner of /proc/PID.
  std::optional<proc_bsdinfo> bsdInfo(int32_t pid) override;
  /// The target of /proc/PID/exe.
  std::optional<std::string> executablePath(int32_t pid) override;
  /// From /proc/PID/fd: sockets have kind kProxFdTypeSocket, everything else kProxFdTypeVnode.
  std::vector<proc_fdinfo> descriptors(int32_t pid) override;
  /// The socket as the dumps of its process's network namespace list it; one listed nowhere is
  /// looked for in the other namespaces and then asked itself. A socket of another family gets
  /// family 0; a descriptor that is no socket (any more) gives nothing.
  std::optional<socket_fdinfo> socketInfo(int32_t pid, int32_t fd) override;
  /// /proc/PID/cmdline, read when asked, while the pid is still the snapshot's process.
  std::optional<std::vector<std::string>> arguments(int32_t pid) override;
  /// Root of a user namespace is not root of the machine: it has no name here.
  std::string userName() override;
  /// Refused inside a user namespace, whose user id 0 is not the machine's.
  bool becomeRoot() override;

 private:
  struct Namespace {
    std::string name;     ///< the target of the ns/net links of its processes
    int32_t member = 0;   ///< a process in it
    bool read = false;
    SocketFacts sockets;
  };

  /// The facts of `pid`: from the snapshot, or read now for a pid that was not listed.
  const ProcessFacts& factsOf(int32_t pid);
  /// The namespace of a process with sockets, registered on first sight; null for none.
  Namespace* namespaceOf(const ProcessFacts& facts, int32_t pid);
  /// Reads the sockets of `ns`: the dumps of the socket-diagnostics interface inside it, and
  /// the text tables for what they do not cover (all of them for a tree that is not /proc).
  void readNamespace(Namespace& ns) const;
  void readTables(Namespace& ns, const std::string& netDirectory, bool all) const;
  /// A socket that the tables of its process's namespace do not list.
  std::optional<SocketFact> findElsewhere(int32_t pid, const ProcessFacts& facts, int32_t fd,
                                          uint64_t inode);
  bool inInitialUserNamespace() const;

  int rootFd_ = -1;
  bool realProc_ = false;   // the root is a /proc file system, not a fixture tree
  int ownNamespace_ = -1;   // this process's network namespace, to come back to
  std::string ownNamespaceName_;
  long clockTicks_;
  unsigned threads_;
  std::optional<std::optional<uint64_t>> bootTime_;  // read on first need
  std::unordered_map<int32_t, ProcessFacts> processes_;
  std::vector<std::unique_ptr<Namespace>> namespaces_;
  std::unordered_map<std::string, Namespace*> namespaceByName_;
  std::unordered_map<uint64_t, std::optional<SocketFact>> elsewhere_;  // by inode
  ReaderBuffers buffers_;  // of the calling thread
};

}  // namespace parentry
