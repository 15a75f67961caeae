#include "platform/posix/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <limits>
#include <optional>
#include <random>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/extended_attributes.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/removal_on_signal.h"
#include "platform/posix/write_all.h"
#include "text/decimal.h"

namespace parentry {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

/// Collects small writes into large ones.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
  bool write(std::string_view text) {
    if (failed_) return false;
    if (buffer_.size() + text.size() > kBufferSize && !flush()) return false;
    if (text.size() >= kBufferSize) return keep(writeAll(fd_, text));
    buffer_.append(text);
    return true;
  }
  bool flush() {
    if (failed_) return false;
    bool ok = writeAll(fd_, buffer_);
    buffer_.clear();
    return keep(ok);
  }

 private:
  bool keep(bool ok) {
    failed_ = failed_ || !ok;
    return ok;
  }
  int fd_;
  bool failed_ = false;
  std::string buffer_;
};

/// Writes a new file beside the target and renames it over the target on commit. Without a
/// commit, the new file is removed again, also when a signal ends the run first.
class ReplacingFile : public OutputFile {
 public:
  /// Takes over `fd`, the new file `temporary` in `directory`; the caller holds the deadly
  /// signals back from before it made the file (see DeadlySignalsHeld).
  ReplacingFile(Descriptor directory, std::string name, std::string temporary, Descriptor fd)
      : directory_(std::move(directory)),
        name_(std::move(name)),
        temporary_(std::move(temporary)),
        fd_(std::move(fd)),
        writer_(fd_.get()) {
    removal_.emplace(directory_.get(), temporary_);
  }
  ~ReplacingFile() override {
    if (committed_) return;
    fd_.reset();
    DeadlySignalsHeld held;
    ::unlinkat(directory_.get(), temporary_.c_str(), 0);
    removal_.reset();
  }
  int descriptor() const { return fd_.get(); }
  bool write(std::string_view text) override { return writer_.write(text); }
  bool commit() override {
    bool ok = writer_.flush() && ::fsync(fd_.get()) == 0;
    ok = fd_.reset() && ok;
    if (!ok) return false;
    {
      DeadlySignalsHeld held;
      if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), name_.c_str()) != 0) {
        return false;
      }
      committed_ = true;
      removal_.reset();
    }
    ::fsync(directory_.get());  // the rename is done whatever this says; it only makes it durable
    return true;
  }

 private:
  Descriptor directory_;
  std::string name_;
  std::string temporary_;
  Descriptor fd_;
  BufferedWriter writer_;
  std::optional<RemovalOnSignal> removal_;
  bool committed_ = false;
};

/// Writes through a descriptor the tool was given (its standard output, a pipe).
class ThroughFile : public OutputFile {
 public:
  explicit ThroughFile(Descriptor fd) : fd_(std::move(fd)), writer_(fd_.get()) {}
  bool write(std::string_view text) override { return writer_.write(text); }
  bool commit() override {
    bool ok = writer_.flush();
    return fd_.reset() && ok;
  }

 private:
  Descriptor fd_;
  BufferedWriter writer_;
};

/// A short name of fixed length for the temporary file, so that any valid target name works.
std::string temporaryName() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string name = ".parentry-";
  for (int i = 0; i < 8; ++i) name += kLetters[pick(device)];
  return name;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

/// A new file of a name of its own in `directory`, that replaces `name` on commit; a signal
/// can end the run at no moment when it exists and is not known. Null when it cannot be made.
std::unique_ptr<ReplacingFile> newReplacingFile(Descriptor directory, const std::string& name) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = temporaryName();
    DeadlySignalsHeld held;
    Descriptor fd(::openat(directory.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) return nullptr;
    return std::make_unique<ReplacingFile>(std::move(directory), name, temporary, std::move(fd));
  }
  return nullptr;
}

/// A new file in `directory` that replaces `name` on commit. `existing` is the target's status
/// when it is a regular file already, and `attributesFrom` that file open (-1 when it could not
/// be opened).
std::unique_ptr<OutputFile> replacing(Descriptor directory, const std::string& name,
                                      const struct stat* existing, int attributesFrom = -1) {
  // A directory reached for its names only cannot be synchronised; the same one opened for
  // reading can, where the rights allow.
  if (Descriptor readable(::openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      readable.get() >= 0) {
    directory = std::move(readable);
  }
  std::unique_ptr<ReplacingFile> file = newReplacingFile(std::move(directory), name);
  if (file == nullptr) return nullptr;
  int fd = file->descriptor();
  mode_t mode = 0666 & ~currentUmask();
  if (existing != nullptr) {
    // The owner can be kept only with the rights to give a file away (without them the file
    // stays the user's own); the mode always can.
    if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
      [[maybe_unused]] int given = ::fchown(fd, existing->st_uid, existing->st_gid);
    }
    mode = existing->st_mode & 0777;
  }
  if (::fchmod(fd, mode) != 0) return nullptr;  // the temporary goes with `file`
  // After the mode, which would change an access control list's mask.
  if (attributesFrom >= 0) copyExtendedAttributes(attributesFrom, fd);
  return file;
}

