#include "platform/linux/systemd/service_units.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parentry {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr size_t kMostPathBytes = 4096;

/// The calls of libsystemd the questions make, found when first needed. The library is not
/// linked: loading it and what it needs costs a run more than a millisecond, which a machine
/// without systemd should not pay.
struct SdBus {
  decltype(&sd_bus_open_system) openSystem;
  decltype(&sd_bus_new) create;
  decltype(&sd_bus_set_address) setAddress;
  decltype(&sd_bus_start) start;
  decltype(&sd_bus_call_method_async) callAsync;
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
    bool found = resolve(library, "sd_bus_open_system", bus.openSystem) &&
                 resolve(library, "sd_bus_new", bus.create) &&
                 resolve(library, "sd_bus_set_address", bus.setAddress) &&
                 resolve(library, "sd_bus_start", bus.start) &&
                 resolve(library, "sd_bus_call_method_async", bus.callAsync) &&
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

uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

/// A manager's answer is its own text: only an absolute path of sane length is a unit file.
bool isUnitFile(const char* text) {
  std::string_view file = text == nullptr ? std::string_view() : std::string_view(text);
  return file.starts_with('/') && file.size() <= kMostPathBytes;
}

}  // namespace

/// One connection to one manager, and the units asked of it.
class UnitFileQuestions::Connection {
 public:
  Connection(const SdBus& sd, sd_bus* bus) : sd_(sd), bus_(bus) {}
  ~Connection() { hangUp(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sends the first question about `unit`; its file is set when the last answer comes.
  void ask(ServiceUnit& unit) {
    if (bus_ == nullptr) return;
    auto question = std::make_unique<Question>(Question{this, &unit});
    if (sd_.callAsync(bus_, nullptr, kManagerName, kManagerPath, kManagerInterface, "GetUnit",
                      &Connection::onUnitPath, question.get(), "s", unit.name.c_str()) >= 0) {
      questions_.push_back(std::move(question));
      ++unanswered_;
    }
  }

  /// Handles what has arrived. False once this manager can answer nothing more.
  bool progress() {
    if (bus_ == nullptr) return false;
    int handled;
    while ((handled = sd_.process(bus_, nullptr)) > 0) {
    }
    // A connection that failed or went away answers nothing more.
    if (handled < 0) hangUp();
    return bus_ != nullptr;
  }

  /// How many questions await their answers.
  size_t unanswered() const { return bus_ == nullptr ? 0 : unanswered_; }

  /// What to wait for before progress() has more to do; the time is CLOCK_MONOTONIC's.
  pollfd waitFor(uint64_t& until) const {
    uint64_t timeout = UINT64_MAX;
    if (sd_.timeout(bus_, &timeout) >= 0) until = std::min(until, timeout);
    int events = sd_.events(bus_);
    return {sd_.fd(bus_), static_cast<short>(events < 0 ? 0 : events), 0};
  }

 private:
  struct Question {
    Connection* connection;
    ServiceUnit* unit;
  };

  static int onUnitPath(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* question = static_cast<Question*>(data);
    Connection& self = *question->connection;
    const char* path = nullptr;
    if (self.sd_.isError(reply, nullptr) || self.sd_.read(reply, "o", &path) <= 0 ||
        self.sd_.callAsync(self.bus_, nullptr, kManagerName, path, kProperties, "Get",
                           &Connection::onFragmentPath, question, "ss", kUnitInterface,
                           "FragmentPath") < 0) {
      --self.unanswered_;
    }
    return 0;
  }

  static int onFragmentPath(sd_bus_message* reply, void* data, sd_bus_error*) {
    auto* question = static_cast<Question*>(data);
    Connection& self = *question->connection;
    const char* file = nullptr;
    // An empty path is a unit without a file.
    if (!self.sd_.isError(reply, nullptr) && self.sd_.enter(reply, 'v', "s") > 0 &&
        self.sd_.read(reply, "s", &file) > 0 && isUnitFile(file)) {
      question->unit->file = std::string(file);
    }
    --self.unanswered_;
    return 0;
  }

  void hangUp() {
    if (bus_ == nullptr) return;
    // Closed without flushing: nothing more is to be said, and a peer that reads nothing must
    // not hold the run.
    sd_.close(bus_);
    sd_.unref(bus_);
    bus_ = nullptr;
  }

  const SdBus& sd_;
  sd_bus* bus_;
  size_t unanswered_ = 0;
  std::vector<std::unique_ptr<Question>> questions_;
};

namespace {

/// A connection to the system's manager, over the system bus; null when there is none.
sd_bus* systemBus(const SdBus& sd) {
  sd_bus* bus = nullptr;
  return sd.openSystem(&bus) >= 0 ? bus : nullptr;
}

/// A direct connection to the manager of user `uid`, over its private socket (the user's bus
/// refuses any other user, root too); null when it cannot be reached.
sd_bus* userManager(const SdBus& sd, uint32_t uid) {
  sd_bus* bus = nullptr;
  if (sd.create(&bus) < 0) return nullptr;
  std::string address = "unix:path=/run/user/" + std::to_string(uid) + "/systemd/private";
  if (sd.setAddress(bus, address.c_str()) < 0 || sd.start(bus) < 0) {
    sd.unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

bool systemdRunning() {
  struct stat status {};
  return ::lstat("/run/systemd/system/", &status) == 0 && S_ISDIR(status.st_mode);
}

UnitFileQuestions::UnitFileQuestions(std::chrono::milliseconds budget)
    : budget_(budget), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

UnitFileQuestions::~UnitFileQuestions() {
  answers();
  connections_.clear();
  if (wake_ >= 0) ::close(wake_);
}

void UnitFileQuestions::ask(const ServiceUnit& unit) {
  std::string key = unit.key();
  std::lock_guard<std::mutex> lock(mutex_);
  if (allAsked_ || !asked_.insert(std::move(key)).second) return;
  pending_.push_back(unit);
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

void UnitFileQuestions::allAsked() {
  std::lock_guard<std::mutex> lock(mutex_);
  allAsked_ = true;
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

std::vector<ServiceUnit> UnitFileQuestions::answers() {
  allAsked();
  if (thread_.joinable()) thread_.join();
  return {units_.begin(), units_.end()};
}

void UnitFileQuestions::run() {
  const SdBus* sd = sdBus();
  // One connection per manager: the system's at once (most units are its), a user's when its
  // first unit is asked about.
  if (sd != nullptr) connections_[std::nullopt] = std::make_unique<Connection>(*sd, systemBus(*sd));
  uint64_t deadline = UINT64_MAX;  // set when all is asked
  std::vector<ServiceUnit> arrived;
  std::vector<pollfd> waits;
  for (;;) {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrived.swap(pending_);
      done = allAsked_;
    }
    if (done && deadline == UINT64_MAX) {
      deadline = monotonicMicroseconds() +
                 static_cast<uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(budget_).count());
    }
    for (ServiceUnit& unit : arrived) {
      units_.push_back(std::move(unit));
      if (sd == nullptr) continue;
      std::unique_ptr<Connection>& connection = connections_[units_.back().user];
      if (!connection)
        connection = std::make_unique<Connection>(*sd, userManager(*sd, *units_.back().user));
      connection->ask(units_.back());
    }
    arrived.clear();

    waits.assign(1, pollfd{wake_, POLLIN, 0});
    uint64_t until = deadline;
    size_t unanswered = 0;
    for (auto& [user, connection] : connections_) {
      if (!connection->progress()) continue;
      unanswered += connection->unanswered();
      waits.push_back(connection->waitFor(until));
    }
    uint64_t now = monotonicMicroseconds();
    if ((done && unanswered == 0) || now >= deadline) return;
    // Rounded up: a wait of 0 would spin until a timeout of sd-bus's own comes due.
    int wait = until == UINT64_MAX ? -1
                                   : static_cast<int>(std::min<uint64_t>(
                                         until > now ? (until - now + 999) / 1000 : 0, INT32_MAX));
    ::poll(waits.data(), waits.size(), wait);
    uint64_t drained;
    (void)::read(wake_, &drained, sizeof drained);
  }
}

}  // namespace parentry
