// A BPF task-iterator program that gives what /proc gives of each process: one record per
// process (and per thread of a process whose main thread has ended), each followed by one record
// per open descriptor of its table (a table that several share follows the first only). Compiled with clang's BPF target; loaded by
// bench/task_iterators.cc, which fills in the kernel's field offsets (from its BTF) in the map
// "layout" before the first run: the programs read every field with bpf_probe_read_kernel at
// those offsets, so that one object runs on any kernel whose BTF names the fields.
#include <linux/bpf.h>
#include <linux/types.h>

typedef __u64 u64;
typedef __u32 u32;

static long (*probe_read)(void* dst, u32 size, const void* unsafe) = (void*)BPF_FUNC_probe_read_kernel;
static long (*seq_write)(void* seq, const void* data, u32 length) = (void*)BPF_FUNC_seq_write;
static void* (*map_lookup)(void* map, const void* key) = (void*)BPF_FUNC_map_lookup_elem;
static u64 (*current_task)(void) = (void*)BPF_FUNC_get_current_task;

// The loader's: the offsets of the fields read, and what the first run found of the reader.
struct layout {
  u32 task_flags, task_state, task_exit_state, task_real_parent, task_group_leader;
  u32 task_thread_pid, task_start_boottime, task_real_cred, task_comm, task_files;
  u32 task_nsproxy, task_signal, task_mm;
  u32 signal_nr_threads, cred_euid, nsproxy_net_ns, net_ns_inum, mm_exe_file;
  u32 pid_level, pid_numbers, upid_size, upid_nr, upid_ns;
  u32 file_inode, inode_mode, inode_ino;
  u32 files_count, files_fdt, fdt_max_fds, fdt_fd, fdt_open_fds;
  // Set by the first run: the pid namespace of the reading task, and its level.
  u64 reader_ns;
  u32 reader_level, reader_known;
};

// The maps' descriptors go into the instructions that load these symbols (the loader's
// relocations): the layout, and the descriptor tables walked already in this run (by identity),
// so that a table several processes share is walked once.
char layout_map[4] __attribute__((section("maps"), used));
char tables_map[4] __attribute__((section("maps"), used));
static long (*map_update)(void* map, const void* key, const void* value, u64 flags) =
    (void*)BPF_FUNC_map_update_elem;


struct task_record {
  u32 tid, tgid, ppid, flags;
  u32 state, exit_state, threads, euid;
  u64 start_boottime;
  u64 files;     // identity of the descriptor table
  u64 exe_file;  // identity of the executable's open file (0: none)
  u32 net_ns;    // inode of the network namespace (0: none)
  u32 leader_gone;
  char comm[16];
};

#define READ(dst, base, offset) probe_read(&(dst), sizeof(dst), (const char*)(base) + (offset))

static __attribute__((always_inline)) u32 nr_in_reader(struct layout* l, u64 pid) {
  if (pid == 0) return 0;
  u32 level = 0;
  READ(level, pid, l->pid_level);
  if (level < l->reader_level) return 0;
  u64 upid = pid + l->pid_numbers + (u64)l->reader_level * l->upid_size;
  int nr = 0;
  u64 ns = 0;
  READ(nr, upid, l->upid_nr);
  READ(ns, upid, l->upid_ns);
  return ns == l->reader_ns ? (u32)nr : 0;
}

static __attribute__((always_inline)) struct layout* layout_of(void) {
  u32 zero = 0;
  struct layout* l = map_lookup(&layout_map, &zero);
  if (l == 0) return 0;
  if (!l->reader_known) {
    u64 self = current_task(), pid = 0;
    READ(pid, self, l->task_thread_pid);
    u32 level = 0;
    READ(level, pid, l->pid_level);
    u64 ns = 0;
    READ(ns, pid + l->pid_numbers + (u64)level * l->upid_size, l->upid_ns);
    l->reader_ns = ns;
    l->reader_level = level;
    l->reader_known = 1;
  }
  return l;
}

// One open descriptor of the table `files`. It is told from a task record by its first word: a
// kernel address has its top bit set, where a task record starts with two pids.
struct file_record {
  u64 files;
  u32 fd, socket_inode;
};

// The kernel's open-coded iterator over numbers (the loader points the calls at its kfuncs).
struct bpf_iter_num {
  u64 opaque;
};
extern int bpf_iter_num_new(struct bpf_iter_num* it, int start, int end)
    __attribute__((section(".ksyms")));
