/*
 * Reads the kernel's processes and their open descriptors through a BPF task iterator and returns
 * them as task and file records. The kernel's BTF comes first: it gives the ids of the functions
 * and structs needed and the offsets of their fields. Those offsets go into a map, the map
 * descriptors and function ids are patched into the embedded program's instructions, and the
 * program is then loaded, linked and read to its end. The order matters, because patching needs
 * the maps to exist and the program needs its offsets before the first read. Each step reports
 * failure by its return value, and the reading then ends with no result.
 */
#include "task_iterators.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

namespace bench {
namespace {

// The programs' object, as clang's BPF target made it (xxd -i).
#include "task_iterators.bpf.inc"

// What the programs' map holds: bench/task_iterators.bpf.c's struct layout.
struct Layout {
  // The program reads these bytes through its own struct, so order and widths must agree on both
  // sides. A new offset has to be added at the same place in both.
  uint32_t taskFlags, taskState, taskExitState, taskRealParent, taskGroupLeader;
  uint32_t taskThreadPid, taskStartBoottime, taskRealCred, taskComm, taskFiles;
  uint32_t taskNsproxy, taskSignal, taskMm;
  uint32_t signalNrThreads, credEuid, nsproxyNetNs, netNsInum, mmExeFile;
  uint32_t pidLevel, pidNumbers, upidSize, upidNr, upidNs;
  uint32_t fileInode, inodeMode, inodeIno;
  uint32_t filesCount, filesFdt, fdtMaxFds, fdtFd, fdtOpenFds;
  // Left at zero here: the program fills these three in on its first run, when it finds
  // readerKnown still 0.
  uint64_t readerNs;
  uint32_t readerLevel, readerKnown;
};
// 31 offsets take 124 bytes, 4 bytes of padding bring readerNs to 128, and the two last words end
// at 144. Two offsets swapped on one side would still pass this check.
static_assert(sizeof(Layout) == 144);

// Milliseconds on the monotonic clock, so that differences are not disturbed by changes to the
// wall clock.
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long bpf(int command, bpf_attr& attr) { return ::syscall(SYS_bpf, command, &attr, sizeof attr); }

/// The kernel's BTF, mapped: its types found by kind and name, their members' offsets.
class Btf {
 public:
  ~Btf() {
    if (data_ != MAP_FAILED) ::munmap(data_, size_);
  }
  // Must succeed before find, member or sizeOf is used, since they read through the pointers set
  // here.
  bool open() {
    int fd = ::open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
    struct stat file {};
    if (fd < 0 || ::fstat(fd, &file) != 0) return false;
    size_ = static_cast<size_t>(file.st_size);
    // The walk in find goes through the whole type section, so the pages are brought in at once.
    // The mapping outlives the descriptor, which can be closed straight away.
    data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (data_ == MAP_FAILED || size_ < sizeof(Header)) return false;
    std::memcpy(&header_, data_, sizeof header_);
    if (header_.magic != 0xeB9F) return false;
    // Section offsets in the header count from the header's end, not from the start of the data.
    const char* base = static_cast<const char*>(data_) + header_.headerLength;
    types_ = base + header_.typeOffset;
    strings_ = base + header_.stringOffset;
    return header_.headerLength + header_.stringOffset + header_.stringLength <= size_;
  }

