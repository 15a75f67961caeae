// A loader of our own for a BPF task iterator (bench/task_iterators.bpf.c),
// without libbpf: the kernel's BTF (/sys/kernel/btf/vmlinux, mapped) gives the iterators'
// attach points and the offsets of the fields the programs read; a few bpf() calls load them,
// and reading the iterator gives one record per process and one per descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

/// One process as the task iterator saw it: the pids are those of the reader's pid namespace.
struct TaskRecord {
  uint32_t tid, tgid, ppid, flags;
  uint32_t state, exitState, threads, euid;
  uint64_t startBoottime;  ///< nanoseconds after boot
  uint64_t files;          ///< identity of its descriptor table (0: none)
  uint64_t exeFile;        ///< identity of its executable's open file (0: none)
  uint32_t netNs;          ///< inode of its network namespace (0: none)
  uint32_t leaderGone;     ///< a thread, shown because its main thread has gone
  char comm[16];
};
static_assert(sizeof(TaskRecord) == 80);

/// One open descriptor of the table `files`; socketInode is 0 for anything but a socket. A table
/// that several processes share is listed once.
struct FileRecord {
  uint64_t files;
  uint32_t fd, socketInode;
};
static_assert(sizeof(FileRecord) == 16);

/// What the iterators gave, or why they could not run.
struct IteratorReading {
  std::vector<TaskRecord> tasks;
  std::vector<FileRecord> files;
};

/// Loads the program, runs it once and reads what it gave; nothing when BPF, BTF, a field or the
/// permission is missing (`why` says which).
std::optional<IteratorReading> readWithIterators(std::string* why);

}  // namespace bench
