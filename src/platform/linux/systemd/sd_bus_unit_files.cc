#include "platform/linux/systemd/sd_bus_unit_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/procfs/mount_info.h"
#include "platform/linux/procfs/proc_files.h"
#include "platform/linux/systemd/dbus_relay.h"
#include "platform/linux/systemd/service_units.h"
#include "platform/posix/descriptor.h"
#include "text/decimal.h"

// Linux 6.16 and later: a Unix socket whose SO_PASSRIGHTS is 0 takes no descriptors at all.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace parentry {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";
constexpr const char* kSystemPrivate = "/run/systemd/private";
constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";

/// The calls of libsystemd the questions make, found when first needed. The library is not
/// linked: loading it and what it needs costs a run more than a millisecond, which a machine
/// without systemd should not pay.
struct SdBus {
  decltype(&sd_bus_new) create;
  decltype(&sd_bus_set_address) setAddress;
  decltype(&sd_bus_set_fd) setFd;
  decltype(&sd_bus_set_bus_client) setBusClient;
  decltype(&sd_bus_negotiate_fds) negotiateFds;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_call_method_async) callAsync;
  decltype(&sd_bus_match_signal) matchSignal;
  decltype(&sd_bus_message_is_method_error) isError;
  decltype(&sd_bus_message_enter_container) enter;
  decltype(&sd_bus_message_read) read;
  decltype(&sd_bus_process) process;
  decltype(&sd_bus_get_fd) fd;
  decltype(&sd_bus_get_events) events;
  decltype(&sd_bus_get_timeout) timeout;
  decltype(&sd_bus_close) close;
  decltype(&sd_bus_unref) unref;
};

template <class Call>
bool resolve(void* library, const char* name, Call& call) {
  call = reinterpret_cast<Call>(::dlsym(library, name));
  return call != nullptr;
}

/// libsystemd's calls, or null when the library is not installed (then no unit has a file).
const SdBus* sdBus() {
  static const std::optional<SdBus> loaded = []() -> std::optional<SdBus> {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    SdBus bus{};
    bool found = resolve(library, "sd_bus_new", bus.create) &&
                 resolve(library, "sd_bus_set_address", bus.setAddress) &&
                 resolve(library, "sd_bus_set_fd", bus.setFd) &&
                 resolve(library, "sd_bus_set_bus_client", bus.setBusClient) &&
                 resolve(library, "sd_bus_negotiate_fds", bus.negotiateFds) &&
                 resolve(library, "sd_bus_start", bus.start) &&
                 resolve(library, "sd_bus_call_method_async", bus.callAsync) &&
                 resolve(library, "sd_bus_match_signal", bus.matchSignal) &&
                 resolve(library, "sd_bus_message_is_method_error", bus.isError) &&
                 resolve(library, "sd_bus_message_enter_container", bus.enter) &&
                 resolve(library, "sd_bus_message_read", bus.read) &&
                 resolve(library, "sd_bus_process", bus.process) &&
                 resolve(library, "sd_bus_get_fd", bus.fd) &&
                 resolve(library, "sd_bus_get_events", bus.events) &&
                 resolve(library, "sd_bus_get_timeout", bus.timeout) &&
                 resolve(library, "sd_bus_close", bus.close) &&
                 resolve(library, "sd_bus_unref", bus.unref);
    if (!found) return std::nullopt;
    return bus;
  }();
  return loaded ? &*loaded : nullptr;
}

/// Makes `fd` refuse passed descriptors, where the kernel can (Linux 6.16 and later).
void refuseDescriptors(int fd) {
  int no = 0;
  (void)::setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &no, sizeof no);
}

/// A socket connected, without blocking, to the Unix socket at `path`, refusing descriptors
/// from the first byte on; -1 when it cannot be.
Descriptor connectUnix(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return Descriptor();
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Descriptor();
  refuseDescriptors(fd.get());
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  // Not blocking: a server whose backlog is full cannot be reached now.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Descriptor();
  }
  return fd;
}

