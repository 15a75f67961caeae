#include "platform/posix/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/write_all.h"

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
/// commit, the new file is removed again.
class ReplacingFile : public OutputFile {
 public:
  ReplacingFile(Descriptor directory, std::string name, std::string temporary, Descriptor fd)
      : directory_(std::move(directory)), name_(std::move(name)),
        temporary_(std::move(temporary)), fd_(std::move(fd)), writer_(fd_.get()) {}
  ~ReplacingFile() override {
    if (!committed_) {
      fd_.reset();
      ::unlinkat(directory_.get(), temporary_.c_str(), 0);
    }
  }
  bool write(std::string_view text) override { return writer_.write(text); }
  bool commit() override {
    bool ok = writer_.flush() && ::fsync(fd_.get()) == 0;
    ok = fd_.reset() && ok;
    ok = ok && ::renameat(directory_.get(), temporary_.c_str(), directory_.get(),
                          name_.c_str()) == 0;
    if (!ok) return false;
    committed_ = true;
    ::fsync(directory_.get());  // the rename is done whatever this says; it only makes it durable
    return true;
  }

 private:
  Descriptor directory_;
  std::string name_;
  std::string temporary_;
  Descriptor fd_;
  BufferedWriter writer_;
  bool committed_ = false;
};

/// Writes straight into a device, FIFO or terminal.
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

/// A new file in `directory` that replaces `name` on commit; `existing` is the target's status
/// when it is a regular file already.
std::unique_ptr<OutputFile> replacing(Descriptor directory, const std::string& name,
                                      const struct stat* existing) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = temporaryName();
    Descriptor fd(::openat(directory.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    if (fd.get() < 0) return nullptr;
    int raw = fd.get();
    auto file = std::make_unique<ReplacingFile>(std::move(directory), name, temporary,
                                                std::move(fd));
    mode_t mode = 0666 & ~currentUmask();
    if (existing != nullptr) {
      // The owner can be kept only with the rights to give a file away; the mode always can.
      if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid()) {
        (void)::fchown(raw, existing->st_uid, existing->st_gid);
      }
      mode = existing->st_mode & 0777;
    }
    if (::fchmod(raw, mode) != 0) return nullptr;  // the temporary goes with `file`
    return file;
  }
  return nullptr;
}

/// Opens an existing target that is not a regular file or directory, to write through it.
std::unique_ptr<OutputFile> through(int directory, const std::string& name, bool follow) {
  Descriptor fd(::openat(directory, name.c_str(),
                         O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  struct stat opened {};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0) return nullptr;
  // Something else may have been put there since it was looked at: only ever write through.
  if (S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) return nullptr;
  return std::make_unique<ThroughFile>(std::move(fd));
}

bool isSpecial(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// As many links as the system itself follows in one path.
constexpr int kMostLinks = 40;

std::unique_ptr<OutputFile> openTarget(const std::string& path, uid_t trustedUser, int linksLeft) {
  size_t slash = path.rfind('/');
  std::string directoryPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return nullptr;

  Descriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return nullptr;
  struct stat target {};
  if (::fstatat(directory.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? replacing(std::move(directory), name, nullptr) : nullptr;
  }
  if (S_ISREG(target.st_mode)) return replacing(std::move(directory), name, &target);
  if (isSpecial(target.st_mode)) return through(directory.get(), name, false);
  if (!S_ISLNK(target.st_mode)) return nullptr;  // a directory

  // A link planted by somebody else is never followed by a privileged tool: it is replaced, as
  // is a link that leads nowhere. A trusted link is followed one step at a time, so that every
  // link on the way is judged the same.
  bool trusted = target.st_uid == 0 || target.st_uid == trustedUser;
  struct stat pointed {};
  if (!trusted || ::fstatat(directory.get(), name.c_str(), &pointed, 0) != 0) {
    return replacing(std::move(directory), name, nullptr);
  }
  if (linksLeft == 0) return nullptr;
  char next[PATH_MAX];
  ssize_t length = ::readlinkat(directory.get(), name.c_str(), next, sizeof next);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof next) return nullptr;
  std::string step(next, static_cast<size_t>(length));
  if (step.front() != '/') step = directoryPath + "/" + step;
  struct stat stepped {};
  if (::lstat(step.c_str(), &stepped) == 0) return openTarget(step, trustedUser, linksLeft - 1);
  // A link of the process table (/proc/self/fd/1 to "pipe:[…]") names no path: opening it
  // reaches the object itself, with no other link on the way.
  return isSpecial(pointed.st_mode) ? through(directory.get(), name, true) : nullptr;
}

}  // namespace

std::unique_ptr<OutputFile> openOutputFile(const std::string& path, uid_t trustedUser) {
  return openTarget(path, trustedUser, kMostLinks);
}

}  // namespace parentry