  /// Walks the types once, noting the ids of the names wanted (by kind).
  void find(std::vector<std::pair<std::pair<unsigned, std::string_view>, uint32_t*>> wanted) {
    // A guess at the number of types, to save reallocations; the vector still grows when an id
    // goes past it.
    composite_.reserve(header_.typeLength / 16);
    // Ids are not stored in the data: a type's id is its position, counted from 1, as 0 stands for
    // void. Skipping a record without counting it would shift every later id.
    uint32_t id = 1;
    size_t left = wanted.size();
    for (size_t at = 0; at + 12 <= header_.typeLength; ++id) {
      Type type;
      std::memcpy(&type, types_ + at, sizeof type);
      // The kind sits in bits 24 to 28 and the member count in the low 16. An info of 0x04000003
      // is a struct (4) with three members, so the record takes 12 + 36 = 48 bytes.
      unsigned kind = (type.info >> 24) & 0x1f;
      if (kind == 4 || kind == 5) {  // structs and unions are found again by id
        // SIZE_MAX marks the ids in between that are neither struct nor union, which typeAt then
        // answers with null.
        if (id >= composite_.size()) composite_.resize(id + 1, SIZE_MAX);
        composite_[id] = at;
      }
      // Kind 12 is a function. Once all names are found the comparisons stop, but the walk goes
      // on, because composite_ must also cover the anonymous members met later by id.
      if (left > 0 && (kind == 4 || kind == 12) && type.nameOffset < header_.stringLength) {
        const char* name = strings_ + type.nameOffset;
        for (auto& [key, out] : wanted) {
          // The first match is kept, since a filled id is not overwritten. Comparing one character
          // more than the name's length takes in the closing zero, so "pid" does not match
          // "pid_namespace"; this needs names that are zero-terminated, as literals are.
          if (*out == 0 && key.first == kind && name[0] == key.second[0] &&
              std::strncmp(name, key.second.data(), key.second.size() + 1) == 0) {
            *out = id;
            --left;
          }
        }
      }
      // Records vary in length, so a wrong size here would make every later record be read from
      // the wrong place.
      at += 12 + extra(kind, type.info & 0xffff);
    }
  }

  /// The byte offset of member `member` of the struct `structId` (looked into its anonymous
  /// members too); nothing when it has none.
  std::optional<uint32_t> member(uint32_t structId, std::string_view wanted) const {
    // Null for an id that is no struct or union, which also ends the recursion below when an
    // unnamed member is of another kind.
    const char* type = typeAt(structId);
    if (type == nullptr) return std::nullopt;
    Type header;
    std::memcpy(&header, type, sizeof header);
    // With this flag set, a member's offset word holds the bitfield width in its top 8 bits and
    // the bit offset in the low 24: 0x08000010 is 8 bits wide at bit 16, so byte 2.
    bool bitfields = header.info >> 31;
    unsigned count = header.info & 0xffff;
    for (unsigned i = 0; i < count; ++i) {
      Member m;
      std::memcpy(&m, type + 12 + 12 * i, sizeof m);
      uint32_t bits = bitfields ? m.offset & 0xffffff : m.offset;
      if (name(m.nameOffset) == wanted) return bits / 8;
      if (m.nameOffset == 0) {  // an anonymous struct or union: look inside
        // The inner offset counts from the anonymous member's own start, so the two are added: a
        // member at bit 64 holding the field at byte 4 gives 8 + 4 = 12.
        if (auto inner = member(m.type, wanted)) return bits / 8 + *inner;
      }
    }
    return std::nullopt;
  }
  /// The size of the struct `structId`.
  uint32_t sizeOf(uint32_t structId) const {
    // Stays zeroed for an unknown id, so the size is then 0.
    Type header{};
    if (const char* type = typeAt(structId)) std::memcpy(&header, type, sizeof header);
    return header.size;
  }

 private:
  struct Header {
    uint16_t magic;
    uint8_t version, flags;
    uint32_t headerLength, typeOffset, typeLength, stringOffset, stringLength;
  };
  struct Type {
    uint32_t nameOffset, info, size;  // size, or the type referred to
  };
  struct Member {
    uint32_t nameOffset, type, offset;
  };
  // Bytes that follow the 12 common ones. Kinds without a case, such as pointers and typedefs,
  // have none; a further kind with trailing data needs a case, or find loses its place.
  static size_t extra(unsigned kind, unsigned count) {
    switch (kind) {
      case 1:
        return 4;  // int
      case 3:
        return 12;  // array
      case 4:
      case 5:
        return 12 * count;  // struct, union
      case 6:
        return 8 * count;  // enum
      case 13:
        return 8 * count;  // func proto
      case 14:
        return 4;  // var
      case 15:
        return 12 * count;  // datasec
      case 17:
        return 4;  // decl tag
      case 19:
        return 12 * count;  // enum64
      default:
        return 0;
    }
  }
  std::string_view name(uint32_t offset) const {
    // An offset outside the string section gives an empty name, which matches no wanted field.
    return offset < header_.stringLength ? std::string_view(strings_ + offset) : "";
  }
  /// The struct or union `id`, or null.
  const char* typeAt(uint32_t id) const {
    return id < composite_.size() && composite_[id] != SIZE_MAX ? types_ + composite_[id] : nullptr;
  }

