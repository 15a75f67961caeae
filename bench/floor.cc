// The floor: a minimal reader of its own that makes the system calls the tool makes on Linux, for
// the same facts, on the same number of threads, and keeps nothing but what the next call needs.
// It prints two counts, "PROCESSES SOCKETS": the processes read and the internet sockets whose
// facts were found. Timed beside the tool (bench/peers.sh), it shows how far the tool is from
// what reading /proc and the socket-diagnostics interface allows.
//
//   floor [--threads N] [--args]   (N: the reading threads; 0 or none: the tool's own rule;
//                                  --args: each command line is read too)
//
// What it calls, as the tool does:
// - /proc is listed on the calling thread (getdents64: 4 KiB first, then 2 KiB a read), the pids
//   handed on 32 at a time to the readers, which start at once; a listing that ends within its
//   first read has one reader per 64 processes. Every reader has a descriptor table and
//   credentials of its own.
// - Per process: its directory opened; stat (open, read, close); fstat of the directory (the
//   uid); the exe link; the fd directory (open, one read, close); one link read per descriptor;
//   its ns/net link when it holds a socket. A table of more than 64 descriptors is compared with
//   the others (kcmp), listed again through its process, its links read in pieces of 256 over
//   the readers, and its ns/net link read at the end.
// - The own network namespace, when its sockstat files count 256 sockets or more, is dumped
//   while the processes are read (sock_diag: the TCP listeners of each family, the rest of TCP
//   unless no processor is left beside the readers, UDP and UDP-Lite of each family; the raw and
//   ICMP tables as text), on threads of their own.
// - The sockets that no dump listed are asked themselves: through a copy of the descriptor
//   (pidfd_getfd), its family, type, protocol, name, peer and TCP state, on threads started for
//   them that close the copies as they end.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/inet_diag.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef FLOOR_WITH_ITERATORS
#include <optional>

#include "task_iterators.h"
#endif

namespace {

constexpr size_t kEntries = 64 * 1024;
constexpr size_t kComparedAbove = 64;
constexpr size_t kLinksPerPiece = 256;
constexpr size_t kSocketsToReadANamespace = 256;
constexpr size_t kAskedPerThread = 256;
constexpr uint32_t kHandedEvery = 32;
constexpr size_t kNumericEntry = 32;
constexpr size_t kLargestEntry = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;

struct Buffers {
  std::unique_ptr<char[]> entries = std::make_unique_for_overwrite<char[]>(kEntries);
  char text[4096];
};

/// What the tool keeps of a process until its sockets are found.
struct Process {
  int32_t pid = 0;
  uint64_t start = 0;
  bool read = false;
  bool deferred = false;
  std::vector<std::pair<int32_t, uint32_t>> sockets;  // (fd, inode)
  std::string ns;
  // Kept for --facts only.
  uint32_t ppid = 0, uid = 0, fds = 0;
  std::string exe;
};

bool keepFacts = false;      // --facts: every process's facts are printed, for a comparison
bool withArguments = false;  // --args: each process's command line is read too, as the tool's

void takeOwnCredentials() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) == 0) (void)::syscall(SYS_capset, &header, data);
}