extern int* bpf_iter_num_next(struct bpf_iter_num* it) __attribute__((section(".ksyms")));
extern void bpf_iter_num_destroy(struct bpf_iter_num* it) __attribute__((section(".ksyms")));

// Emits the descriptors of the table `files`, unless another process's walk did.
static __attribute__((always_inline)) void walk_table(void* seq, struct layout* l, u64 files) {
  if (files == 0) return;
  int count = 0;
  READ(count, files, l->files_count);
  if (count > 1) {  // shared: walked once
    u32 one = 1;
    // Walked already (another error, a full map say, has it walked again: the loader drops the
    // repeated records).
    if (map_update(&tables_map, &files, &one, BPF_NOEXIST) == -17 /* EEXIST */) return;
  }
  u64 fdt = 0, fd_array = 0, open_fds = 0, bits = 0;
  u32 max_fds = 0;
  READ(fdt, files, l->files_fdt);
  if (fdt == 0) return;
  READ(max_fds, fdt, l->fdt_max_fds);
  READ(fd_array, fdt, l->fdt_fd);
  READ(open_fds, fdt, l->fdt_open_fds);
  struct bpf_iter_num it;
  bpf_iter_num_new(&it, 0, (int)max_fds);
  for (int* next; (next = bpf_iter_num_next(&it)) != 0;) {
    u32 fd = (u32)*next;
    if (fd % 64 == 0) READ(bits, open_fds, (u64)fd / 8);
    if ((bits & (1ull << (fd % 64))) == 0) continue;
    u64 file = 0, inode = 0;
    READ(file, fd_array, (u64)fd * 8);
    if (file == 0) continue;  // being opened or closed
    struct file_record r = {files, fd, 0};
    READ(inode, file, l->file_inode);
    unsigned short mode = 0;
    if (inode != 0) READ(mode, inode, l->inode_mode);
    if ((mode & 0170000) == 0140000) {  // S_IFSOCK
      u64 ino = 0;
      READ(ino, inode, l->inode_ino);
      r.socket_inode = (u32)ino;
    }
    seq_write(seq, &r, sizeof r);
  }
  bpf_iter_num_destroy(&it);
}

struct iter_task_context {
  void* meta;
  void* task;
};
struct iter_meta {
  void* seq;
};

__attribute__((section("iter/task"), used)) int read_task(struct iter_task_context* context) {
  struct iter_meta* meta = context->meta;
  u64 task = 0;
  READ(task, context, 8);
  if (task == 0) return 0;
  struct layout* l = layout_of();
  if (l == 0) return 0;
  u64 leader = 0, leader_mm = 0;
  READ(leader, task, l->task_group_leader);
  struct task_record r = {};
  if (leader != task) {
    // A thread: shown only when its process's main thread has given up its memory.
    READ(leader_mm, leader, l->task_mm);
    if (leader_mm != 0) return 0;
    r.leader_gone = 1;
  }
  u64 pid = 0, parent = 0, parent_leader = 0, parent_pid = 0, leader_pid = 0;
  READ(pid, task, l->task_thread_pid);
  READ(leader_pid, leader, l->task_thread_pid);
  r.tid = nr_in_reader(l, pid);
  r.tgid = nr_in_reader(l, leader_pid);
  READ(parent, leader, l->task_real_parent);
  READ(parent_leader, parent, l->task_group_leader);
  READ(parent_pid, parent_leader, l->task_thread_pid);
  r.ppid = pid != 0 ? nr_in_reader(l, parent_pid) : 0;
  READ(r.flags, leader, l->task_flags);
  READ(r.state, leader, l->task_state);
  READ(r.exit_state, leader, l->task_exit_state);
  u64 signal = 0, cred = 0, mm = 0, nsproxy = 0, net = 0;
  READ(signal, leader, l->task_signal);
  if (signal != 0) READ(r.threads, signal, l->signal_nr_threads);
  READ(cred, leader, l->task_real_cred);
  if (cred != 0) READ(r.euid, cred, l->cred_euid);
  READ(r.start_boottime, leader, l->task_start_boottime);
  READ(r.files, task, l->task_files);
  READ(mm, task, l->task_mm);
  if (mm != 0) READ(r.exe_file, mm, l->mm_exe_file);
  READ(nsproxy, task, l->task_nsproxy);
  if (nsproxy != 0) READ(net, nsproxy, l->nsproxy_net_ns);
  if (net != 0) READ(r.net_ns, net, l->net_ns_inum);
  READ(r.comm, leader, l->task_comm);
  seq_write(meta->seq, &r, sizeof r);
  walk_table(meta->seq, l, r.files);
  return 0;
}
