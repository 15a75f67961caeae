#include "platform/linux/sockets/kernel_socket_sources.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/linux/procfs/proc_files.h"
#include "platform/linux/procfs/worker_pool.h"
#include "platform/linux/sockets/socket_table.h"

namespace parentry {
namespace {

constexpr std::string_view kNamespacePrefix = "net:[";
// The copies a thread that asks sockets holds until it ends: few enough that a limit on
// descriptors is not reached, many enough that starting threads costs little.
constexpr size_t kAskedPerThread = 256;

/// Brings the calling thread back to the namespace `home` (a descriptor of it) when it goes;
/// -1 for a thread that never left.
class Return {
 public:
  explicit Return(int home) : home_(home) {}
  ~Return() {
    // Should it fail, the thread stays where it is: threadIsIn() then tells the truth.
    if (home_ >= 0) (void)::setns(home_, CLONE_NEWNET);
  }
  Return(const Return&) = delete;
  Return& operator=(const Return&) = delete;

 private:
  int home_;
};

/// A namespace the calling thread is in: the dumps run over a netlink socket of its own, and
/// the tables are the thread's.
class InsideView : public NamespaceView {
 public:
  InsideView(int rootFd, int home) : rootFd_(rootFd), return_(home) {}
  bool dump(DiagDump dump, SocketFacts& into) override {
    if (!diag_) diag_.emplace(openDiagSocket());
    return diag_->get() >= 0 && dumpSockets(diag_->get(), dump, into);
  }
  std::optional<std::string> table(const char* name) override {
    return readWholeFile(rootFd_, std::string("thread-self/net/") + name);
  }

 private:
  int rootFd_;
  Return return_;                   // declared first, so that it runs last
  std::optional<Descriptor> diag_;  // opened on the first dump
};

/// A namespace read from outside, through the tables of a process in it (below `member`, the
/// directory it is reached through: see memberOf()).
class MemberView : public NamespaceView {
 public:
  MemberView(int rootFd, const std::string& member)
      : rootFd_(rootFd), directory_(member + "net/") {}
  bool dump(DiagDump, SocketFacts&) override { return false; }
  std::optional<std::string> table(const char* name) override {
    return readWholeFile(rootFd_, directory_ + name);
  }

 private:
  int rootFd_;
  std::string directory_;
};

/// The sockets in use that the sockstat files below `directory` (of the /proc root `rootFd`)
/// count; nothing when neither can be read.
std::optional<size_t> countedInUse(int rootFd, const std::string& directory) {
  std::optional<size_t> total;
  for (const char* file : {"sockstat", "sockstat6"}) {
    char text[1024];
    std::optional<size_t> length =
        readSmallFile(rootFd, (directory + file).c_str(), text, sizeof text);
    if (length) total = total.value_or(0) + socketsInUse(std::string_view(text, *length));
  }
  return total;
}

/// Process `member` as its namespace is reached through it: the directory below the /proc root
/// that names and reads that namespace, and a handle of the namespace (-1 when none opens).
struct Member {
  std::string directory;
  Descriptor ns;
};

/// Process `member` below the /proc root `rootFd`: through its own directory ("PID/"), or,
/// where that names no namespace (its main thread has ended, and with it the directory's view of
/// the process's namespaces), through a thread of it that still runs ("PID/task/TID/").
Member memberOf(int rootFd, int32_t member) {
  Member found{std::to_string(member) + "/", Descriptor()};
  found.ns =
      Descriptor(::openat(rootFd, (found.directory + "ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (found.ns.get() >= 0) return found;
  Descriptor process(openDirectory(rootFd, found.directory.c_str()));
  if (process.get() < 0) return found;
  ReaderBuffers buffers;
  forEachThread(process.get(), static_cast<uint64_t>(member), buffers,
                [&](int threadFd, uint64_t tid) {
                  found.ns = Descriptor(::openat(threadFd, "ns/net", O_RDONLY | O_CLOEXEC));
                  if (found.ns.get() < 0) return false;
                  found.directory += "task/" + std::to_string(tid) + "/";
                  return true;
                });
  return found;
}

}  // namespace

KernelSocketSources::KernelSocketSources(int rootFd)
    : rootFd_(rootFd), home_(::openat(rootFd, "thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}

bool KernelSocketSources::threadIsIn(const std::string& name) const {
  char target[256];
  std::optional<std::string_view> link =
      readLinkInto(rootFd_, "thread-self/ns/net", target, sizeof target);
  return link && *link == name;
}

bool KernelSocketSources::enter(const std::string& name, int handle) const {
  if (home_.get() < 0) return false;  // there would be no way back
  // The member must still be in the namespace its link named when it was read.
  struct stat identity {};
  return handle >= 0 && ::fstat(handle, &identity) == 0 &&
         std::string(kNamespacePrefix) + std::to_string(identity.st_ino) + "]" == name &&
         ::setns(handle, CLONE_NEWNET) == 0;
}

std::optional<OwnNamespace> KernelSocketSources::own() {
  char target[256];
  std::optional<std::string_view> link =
      readLinkInto(rootFd_, "thread-self/ns/net", target, sizeof target);
  if (!link || !link->starts_with(kNamespacePrefix)) return std::nullopt;
  OwnNamespace own{{std::string(*link), static_cast<int32_t>(::getpid())}};
  own.sockets = countedInUse(rootFd_, "thread-self/net/").value_or(0);
  return own;
}

std::optional<size_t> KernelSocketSources::socketsInUse(const NetNamespace& ns) {
  return countedInUse(rootFd_, memberOf(rootFd_, ns.member).directory + "net/");
}

std::unique_ptr<NamespaceView> KernelSocketSources::open(const NetNamespace& ns) {
  bool named = ns.name.starts_with(kNamespacePrefix);
  if (named && threadIsIn(ns.name)) return std::make_unique<InsideView>(rootFd_, -1);
  Member member = memberOf(rootFd_, ns.member);
  if (named && enter(ns.name, member.ns.get())) {
    return std::make_unique<InsideView>(rootFd_, home_.get());
  }
  return std::make_unique<MemberView>(rootFd_, member.directory);
}

std::vector<Asked> KernelSocketSources::ask(const std::vector<HeldSocket>& sockets,
                                            unsigned workers) {
  std::vector<Asked> answers(sockets.size());
  size_t perThread = std::clamp<size_t>((sockets.size() + workers - 1) / std::max(workers, 1u), 1,
                                        kAskedPerThread);
  runOnPassingThreads(sockets.size(), workers, perThread, [&](size_t first, size_t end) {
    // The sockets of one process come one after another: it is opened once for them.
    SocketAsker asker(rootFd_);
    for (size_t i = first; i < end; ++i) {
      answers[i].kind = asker.ask(sockets[i], &answers[i].fact);
      answers[i].countedIn = asker.countedIn();
    }
  });
  return answers;
}

}  // namespace parentry