/// Starts a thread as the tool's workers start: a descriptor table and credentials of its own.
template <class Body>
std::thread worker(Body body) {
  return std::thread([body] {
    (void)::unshare(CLONE_FILES);
    takeOwnCredentials();
    body();
  });
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

/// Calls `visit(name)` for each entry one getdents64 of `size` bytes returns; true when the
/// listing has ended (the read left room for another entry, or failed, or found nothing).
template <class Visit>
bool listOnce(int fd, char* buffer, size_t size, Visit visit) {
  long got = ::syscall(SYS_getdents64, fd, buffer, size);
  for (long at = 0; at < got;) {
    auto* entry = reinterpret_cast<dirent64*>(buffer + at);
    visit(entry->d_name);
    at += entry->d_reclen;
  }
  return got <= 0 || size - static_cast<size_t>(got) >= kLargestEntry;
}

bool number(const char* name, uint64_t& value) {
  if (*name < '0' || *name > '9') return false;
  value = std::strtoull(name, nullptr, 10);
  return true;
}

/// The start ticks of a stat line (field 22), 0 when it cannot be read.
uint64_t startOf(std::string_view line) {
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return 0;
  int field = 2;
  for (size_t i = close + 1; i < line.size(); ++i) {
    if (line[i] == ' ' && ++field == 22) return std::strtoull(line.data() + i + 1, nullptr, 10);
  }
  return 0;
}

/// Opens process `pid`'s directory and reads its stat line: the start ticks (0: gone).
int openProcess(int root, int32_t pid, Buffers& buffers, uint64_t& start) {
  char name[16];
  std::snprintf(name, sizeof name, "%d", pid);
  int process = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  start = 0;
  if (process < 0) return -1;
  int stat = ::openat(process, "stat", O_RDONLY | O_CLOEXEC);
  ssize_t got = stat >= 0 ? ::read(stat, buffers.text, sizeof buffers.text) : -1;
  if (stat >= 0) ::close(stat);
  if (got > 0 && static_cast<size_t>(got) < sizeof buffers.text) buffers.text[got] = '\0';
  if (got > 0) start = startOf(std::string_view(buffers.text, static_cast<size_t>(got)));
  return process;
}

uint32_t socketInode(const char* target, ssize_t length) {
  if (length < 10 || std::memcmp(target, "socket:[", 8) != 0) return 0;
  return static_cast<uint32_t>(std::strtoul(target + 8, nullptr, 10));
}

void readNamespace(int directory, Process& process, Buffers& buffers) {
  ssize_t length = ::readlinkat(directory, "ns/net", buffers.text, sizeof buffers.text);
  if (length > 0) process.ns.assign(buffers.text, static_cast<size_t>(length));
}

/// Reads one process as the tool's readers do.
void readProcess(int root, Process& process, Buffers& buffers) {
  int directory = openProcess(root, process.pid, buffers, process.start);
  if (directory < 0) return;
  process.read = process.start != 0;
  if (keepFacts) {
    std::string_view line(buffers.text);
    size_t close = line.rfind(')');
    if (close != std::string_view::npos && close + 4 < line.size()) {
      process.ppid = static_cast<uint32_t>(std::strtoul(line.data() + close + 4, nullptr, 10));
    }
  }
  struct stat owner {};
  (void)::fstat(directory, &owner);
  process.uid = owner.st_uid;
  ssize_t exe = ::readlinkat(directory, "exe", buffers.text, sizeof buffers.text);
  if (keepFacts && exe > 0) process.exe.assign(buffers.text, static_cast<size_t>(exe));
  int fds = ::openat(directory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds >= 0) {
    std::vector<uint64_t> numbers;
    size_t first = (kComparedAbove + 3) * kNumericEntry + kLargestEntry;
    for (size_t size = first;; size = kEntries) {
      bool ended = listOnce(fds, buffers.entries.get(), size, [&](const char* name) {
        uint64_t fd;
        if (number(name, fd)) numbers.push_back(fd);
      });
      if (ended || numbers.size() > kComparedAbove) break;
    }
    process.fds = static_cast<uint32_t>(numbers.size());
    if (numbers.size() > kComparedAbove) {
      process.deferred = true;
    } else {
      std::sort(numbers.begin(), numbers.end());
      char name[16];
      for (uint64_t fd : numbers) {
        std::snprintf(name, sizeof name, "%llu", static_cast<unsigned long long>(fd));
        ssize_t length = ::readlinkat(fds, name, buffers.text, 64);
        if (uint32_t inode = socketInode(buffers.text, length)) {
          process.sockets.emplace_back(static_cast<int32_t>(fd), inode);
        }
      }
      if (!process.sockets.empty()) readNamespace(directory, process, buffers);
    }
    ::close(fds);
  }
  if (withArguments) {  // the first 4,097 bytes, as the tool reads them
    char arguments[4097];
    int file = ::openat(directory, "cmdline", O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
      ssize_t got = ::read(file, arguments, sizeof arguments);  // the bytes themselves are not kept
      (void)got;
      ::close(file);
    }
  }
  ::close(directory);
}

/// The processes of /proc, listed on the calling thread while `threads` readers read them.
class Listing {
 public:
  Listing(int root, size_t room) : root_(root), pids_(room), processes_(room) {
    listing_ = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~Listing() { ::close(listing_); }

  std::vector<Process> read(unsigned threads, std::vector<Buffers>& buffers) {
    ended_ = listOnce(4096, buffers[0]);
    if (ended_) threads = static_cast<unsigned>(std::max<size_t>(1, count_ / 64));
    std::vector<std::thread> readers;
    for (unsigned t = 1; t < threads; ++t) {
      readers.push_back(worker([this, &buffers, t] { readListed(buffers[t]); }));
    }
    while (!ended_) ended_ = listOnce(2048, buffers[0]);
    hand(count_ | kListed);
    readListed(buffers[0]);
    for (std::thread& reader : readers) reader.join();
    processes_.resize(count_);
    return std::move(processes_);
  }

 private:
  static constexpr uint32_t kListed = 1u << 31;
  bool listOnce(size_t size, Buffers& buffers) {
    return ::listOnce(listing_, buffers.entries.get(), size, [&](const char* name) {
      uint64_t pid;
      if (!number(name, pid) || pid == 0 || count_ == pids_.size()) return;
      pids_[count_++] = static_cast<int32_t>(pid);
      if (count_ % kHandedEvery == 0) hand(count_);
    });
  }
  void hand(uint32_t state) {
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }
  void readListed(Buffers& buffers) {
    for (;;) {
      size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      uint32_t state = state_.load(std::memory_order_acquire);
      while (index >= (state & ~kListed) && !(state & kListed)) {
        state_.wait(state, std::memory_order_acquire);
        state = state_.load(std::memory_order_acquire);
      }
      if (index >= (state & ~kListed)) return;
      processes_[index].pid = pids_[index];
      readProcess(root_, processes_[index], buffers);
    }
  }

  int root_;
  int listing_;
  std::vector<int32_t> pids_;
  std::vector<Process> processes_;
  uint32_t count_ = 0;
  bool ended_ = false;
  std::atomic<uint32_t> state_{0};
  std::atomic<size_t> next_{0};
};

/// Calls `work(i, thread)` for every i below `count` on `threads` workers (the caller is one).
template <class Work>
void inParallel(size_t count, unsigned threads, Work work) {
  std::atomic<size_t> next{0};
  auto drain = [&](unsigned t) {
    for (size_t i; (i = next.fetch_add(1)) < count;) work(i, t);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < std::min<size_t>(threads, count); ++t) {
    helpers.push_back(worker([&drain, t] { drain(t); }));
  }
  drain(0);
  for (std::thread& helper : helpers) helper.join();
}

/// The deferred tables: compared, listed through their processes, their links read in pieces.
void readDeferred(int root, std::vector<Process>& processes, unsigned threads,
                  std::vector<Buffers>& buffers) {
  std::vector<size_t> deferred;
  for (size_t i = 0; i < processes.size(); ++i) {
    if (processes[i].deferred) deferred.push_back(i);
  }
  if (deferred.empty()) return;
  // The tool's merge sort by kcmp, then its check of neighbours.
  std::vector<size_t> scratch(deferred.size());
  auto before = [&](size_t a, size_t b) {
    return ::syscall(SYS_kcmp, processes[a].pid, processes[b].pid, KCMP_FILES, 0, 0) == 1;
  };
  for (size_t width = 1; width < deferred.size(); width *= 2) {
    for (size_t start = 0; start < deferred.size(); start += 2 * width) {
      size_t middle = std::min(start + width, deferred.size());
      size_t end = std::min(start + 2 * width, deferred.size());
      std::merge(
          deferred.begin() + static_cast<long>(start), deferred.begin() + static_cast<long>(middle),
          deferred.begin() + static_cast<long>(middle), deferred.begin() + static_cast<long>(end),
          scratch.begin() + static_cast<long>(start), before);
    }
    deferred.swap(scratch);
  }
  for (size_t i = 1; i < deferred.size(); ++i) {
    (void)::syscall(SYS_kcmp, processes[deferred[i - 1]].pid, processes[deferred[i]].pid,
                    KCMP_FILES, 0, 0);
  }
  std::vector<std::vector<uint64_t>> listings(deferred.size());
  inParallel(deferred.size(), threads, [&](size_t g, unsigned t) {
    uint64_t start;
    int directory = openProcess(root, processes[deferred[g]].pid, buffers[t], start);
    if (directory < 0) return;
    int fds = ::openat(directory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!listOnce(fds, buffers[t].entries.get(), kEntries, [&](const char* name) {
      uint64_t fd;
      if (number(name, fd)) listings[g].push_back(fd);
    })) {
    }
    std::sort(listings[g].begin(), listings[g].end());
    processes[deferred[g]].fds = static_cast<uint32_t>(listings[g].size());
    ::close(fds);
    ::close(directory);
  });
  struct Piece {
    size_t group, first, end;
  };
  std::vector<Piece> pieces;
  for (size_t g = 0; g < deferred.size(); ++g) {
    for (size_t first = 0; first < listings[g].size(); first += kLinksPerPiece) {
      pieces.push_back({g, first, std::min(listings[g].size(), first + kLinksPerPiece)});
    }
  }
  std::vector<std::vector<std::pair<int32_t, uint32_t>>> found(pieces.size());
  inParallel(pieces.size(), threads, [&](size_t p, unsigned t) {
    const Piece& piece = pieces[p];
    uint64_t start;
    int directory = openProcess(root, processes[deferred[piece.group]].pid, buffers[t], start);
    if (directory < 0) return;
    int fds = ::openat(directory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char name[16];
    for (size_t i = piece.first; i < piece.end; ++i) {
      uint64_t fd = listings[piece.group][i];
      std::snprintf(name, sizeof name, "%llu", static_cast<unsigned long long>(fd));
      ssize_t length = ::readlinkat(fds, name, buffers[t].text, 64);
      if (uint32_t inode = socketInode(buffers[t].text, length)) {
        found[p].emplace_back(static_cast<int32_t>(fd), inode);
      }
    }
    ::close(fds);
    ::close(directory);
  });
  for (size_t p = 0; p < pieces.size(); ++p) {
    auto& sockets = processes[deferred[pieces[p].group]].sockets;
    sockets.insert(sockets.end(), found[p].begin(), found[p].end());
  }
  inParallel(deferred.size(), threads, [&](size_t g, unsigned t) {
    Process& process = processes[deferred[g]];
    uint64_t start;
    int directory = openProcess(root, process.pid, buffers[t], start);
    if (directory < 0) return;
    if (!process.sockets.empty()) readNamespace(directory, process, buffers[t]);
    ::close(directory);
  });
}

enum Dump { kListen4, kListen6, kUdp4, kUdp6, kLite4, kLite6, kOther, kDumps };

/// Runs one sock_diag dump on a netlink socket of its own; adds the inodes it lists.
bool dump(Dump which, std::vector<uint64_t>& inodes) {
  int diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return false;
  struct {
    nlmsghdr header;
    union {
      inet_diag_req tcp;
      inet_diag_req_v2 v2;
    };
  } request{};
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  if (which == kOther) {
    request.header.nlmsg_type = TCPDIAG_GETSOCK;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_req));
    request.tcp.idiag_states = ~((1u << 10) | (1u << 6) | (1u << 12));
  } else {
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_req_v2));
    bool v4 = which == kListen4 || which == kUdp4 || which == kLite4;
    request.v2.sdiag_family = v4 ? AF_INET : AF_INET6;
    bool listening = which == kListen4 || which == kListen6;
    request.v2.sdiag_protocol = listening                            ? IPPROTO_TCP
                                : (which == kUdp4 || which == kUdp6) ? IPPROTO_UDP
                                                                     : IPPROTO_UDPLITE;
    request.v2.idiag_states = listening ? 1u << 10 : ~0u;
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool done = ::sendto(diag, &request, request.header.nlmsg_len, 0,
                       reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  auto buffer = std::make_unique_for_overwrite<char[]>(64 * 1024);
  bool ok = false;
  while (done) {
    ssize_t got = ::recv(diag, buffer.get(), 64 * 1024, 0);
    if (got <= 0) break;
    for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(got);) {
      nlmsghdr header;
      std::memcpy(&header, buffer.get() + at, sizeof header);
      if (header.nlmsg_len < sizeof header) break;
      if (header.nlmsg_type == NLMSG_DONE) ok = true;
      if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
        done = false;
        break;
      }
      inet_diag_msg message;
      std::memcpy(&message, buffer.get() + at + NLMSG_HDRLEN, sizeof message);
      inodes.push_back(message.idiag_inode);
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  ::close(diag);
  return ok;
}

/// Reads a text table whole, and adds the inodes of its lines (the tenth field).
void textTable(int root, const char* name, std::vector<uint64_t>& inodes) {
  std::string path = std::string("thread-self/net/") + name;
  int file = ::openat(root, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  std::string text;
  char chunk[16384];
  for (ssize_t got; (got = ::read(file, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(got));
  }
  ::close(file);
  for (size_t line = text.find('\n'); line != std::string::npos && line + 1 < text.size();
       line = text.find('\n', line + 1)) {
    int field = 0;
    size_t at = line + 1;
    while (at < text.size() && text[at] != '\n' && field < 9) {
      while (at < text.size() && text[at] == ' ') ++at;
      while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
      ++field;
    }
    inodes.push_back(std::strtoull(text.c_str() + at, nullptr, 10));
  }
}

/// The own namespace read ahead: every dump and the text of the tables without one, a piece a
/// thread; then the text of the tables whose dumps failed.
void readAhead(int root, unsigned threads, bool otherLater, std::vector<uint64_t>& inodes) {
  std::vector<std::vector<uint64_t>> parts(kDumps + 1);
  std::vector<char> failed(kDumps);
  std::vector<size_t> pieces;
  for (size_t d = 0; d < kDumps; ++d) {
    if (!(otherLater && d == kOther)) pieces.push_back(d);
  }
  pieces.push_back(kDumps);
  inParallel(pieces.size(), threads, [&](size_t p, unsigned) {
    size_t piece = pieces[p];
    if (piece == kDumps) {
      for (const char* name : {"raw", "raw6", "icmp", "icmp6"})
        textTable(root, name, parts[kDumps]);
    } else {
      failed[piece] = !dump(static_cast<Dump>(piece), parts[piece]);
    }
  });
  std::vector<const char*> texts;
  if (failed[kLite4]) texts.push_back("udplite");
  if (failed[kLite6]) texts.push_back("udplite6");
  inParallel(texts.empty() ? 0 : 1, threads, [&](size_t, unsigned) {
    for (const char* name : texts) textTable(root, name, parts[kDumps]);
  });
  for (auto& part : parts) inodes.insert(inodes.end(), part.begin(), part.end());
}

/// Asks one socket itself, as the tool's asker does (the process's directory and the thread's
/// pidfd are opened once for its sockets, by the caller); the copy stays open.
bool ask(int root, int thread, int pidfd, int32_t fd, uint32_t inode) {
  char name[32];
  std::snprintf(name, sizeof name, "fd/%d", fd);
  struct stat target {};
  if (::fstatat(thread, name, &target, 0) != 0 || target.st_ino != inode) return false;
  std::string path = "/proc/thread-self/fd/" + std::to_string(thread) + "/" + name;
  char protocol[32] = {};
  (void)::getxattr(path.c_str(), "system.sockprotoname", protocol, sizeof protocol - 1);
  (void)root;
  int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  if (copy < 0) return false;
  struct stat copied {};
  (void)::fstat(copy, &copied);
  int value;
  socklen_t length = sizeof value;
  ::getsockopt(copy, SOL_SOCKET, SO_DOMAIN, &value, &length);
  int domain = value;
  if (domain != AF_INET && domain != AF_INET6) return false;
  ::getsockopt(copy, SOL_SOCKET, SO_TYPE, &value, &length);
  int type = value;
  ::getsockopt(copy, SOL_SOCKET, SO_PROTOCOL, &value, &length);
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(copy, reinterpret_cast<sockaddr*>(&address), &size);
  size = domain == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  ::getsockopt(copy, SOL_SOCKET, SO_PEERNAME, &address, &size);
  if (type == SOCK_STREAM) {
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    ::getsockopt(copy, IPPROTO_TCP, TCP_INFO, &info, &infoLength);
  }
  return true;
}

struct Held {
  const Process* process;
  int32_t fd;
  uint32_t inode;
};

/// Asks `sockets` on threads started for them, up to `threads` at once, kAskedPerThread each at
/// most; a thread's copies close as it ends. The count of those that told.
size_t askAll(int root, const std::vector<Held>& sockets, unsigned threads) {
  size_t perThread =
      std::clamp<size_t>((sockets.size() + threads - 1) / threads, 1, kAskedPerThread);
  std::atomic<size_t> told{0};
  for (size_t round = 0; round < sockets.size(); round += perThread * threads) {
    std::vector<std::thread> askers;
    size_t end = std::min(sockets.size(), round + perThread * threads);
    for (size_t first = round; first < end; first += perThread) {
      size_t last = std::min(end, first + perThread);
      askers.push_back(worker([&, first, last] {
        Buffers buffers;
        const Process* open = nullptr;
        int directory = -1, thread = -1, pidfd = -1;
        for (size_t i = first; i < last; ++i) {
          const Held& socket = sockets[i];
          if (socket.process != open) {
            open = socket.process;
            uint64_t start;
            directory = openProcess(root, open->pid, buffers, start);
            std::string task = "task/" + std::to_string(open->pid);
            thread = ::openat(directory, task.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int stat = ::openat(thread, "stat", O_RDONLY | O_CLOEXEC);
            [[maybe_unused]] ssize_t got = ::read(stat, buffers.text, sizeof buffers.text);
            ::close(stat);
            pidfd = -1;
          }
          if (pidfd < 0) {
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, open->pid, O_EXCL));
            int stat = ::openat(thread, "stat", O_RDONLY | O_CLOEXEC);
            [[maybe_unused]] ssize_t got = ::read(stat, buffers.text, sizeof buffers.text);
            ::close(stat);
          }
          if (ask(root, thread, pidfd, socket.fd, socket.inode)) told.fetch_add(1);
        }
      }));
    }
    for (std::thread& asker : askers) asker.join();
  }
  return told;
}

size_t socketsInUse(int root) {
  size_t total = 0;
  for (const char* file : {"thread-self/net/sockstat", "thread-self/net/sockstat6"}) {
    char text[1024];
    int fd = ::openat(root, file, O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (got <= 0) continue;
    text[got] = '\0';
    for (const char* key : {"TCP: inuse ", "UDP: inuse ", "UDPLITE: inuse ", "TCP6: inuse ",
                            "UDP6: inuse ", "UDPLITE6: inuse "}) {
      for (const char* at = text; (at = std::strstr(at, key)) != nullptr; at += std::strlen(key)) {
        if (at == text || at[-1] == '\n')
          total += std::strtoull(at + std::strlen(key), nullptr, 10);
      }
    }
  }
  return total;
}

#ifdef FLOOR_WITH_ITERATORS
/// The processes as the BPF iterators give them: one record each (a process whose main thread
/// has gone, through its first thread), its descriptors from the first thread listed, and the
/// exe link read once for each open executable file, on the readers.
bool readByIterators(int root, unsigned threads, std::vector<Process>& processes) {
  std::string why;
  std::optional<bench::IteratorReading> reading = bench::readWithIterators(&why);
  if (!reading) {
    std::fprintf(stderr, "floor: no iterators: %s\n", why.c_str());
    return false;
  }
  std::vector<uint32_t> byPid;  // index + 1, by pid
  std::vector<uint64_t> exeOf, tableOf;
  std::vector<char> throughLeader;
  for (const bench::TaskRecord& task : reading->tasks) {
    if (task.tgid == 0) continue;
    if (task.tgid >= byPid.size()) byPid.resize(task.tgid + 1024);
    if (uint32_t known = byPid[task.tgid]; known != 0) {
      // A thread of a process whose main one has ended: its memory, descriptors and namespace
      // are read through the first such thread, as /proc's reader does.
      if (task.leaderGone && throughLeader[known - 1]) {
        throughLeader[known - 1] = false;
        tableOf[known - 1] = task.files;
        exeOf[known - 1] = task.exeFile;
        if (task.netNs != 0) processes[known - 1].ns = "net:[" + std::to_string(task.netNs) + "]";
      }
      continue;
    }
    Process process;
    process.pid = static_cast<int32_t>(task.tgid);
    process.start = task.startBoottime / 10'000'000;  // in ticks of 1/100 s, as stat says
    process.read = true;
    process.ppid = task.ppid;
    process.uid = task.euid;
    if (task.netNs != 0) process.ns = "net:[" + std::to_string(task.netNs) + "]";
    processes.push_back(std::move(process));
    exeOf.push_back(task.exeFile);
    tableOf.push_back(task.files);
    throughLeader.push_back(!task.leaderGone);
    byPid[task.tgid] = static_cast<uint32_t>(processes.size());
  }
  // The descriptors of each table (listed once, however many share it), by table.
  std::sort(reading->files.begin(), reading->files.end(),
            [](const bench::FileRecord& a, const bench::FileRecord& b) {
              return a.files != b.files ? a.files < b.files : a.fd < b.fd;
            });
  reading->files.erase(std::unique(reading->files.begin(), reading->files.end(),
                                   [](const bench::FileRecord& a, const bench::FileRecord& b) {
                                     return a.files == b.files && a.fd == b.fd;
                                   }),
                       reading->files.end());
  for (size_t i = 0; i < processes.size(); ++i) {
    if (tableOf[i] == 0) continue;
    auto first = std::lower_bound(
        reading->files.begin(), reading->files.end(), tableOf[i],
        [](const bench::FileRecord& file, uint64_t table) { return file.files < table; });
    for (auto file = first; file != reading->files.end() && file->files == tableOf[i]; ++file) {
      ++processes[i].fds;
      if (file->socketInode != 0) {
        processes[i].sockets.emplace_back(static_cast<int32_t>(file->fd), file->socketInode);
      }
    }
  }
  for (Process& process : processes) {
    if (process.sockets.empty()) process.ns.clear();  // /proc's reader reads it for holders only
  }
  // One link read for each open executable file: processes forked from one share it.
  std::vector<size_t> order(processes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return exeOf[a] < exeOf[b]; });
  std::vector<size_t> firsts;
  for (size_t i = 0; i < order.size(); ++i) {
    if (exeOf[order[i]] != 0 && (i == 0 || exeOf[order[i]] != exeOf[order[i - 1]])) {
      firsts.push_back(i);
    }
  }
  std::vector<Buffers> buffers(threads);
  inParallel(firsts.size(), threads, [&](size_t f, unsigned t) {
    size_t first = firsts[f];
    char name[32];
    std::snprintf(name, sizeof name, "%d/exe", processes[order[first]].pid);
    ssize_t length = ::readlinkat(root, name, buffers[t].text, sizeof buffers[t].text);
    if (length <= 0) return;
    std::string exe(buffers[t].text, static_cast<size_t>(length));
    for (size_t i = first; i < order.size() && exeOf[order[i]] == exeOf[order[first]]; ++i) {
      if (keepFacts) processes[order[i]].exe = exe;
    }
  });
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 0;
#ifdef FLOOR_WITH_ITERATORS
  bool iterators = true;  // bpf_floor: the iterators, unless --proc
#else
  bool iterators = false;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    if (option == "--facts") keepFacts = true;
    if (option == "--args") withArguments = true;
    if (option == "--proc") iterators = false;
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  unsigned cpus = processors();
  if (threads == 0) threads = std::clamp((3 * cpus + 1) / 2, 1u, 8u);
  int root = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 1;
  char own[256];
  ssize_t ownLength = ::readlinkat(root, "thread-self/ns/net", own, sizeof own);
  std::string ownNamespace(own, static_cast<size_t>(std::max<ssize_t>(ownLength, 0)));

  // The own namespace, read ahead beside the processes.
  std::vector<uint64_t> listed;
  bool otherLater = cpus <= threads;
  std::thread ahead;
  bool readingAhead = socketsInUse(root) >= kSocketsToReadANamespace;
  if (readingAhead) {
    unsigned aheadThreads = std::clamp(cpus > threads ? cpus - threads : 1, 1u, 8u);
    ahead = std::thread([&] { readAhead(root, aheadThreads, otherLater, listed); });
  }
  struct stat directory {};
  ::fstat(root, &directory);
  std::vector<Process> processes;
#ifdef FLOOR_WITH_ITERATORS
  if (iterators && !readByIterators(root, threads, processes)) return 1;
#else
  if (iterators) return 1;
#endif
  if (!iterators) {
    std::vector<Buffers> buffers(threads);
    Listing listing(root, directory.st_nlink + 1024);
    processes = listing.read(threads, buffers);
    readDeferred(root, processes, threads, buffers);
  }
  if (ahead.joinable()) ahead.join();
  std::sort(listed.begin(), listed.end());

  // The sockets the processes hold, by namespace; a namespace of few is asked, socket by socket.
  std::map<std::string, std::vector<Held>> byNamespace;
  size_t readCount = 0;
  for (const Process& process : processes) {
    readCount += process.read;
    for (auto [fd, inode] : process.sockets)
      byNamespace[process.ns].push_back({&process, fd, inode});
  }
  size_t found = 0;
  std::vector<Held> toAsk;
  for (auto& [ns, held] : byNamespace) {
    bool isOwn = readingAhead && ns == ownNamespace;
    if (!isOwn && held.size() >= kSocketsToReadANamespace) {
      // (Not in the bench's populations: a foreign namespace of many sockets is entered and
      // dumped. Its sockets are asked here instead.)
    }
    std::vector<Held> unlisted;
    for (const Held& socket : held) {
      if (isOwn && std::binary_search(listed.begin(), listed.end(), socket.inode)) {
        ++found;
      } else {
        unlisted.push_back(socket);
      }
    }
    if (isOwn && otherLater && unlisted.size() >= kSocketsToReadANamespace) {
      std::vector<uint64_t> other;
      dump(kOther, other);
      std::sort(other.begin(), other.end());
      std::erase_if(unlisted, [&](const Held& socket) {
        bool in = std::binary_search(other.begin(), other.end(), socket.inode);
        found += in;
        return in;
      });
    }
    toAsk.insert(toAsk.end(), unlisted.begin(), unlisted.end());
  }
  if (!toAsk.empty()) found += askAll(root, toAsk, threads);
  if (keepFacts) {
    std::sort(processes.begin(), processes.end(),
              [](const Process& a, const Process& b) { return a.pid < b.pid; });
    for (const Process& process : processes) {
      std::printf("%d ppid %u start %llu uid %u fds %u exe %s ns %s", process.pid, process.ppid,
                  static_cast<unsigned long long>(process.start), process.uid, process.fds,
                  process.exe.c_str(), process.ns.c_str());
      for (auto [fd, inode] : process.sockets) std::printf(" %d:%u", fd, inode);
      std::printf("\n");
    }
  }
  std::printf("%zu %zu\n", readCount, found);
  return 0;
}