  void* data_ = MAP_FAILED;
  size_t size_ = 0;
  Header header_{};
  const char* types_ = nullptr;
  const char* strings_ = nullptr;
  std::vector<size_t> composite_;  // where each struct and union is, by id
};

/// The section `name` of the programs' object (or the section at `index`).
struct Section {
  // Points into the embedded object, so nothing is to be freed.
  const uint8_t* data = nullptr;
  size_t size = 0;
  unsigned index = 0;
  unsigned link = 0;
};
// Index 0 means a search by name. That costs nothing, as section 0 of an ELF file is the reserved
// null section.
std::optional<Section> sectionOf(std::string_view name, unsigned index = 0) {
  const uint8_t* object = task_iterators_bpf_o;
  Elf64_Ehdr elf;
  std::memcpy(&elf, object, sizeof elf);
  if (elf.e_shoff + size_t{elf.e_shnum} * sizeof(Elf64_Shdr) > task_iterators_bpf_o_len) {
    return std::nullopt;
  }
  auto header = [&](unsigned i) {
    Elf64_Shdr section;
    std::memcpy(&section, object + elf.e_shoff + i * sizeof section, sizeof section);
    return section;
  };
  const char* names = reinterpret_cast<const char*>(object) + header(elf.e_shstrndx).sh_offset;
  for (unsigned i = 0; i < elf.e_shnum; ++i) {
    Elf64_Shdr section = header(i);
    if ((index != 0 && i == index) || (index == 0 && names + section.sh_name == name)) {
      return Section{object + section.sh_offset, section.sh_size, i, section.sh_link};
    }
  }
  return std::nullopt;
}

/// What a relocated symbol becomes: a map's descriptor, or a kernel function's BTF id.
struct Symbols {
  // The defaults mean "not there": program refuses a function whose id is still 0.
  int layoutMap = -1, tablesMap = -1;
  uint32_t iterNew = 0, iterNext = 0, iterDestroy = 0;
};

/// The instructions of the program in section `name`, its relocations done: a load of a map's
/// address becomes a load of that map, a call of a kernel function a call of it by id.
std::vector<bpf_insn> program(std::string_view name, const Symbols& symbols) {
  std::optional<Section> code = sectionOf(name);
  std::optional<Section> relocations = sectionOf(".rel" + std::string(name));
  if (!code) return {};
  std::vector<bpf_insn> instructions(code->size / sizeof(bpf_insn));
  std::memcpy(instructions.data(), code->data, instructions.size() * sizeof(bpf_insn));
  // The links lead from the relocations to their symbol table, and from that to its strings. With
  // no relocations the loop is skipped and the instructions are returned as they were.
  std::optional<Section> symtab = relocations ? sectionOf("", relocations->link) : std::nullopt;
  std::optional<Section> strtab = symtab ? sectionOf("", symtab->link) : std::nullopt;
  for (size_t at = 0; strtab && at + sizeof(Elf64_Rel) <= relocations->size;
       at += sizeof(Elf64_Rel)) {
    Elf64_Rel relocation;
    std::memcpy(&relocation, relocations->data + at, sizeof relocation);
    Elf64_Sym symbol;
    size_t entry = ELF64_R_SYM(relocation.r_info) * sizeof symbol;
    if (entry + sizeof symbol > symtab->size) return {};
    std::memcpy(&symbol, symtab->data + entry, sizeof symbol);
    std::string_view symbolName(reinterpret_cast<const char*>(strtab->data) + symbol.st_name);
    // The offset is in bytes and an instruction slot takes 8, so offset 24 is slot 3. A map load
    // spans two slots; the relocation names the first, whose imm takes the descriptor.
    size_t index = relocation.r_offset / sizeof(bpf_insn);
    if (index >= instructions.size()) return {};
    bpf_insn& instruction = instructions[index];
    if (symbolName == "layout_map" || symbolName == "tables_map") {
      // Tells the kernel that imm is a map descriptor, to be replaced by the map's address at load
      // time. Without it the number would be loaded as a plain constant.
      instruction.src_reg = BPF_PSEUDO_MAP_FD;
      instruction.imm = symbolName == "layout_map" ? symbols.layoutMap : symbols.tablesMap;
    } else {
      uint32_t id = symbolName == "bpf_iter_num_new"       ? symbols.iterNew
                    : symbolName == "bpf_iter_num_next"    ? symbols.iterNext
                    : symbolName == "bpf_iter_num_destroy" ? symbols.iterDestroy
                                                           : 0;
      // A symbol that is not known, or has no id, gives an empty program, which the kernel refuses
      // to load.
      if (id == 0) return {};
      instruction.src_reg = BPF_PSEUDO_KFUNC_CALL;
      instruction.imm = static_cast<int32_t>(id);
    }
  }
  return instructions;
}

int loadProgram(std::string_view section, const Symbols& symbols, uint32_t attachId,
                std::string* why) {
  std::vector<bpf_insn> instructions = program(section, symbols);
  // The kernel offers bpf_probe_read_kernel and bpf_seq_write just to programs under a
  // GPL-compatible licence, so another string here would make the load fail.
  static const char kLicense[] = "Dual MIT/GPL";
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_TRACING;
  attr.expected_attach_type = BPF_TRACE_ITER;
  // The BTF id of the kernel function that stands for this kind of iterator, here bpf_iter_task.
  attr.attach_btf_id = attachId;
  attr.insns = reinterpret_cast<uint64_t>(instructions.data());
  attr.insn_cnt = static_cast<uint32_t>(instructions.size());
  attr.license = reinterpret_cast<uint64_t>(kLicense);
  int fd = static_cast<int>(bpf(BPF_PROG_LOAD, attr));
  // The first attempt goes without a log, to spare its cost when all is well. The second is for
  // the explanation alone: should it succeed, its descriptor is closed and the failure still
  // returned.
  if (fd < 0 && why != nullptr) {
    // Again with the verifier's log, to say why.
    std::string log(1 << 20, '\0');
    attr.log_level = 1;
    attr.log_buf = reinterpret_cast<uint64_t>(log.data());
    attr.log_size = static_cast<uint32_t>(log.size());
    int again = static_cast<int>(bpf(BPF_PROG_LOAD, attr));
    if (again >= 0) ::close(again);
    *why = std::string(section) + ": " + std::strerror(errno) + "\n" + log.c_str();
  }
  return fd;
}

// Takes over the program's descriptor and closes it whether or not the link is made; a link holds
// its own reference to the program. A failed load passes through as -1, so the calls can be
// nested.
int linkOf(int program) {
  if (program < 0) return -1;
  bpf_attr attr{};
  attr.link_create.prog_fd = static_cast<uint32_t>(program);
  attr.link_create.attach_type = BPF_TRACE_ITER;
  int link = static_cast<int>(bpf(BPF_LINK_CREATE, attr));
  ::close(program);
  return link;
}

}  // namespace

namespace {

/// Closes a descriptor when it goes.
struct Closing {
  // Negative values are left alone, so a failed call's result can be stored first and checked
  // afterwards. A copy would close the same descriptor twice.
  int fd;
  ~Closing() {
    if (fd >= 0) ::close(fd);
  }
};

int createMap(bpf_map_type type, uint32_t keySize, uint32_t valueSize, uint32_t entries,
              uint32_t flags) {
  bpf_attr attr{};
  attr.map_type = type;
  attr.key_size = keySize;
  attr.value_size = valueSize;
  attr.max_entries = entries;
  attr.map_flags = flags;
  return static_cast<int>(bpf(BPF_MAP_CREATE, attr));
}

/// Splits what the iterator wrote into its task and file records.
bool split(std::string_view bytes, IteratorReading& into) {
  // Records follow each other without separators, so each one's kind has to be known before its
  // length is. On false, the records split so far remain in `into`.
  while (!bytes.empty()) {
    uint64_t first;
    if (bytes.size() < sizeof first) return false;
    std::memcpy(&first, bytes.data(), sizeof first);
    // A task record starts with tid and tgid: 7 and 7 read as 0x0000000700000007 on a
    // little-endian machine. A pid is a positive int, so the top bit stays clear.
    if (first >> 63) {  // a table's address: a file record
      FileRecord file;
      if (bytes.size() < sizeof file) return false;
      std::memcpy(&file, bytes.data(), sizeof file);
      into.files.push_back(file);
      bytes.remove_prefix(sizeof file);
    } else {
      TaskRecord task;
      if (bytes.size() < sizeof task) return false;
      std::memcpy(&task, bytes.data(), sizeof task);
      into.tasks.push_back(task);
      bytes.remove_prefix(sizeof task);
    }
  }
  return true;
}

}  // namespace

std::optional<IteratorReading> readWithIterators(std::string* why) {
  // Does not replace a reason already there, so the verifier's log from loadProgram survives the
  // later "no link". The caller's string should therefore start empty.
  auto fail = [&](const char* what) {
    if (why != nullptr && why->empty()) *why = what;
    return std::nullopt;
  };
  double start = now();
  Btf btf;
  if (!btf.open()) return fail("no kernel BTF");
  Symbols symbols;
  // Zero means "not found", and find fills an id only while it is zero.
  uint32_t iterTask = 0, task = 0, signal = 0, cred = 0, nsproxy = 0, net = 0, nsCommon = 0, mm = 0,
           pid = 0, upid = 0, file = 0, inode = 0, filesStruct = 0, fdtable = 0;
  btf.find({{{12, "bpf_iter_task"}, &iterTask},
            {{12, "bpf_iter_num_new"}, &symbols.iterNew},
            {{12, "bpf_iter_num_next"}, &symbols.iterNext},
            {{12, "bpf_iter_num_destroy"}, &symbols.iterDestroy},
            {{4, "files_struct"}, &filesStruct},
            {{4, "fdtable"}, &fdtable},
            {{4, "task_struct"}, &task},
            {{4, "signal_struct"}, &signal},
            {{4, "cred"}, &cred},
            {{4, "nsproxy"}, &nsproxy},
            {{4, "net"}, &net},
            {{4, "ns_common"}, &nsCommon},
            {{4, "mm_struct"}, &mm},
            {{4, "pid"}, &pid},
            {{4, "upid"}, &upid},
            {{4, "file"}, &file},
            {{4, "inode"}, &inode}});
  // Only the functions are checked here; a struct that was not found is caught below, where its
  // first field is looked up.
  if (!iterTask || !symbols.iterNew || !symbols.iterNext || !symbols.iterDestroy) {
    return fail("no task iterator or number iterator in the kernel's BTF");
  }
  Layout layout{};
  struct Field {
    uint32_t* into;
    uint32_t type;
    const char* name;
  };
  // Has no place in Layout: it is one of two parts of the offset of inum, added up after the loop.
  uint32_t netNs = 0;
  for (Field field : std::initializer_list<Field>{
           {&layout.taskFlags, task, "flags"},
           {&layout.taskState, task, "__state"},
           {&layout.taskExitState, task, "exit_state"},
           {&layout.taskRealParent, task, "real_parent"},
           {&layout.taskGroupLeader, task, "group_leader"},
           {&layout.taskThreadPid, task, "thread_pid"},
           {&layout.taskStartBoottime, task, "start_boottime"},
           {&layout.taskRealCred, task, "real_cred"},
           {&layout.taskComm, task, "comm"},
           {&layout.taskFiles, task, "files"},
           {&layout.taskNsproxy, task, "nsproxy"},
           {&layout.taskSignal, task, "signal"},
           {&layout.taskMm, task, "mm"},
           {&layout.signalNrThreads, signal, "nr_threads"},
           {&layout.credEuid, cred, "euid"},
           {&layout.nsproxyNetNs, nsproxy, "net_ns"},
           {&netNs, net, "ns"},
           {&layout.netNsInum, nsCommon, "inum"},
           {&layout.mmExeFile, mm, "exe_file"},
           {&layout.pidLevel, pid, "level"},
           {&layout.pidNumbers, pid, "numbers"},
           {&layout.upidNr, upid, "nr"},
           {&layout.upidNs, upid, "ns"},
           {&layout.fileInode, file, "f_inode"},
           {&layout.inodeMode, inode, "i_mode"},
           {&layout.inodeIno, inode, "i_ino"},
           {&layout.filesCount, filesStruct, "count"},
           {&layout.filesFdt, filesStruct, "fdt"},
           {&layout.fdtMaxFds, fdtable, "max_fds"},
           {&layout.fdtFd, fdtable, "fd"},
           {&layout.fdtOpenFds, fdtable, "open_fds"},
       }) {
    // One missing field ends the reading, as the program would otherwise read at offset 0 and give
    // wrong values without any error.
    std::optional<uint32_t> offset =
        field.type != 0 ? btf.member(field.type, field.name) : std::nullopt;
    if (!offset) {
      if (why != nullptr) *why = std::string("no field ") + field.name + " in the kernel's BTF";
      return std::nullopt;
    }
    *field.into = *offset;
  }
  // The program goes from a struct net straight to inum, which lies in the ns_common inside it.
  // With ns at 160 and inum at 16, say, the offset is 176.
  layout.netNsInum += netNs;

  // The step between entries of a pid's numbers array, by which the program reaches the entry for
  // the reader's namespace level.
  layout.upidSize = btf.sizeOf(upid);

  double btfRead = now();
  // Both maps are new for each call, so neither the reader's namespace nor the set of walked
  // tables carries over from an earlier one.
  Closing layoutMap{createMap(BPF_MAP_TYPE_ARRAY, 4, sizeof(Layout), 1, 0)};
  // The key is a descriptor table's 8-byte kernel address; the value merely marks its presence.
  Closing tablesMap{createMap(BPF_MAP_TYPE_HASH, 8, 4, 1024, BPF_F_NO_PREALLOC)};
  if (layoutMap.fd < 0 || tablesMap.fd < 0) return fail("bpf(BPF_MAP_CREATE) refused");
  uint32_t zero = 0;
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(layoutMap.fd);
  attr.key = reinterpret_cast<uint64_t>(&zero);
  attr.value = reinterpret_cast<uint64_t>(&layout);
  if (bpf(BPF_MAP_UPDATE_ELEM, attr) != 0) return fail("bpf(BPF_MAP_UPDATE_ELEM) refused");
  symbols.layoutMap = layoutMap.fd;
  symbols.tablesMap = tablesMap.fd;
  double mapsMade = now();
  Closing link{linkOf(loadProgram("iter/task", symbols, iterTask, why))};
  if (link.fd < 0) return fail("no link");
  double loaded = now();
  // The fields of the different commands share storage in this union, so what the map update left
  // has to be cleared.
  attr = {};
  attr.iter_create.link_fd = static_cast<uint32_t>(link.fd);
  // This opens the iterator; the program runs as the descriptor is read.
  Closing iterator{static_cast<int>(bpf(BPF_ITER_CREATE, attr))};
  if (iterator.fd < 0) return fail("bpf(BPF_ITER_CREATE) refused");
  std::vector<char> bytes(1 << 20);
  size_t have = 0;
  for (;;) {
    // Keeps at least 64 KiB free for each read: once more than 983040 bytes of the first 1 MiB are
    // used, the buffer doubles to 2 MiB.
    if (bytes.size() - have < 65536) bytes.resize(bytes.size() * 2);
    ssize_t got = ::read(iterator.fd, bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("reading the iterator failed");
    // A short read does not mean the end; that is a read of 0 bytes.
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  IteratorReading reading;
  if (!split(std::string_view(bytes.data(), have), reading)) return fail("a record cut short");
  // Goes to stderr, which keeps the timings out of standard output. The last figure includes
  // splitting the records.
  if (std::getenv("BPF_FLOOR_PHASES") != nullptr) {  // where the time goes, in ms
    std::fprintf(stderr, "btf %.2f maps %.2f load %.2f iterate %.2f (%zu tasks, %zu files)\n",
                 btfRead - start, mapsMade - btfRead, loaded - mapsMade, now() - loaded,
                 reading.tasks.size(), reading.files.size());
  }
  return reading;
}

}  // namespace bench