/// The regular file `name` in `directory` open for reading its attributes, with its status in
/// `opened`, when it is still the file `seen` describes; closed when it cannot be opened or is
/// another file by now. Whatever stands there by then, the open does not wait (for a FIFO's
/// writer, a device's carrier) and makes no terminal the tool's own.
Descriptor openForAttributes(int directory, const std::string& name, const struct stat& seen,
                             struct stat& opened) {
  Descriptor fd(
      ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return Descriptor();
  }
  return fd;
}

/// Whether a file that `owner` owns in the directory `place` may be taken over on behalf of
/// `user`: anywhere but in a directory that others may write to and only owners may rename in
/// (sticky), where somebody else may have put it there for the tool to fill.
bool mayTakeOver(const struct stat& place, uid_t owner, uid_t user) {
  bool shared = (place.st_mode & S_ISVTX) != 0 && (place.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !shared || owner == user || owner == place.st_uid;
}

/// A new file in `directory` that replaces the regular file `name`, whose status was `seen`.
std::unique_ptr<OutputFile> replacingRegular(Descriptor directory, const std::string& name,
                                             const struct stat& seen, uid_t trustedUser) {
  struct stat opened {};
  Descriptor attributes = openForAttributes(directory.get(), name, seen, opened);
  // Judged on the file itself where it could be opened: the name may stand for another by now.
  const struct stat& existing = attributes.get() >= 0 ? opened : seen;
  struct stat place {};
  if (::fstat(directory.get(), &place) != 0 || !mayTakeOver(place, existing.st_uid, trustedUser)) {
    return nullptr;
  }
  return replacing(std::move(directory), name, &existing, attributes.get());
}

/// Whether `directory` is in the process table, whose links (/proc/self/fd/1 to "pipe:[…]")
/// reach their object itself when opened, with no path walked on the way.
bool inProcessTable(int directory) {
#if defined(__linux__)
  struct statfs system {};
  return ::fstatfs(directory, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
#else
  (void)directory;
  return false;
#endif
}

/// The descriptor that the process-table link `name` stands for, when it is one of the tool's
/// own, open for writing, and still holds `object` (what the link reached): a copy of it, to
/// write through. Null for anything else, such as another process's descriptor.
std::unique_ptr<OutputFile> ownDescriptor(const std::string& name, const struct stat& object) {
  std::optional<uint64_t> number = parseDecimal(name);
  if (!number || *number > static_cast<uint64_t>(std::numeric_limits<int>::max())) return nullptr;
  int fd = static_cast<int>(*number);
  int flags = ::fcntl(fd, F_GETFL);
  struct stat held {};
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(fd, &held) != 0 ||
      held.st_dev != object.st_dev || held.st_ino != object.st_ino) {
    return nullptr;
  }
  Descriptor copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (copy.get() < 0) return nullptr;
  return std::make_unique<ThroughFile>(std::move(copy));
}

}  // namespace

std::unique_ptr<OutputFile> openOutputFile(const std::string& path, uid_t trustedUser) {
  PathWalk walk(path, trustedUser);
  while (walk.toLastComponent()) {
    int directory = walk.directory();
    std::string name = walk.name();
    struct stat target {};
    if (::fstatat(directory, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? replacing(walk.takeDirectory(), name, nullptr) : nullptr;
    }
    if (S_ISREG(target.st_mode)) {
      return replacingRegular(walk.takeDirectory(), name, target, trustedUser);
    }
    // A directory, FIFO, device or socket: nothing is opened there.
    if (!S_ISLNK(target.st_mode)) return nullptr;

    // A link planted by somebody else is never followed by a privileged tool: it is replaced.
    if (!isTrustedLink(target, trustedUser)) return replacing(walk.takeDirectory(), name, nullptr);
    // A link of the process table is not read as a path (it may name none, or a deleted file):
    // it can only stand for a descriptor the tool holds.
    if (inProcessTable(directory)) {
      struct stat object {};
      bool reached = ::fstatat(directory, name.c_str(), &object, 0) == 0;
      return reached ? ownDescriptor(name, object) : nullptr;
    }
    // A trusted link is followed one step at a time, so that every link on the way is judged
    // the same; one that leads to a name not made yet has the file made there.
    std::optional<std::string> next = readLinkAt(directory, name, target);
    if (!next || !walk.followLast(*next)) return nullptr;
  }
  return nullptr;
}

}  // namespace parentry