/// The mount that the open file `fd` is on, as /proc's fdinfo of it says (which asks the file
/// system nothing); nothing when it cannot be told.
std::optional<uint64_t> mountOf(int fd) {
  std::optional<std::string> info =
      readWholeFile(AT_FDCWD, "/proc/thread-self/fdinfo/" + std::to_string(fd));
  if (!info) return std::nullopt;
  constexpr std::string_view kField = "mnt_id:\t";
  std::string_view text(*info);
  size_t at = text.starts_with(kField) ? 0 : text.find("\n" + std::string(kField));
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at + (at == 0 ? 0 : 1) + kField.size());
  return parseDecimal(text.substr(0, text.find('\n')));
}

/// Whether mount `id` of the tool's own mount table is a FUSE file system's (or cannot be
/// found there).
bool onFuse(uint64_t id) {
  std::optional<std::string> table = readWholeFile(AT_FDCWD, "/proc/thread-self/mountinfo");
  if (!table) return true;
  for (const MountEntry& mount : parseMountInfo(*table)) {
    if (mount.id == id) {
      return mount.type == "fuse" || mount.type == "fuseblk" || mount.type.starts_with("fuse.");
    }
  }
  return true;
}

/// The file at /run/user/UID/systemd/private, open for its path only; reached one name at a time
/// from /run/user, through no link and into no mount below /run/user/UID, which must be no FUSE
/// file system. A user may mount one of those there that lets others in (where fuse.conf
/// allows it), and a lookup in it that its server reads and never answers holds the looker for
/// good, past the deadline and past any signal: the run could never end. Opening a mount's own
/// root for its path asks its file system nothing. -1 where it cannot be reached so.
Descriptor userSocketFile(uint32_t uid) {
  Descriptor runUser(::open("/run/user", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (runUser.get() < 0) return Descriptor();
  std::string name = std::to_string(uid);
  Descriptor at(
      ::openat(runUser.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::optional<uint64_t> mount = at.get() >= 0 ? mountOf(at.get()) : std::nullopt;
  if (!mount || onFuse(*mount)) return Descriptor();
  for (const char* step : {"systemd", "private"}) {
    Descriptor next(::openat(at.get(), step, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || mountOf(next.get()) != mount) return Descriptor();
    at = std::move(next);
  }
  return at;
}

/// A connected socket to the manager's private socket `file` (open for its path only, or -1),
/// when the socket and the process that listens on it belong to `uid`; else -1, and `why`. It
/// is connected to through the open file, so that the socket judged is the one reached.
Descriptor privateSocket(Descriptor file, uint32_t uid, UnitsNotAsked::Why& why) {
  why = UnitsNotAsked::Why::kUnreachable;
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0) return Descriptor();
  if (!S_ISSOCK(status.st_mode) || status.st_uid != uid) {
    why = UnitsNotAsked::Why::kNotTheUsers;
    return Descriptor();
  }
  Descriptor fd = connectUnix("/proc/thread-self/fd/" + std::to_string(file.get()));
  if (fd.get() < 0) return fd;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != uid) {
    why = UnitsNotAsked::Why::kNotTheUsers;
    return Descriptor();
  }
  return fd;
}

/// The path of a D-Bus address that is one Unix socket's ("unix:path=/run/dbus/..."), with its
/// escapes undone; nothing for any other address.
std::optional<std::string> unixPathOf(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:path=";
  if (!address.starts_with(kPrefix) || address.find_first_of(",;") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path;
  for (size_t i = kPrefix.size(); i < address.size(); ++i) {
    if (address[i] != '%') {
      path += address[i];
      continue;
    }
    std::optional<uint64_t> byte =
        i + 2 < address.size() ? parseHex(address.substr(i + 1, 2)) : std::nullopt;
    if (!byte) return std::nullopt;
    path += static_cast<char>(*byte);
    i += 2;
  }
  return path;
}

/// One unit's questions: GetUnit, then its FragmentPath and Transient at once.
struct Question {
  class SdBusConnection* connection;
  size_t id;
  int waiting = 0;  // properties asked, not yet answered
  bool failed = false;
  std::optional<std::string> file;
  bool transient = true;
};

class SdBusConnection : public ManagerConnection {
 public:
  /// `direct`: a peer-to-peer connection to the manager itself, which sends its signals to
  /// every such connection.
  SdBusConnection(const SdBus& sd, sd_bus* bus, bool direct, std::unique_ptr<DbusRelay> relay)
      : sd_(sd), bus_(bus), relay_(std::move(relay)) {
    if (direct) {
      (void)sd_.matchSignal(bus_, nullptr, nullptr, kManagerPath, kManagerInterface, "Reloading",
                            &SdBusConnection::onReloading, this);
    }
  }
  ~SdBusConnection() override {
    // Closed without flushing: nothing more is to be said, and a peer that reads nothing must
    // not hold the run.
    sd_.close(bus_);
    sd_.unref(bus_);
  }
  SdBusConnection(const SdBusConnection&) = delete;
  SdBusConnection& operator=(const SdBusConnection&) = delete;

  bool ask(const std::string& name, size_t id) override {
    auto question = std::make_unique<Question>(Question{this, id});
    if (sd_.callAsync(bus_, nullptr, kManagerName, kManagerPath, kManagerInterface, "GetUnit",
                      &SdBusConnection::onUnitPath, question.get(), "s", name.c_str()) < 0) {
      return false;
    }
    questions_.push_back(std::move(question));
    return true;
  }

  int progress(size_t most, UnitAnswers& answers) override {
    answers_ = &answers;
    int handled = step(most);
    answers_ = nullptr;
    return handled;
  }

  void waitFor(std::vector<pollfd>& waits, uint64_t& until) override {
    uint64_t timeout = UINT64_MAX;
    if (sd_.timeout(bus_, &timeout) >= 0) until = std::min(until, timeout);
    int events = sd_.events(bus_);
    waits.push_back({sd_.fd(bus_), static_cast<short>(events < 0 ? 0 : events), 0});
    if (relay_) relay_->waitFor(waits);
  }

  bool reloading() const override { return reloading_; }

 private:
  /// At most `most` steps of sd-bus, with what the relay passes on between them.
  int step(size_t most) {
    int handled = 0;
    bool closing = false;  // the peer has gone: what it sent before is still handled
    for (size_t i = 0; i < most; ++i) {
      long relayed = 0;
      if (relay_ && !closing) {
        relayed = relay_->pump();
        if (relayed == -2) return -2;
        closing = relayed == -1;
      }
      int step = sd_.process(bus_, nullptr);
      if (step < 0) return -1;
      if (step > 0) {
        ++handled;
      } else if (closing) {
        return -1;
      } else if (relayed == 0) {
        break;
      }
    }
    return handled;
  }

  /// An error reply that sd-bus makes itself when the connection goes away: no answer.
  bool lost(sd_bus_message* reply) const { return sd_.isError(reply, kNoReply) > 0; }

  void finish(Question& question) {
    if (question.waiting > 0 || answers_ == nullptr) return;
    std::optional<std::string_view> file;
    if (!question.failed && question.file) file = *question.file;
    answers_->answered(question.id, file, question.transient);
  }

  bool getProperty(Question& question, const char* unit, const char* property,
                   sd_bus_message_handler_t handler) {
    if (sd_.callAsync(bus_, nullptr, kManagerName, unit, kProperties, "Get", handler, &question,
                      "ss", kUnitInterface, property) < 0) {
      return false;
    }
    ++question.waiting;
    return true;
  }

  static int onUnitPath(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto& question = *static_cast<Question*>(data);
    SdBusConnection& self = *question.connection;
    if (self.lost(reply)) return 0;
    const char* unit = nullptr;
    if (self.sd_.isError(reply, nullptr) || self.sd_.read(reply, "o", &unit) <= 0 ||
        !self.getProperty(question, unit, "FragmentPath", &SdBusConnection::onFragmentPath) ||
        !self.getProperty(question, unit, "Transient", &SdBusConnection::onTransient)) {
      question.failed = true;
      question.waiting = 0;
    }
    self.finish(question);
    return 0;
  }

  static int onFragmentPath(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto& question = *static_cast<Question*>(data);
    SdBusConnection& self = *question.connection;
    if (self.lost(reply)) return 0;
    const char* file = nullptr;
    if (!self.sd_.isError(reply, nullptr) && self.sd_.enter(reply, 'v', "s") > 0 &&
        self.sd_.read(reply, "s", &file) > 0) {
      // Kept no longer than a unit file may be, and one byte more: the taker sees it is too long.
      std::string_view text(file);
      question.file = std::string(text.substr(0, kMostUnitFileBytes + 1));
    } else {
      question.failed = true;
    }
    --question.waiting;
    self.finish(question);
    return 0;
  }

  static int onTransient(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto& question = *static_cast<Question*>(data);
    SdBusConnection& self = *question.connection;
    if (self.lost(reply)) return 0;
    int transient = 1;
    if (!self.sd_.isError(reply, nullptr) && self.sd_.enter(reply, 'v', "b") > 0 &&
        self.sd_.read(reply, "b", &transient) > 0) {
      question.transient = transient != 0;
    } else {
      question.failed = true;
    }
    --question.waiting;
    self.finish(question);
    return 0;
  }

  static int onReloading(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& self = *static_cast<SdBusConnection*>(data);
    int active = 0;
    if (self.sd_.read(message, "b", &active) > 0) self.reloading_ = active != 0;
    return 0;
  }

  const SdBus& sd_;
  sd_bus* bus_;
  std::unique_ptr<DbusRelay> relay_;  // between sd-bus and the peer; none: sd-bus's own socket
  UnitAnswers* answers_ = nullptr;    // while progress() runs
  bool reloading_ = false;
  std::vector<std::unique_ptr<Question>> questions_;
};

/// A connection started over the connected socket `fd` (owned by the bus), or at `address` when
/// that is -1; null when it cannot be started.
sd_bus* startBus(const SdBus& sd, Descriptor fd, const char* address, bool busClient) {
  sd_bus* bus = nullptr;
  if (sd.create(&bus) < 0) return nullptr;
  bool over = fd.get() >= 0;
  bool set = over ? sd.setFd(bus, fd.get(), fd.get()) >= 0 : sd.setAddress(bus, address) >= 0;
  if (set && over) (void)fd.release();  // the bus's own now
  // No descriptor is negotiated: a bus daemon passes none to a connection that took none.
  if (!set || (busClient && sd.setBusClient(bus, 1) < 0) || sd.negotiateFds(bus, 0) < 0 ||
      sd.start(bus) < 0) {
    sd.unref(bus);
    return nullptr;
  }
  if (!over) refuseDescriptors(sd.fd(bus));
  return bus;
}

/// A connection to the peer at the other end of `peer`, through a relay: sd-bus gets one end of
/// a socket pair, and only what the relay passes on.
std::unique_ptr<ManagerConnection> relayed(const SdBus& sd, Descriptor peer, bool busClient,
                                           bool direct) {
  int pair[2];
  if (peer.get() < 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
    return nullptr;
  }
  Descriptor inner(pair[0]);
  sd_bus* bus = startBus(sd, Descriptor(pair[1]), nullptr, busClient);
  if (bus == nullptr) return nullptr;
  return std::make_unique<SdBusConnection>(
      sd, bus, direct, std::make_unique<DbusRelay>(std::move(peer), std::move(inner)));
}

class SdBusUnitFiles : public UnitFileSource {
 public:
  std::unique_ptr<ManagerConnection> connect(std::optional<uint32_t> user,
                                             UnitsNotAsked::Why& why) override {
    const SdBus* sd = sdBus();
    why = UnitsNotAsked::Why::kUnreachable;
    if (sd == nullptr) return nullptr;
    if (user) {
      return relayed(*sd, privateSocket(userSocketFile(*user), *user, why), false, true);
    }
    // As systemctl does: the manager itself, and the system bus only where it cannot be had.
    UnitsNotAsked::Why direct;
    Descriptor own(::open(kSystemPrivate, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (auto manager = relayed(*sd, privateSocket(std::move(own), 0, direct), false, true)) {
      return manager;
    }
    const char* address = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr) address = kSystemBus;
    if (std::optional<std::string> path = unixPathOf(address)) {
      return relayed(*sd, connectUnix(*path), true, false);
    }
    // Another kind of address: sd-bus's own connection, which a bus daemon keeps to its limits.
    sd_bus* bus = startBus(*sd, Descriptor(), address, true);
    return bus ? std::make_unique<SdBusConnection>(*sd, bus, false, nullptr) : nullptr;
  }
};

}  // namespace

bool systemdRunning() {
  struct stat status {};
  return ::lstat("/run/systemd/system/", &status) == 0 && S_ISDIR(status.st_mode);
}

std::shared_ptr<UnitFileSource> systemUnitFiles() {
  if (!systemdRunning()) return nullptr;
  return std::make_shared<SdBusUnitFiles>();
}

}  // namespace parentry
