#include "platform/linux/systemd/service_units.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/linux/procfs/worker_pool.h"

namespace parentry {
namespace {

uint64_t microseconds(std::chrono::milliseconds span) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count());
}

/// A manager's answer is its own text: only an absolute path of sane length is a unit file.
bool isUnitFile(std::string_view file) {
  return file.starts_with('/') && file.size() <= kMostUnitFileBytes;
}

/// One unit asked, and what its manager said of it.
struct Asked {
  ServiceUnit unit;
  bool answered = false;
};

/// One manager: its connection, and what it has cost.
struct Manager {
  std::unique_ptr<ManagerConnection> connection;
  std::optional<UnitsNotAsked::Why> failed;  // why it answers nothing more
  size_t asked = 0;
  size_t unanswered = 0;
  size_t messages = 0;
  size_t order = 0;  // when its first unit came

  size_t allowance(const QuestionLimits& limits) const {
    return limits.messagesBase + limits.messagesPerUnit * asked;
  }
  void hangUp(UnitsNotAsked::Why why) {
    connection.reset();
    if (!failed) failed = why;
  }
};

/// Takes one manager's answers: only those about the units asked of that very manager count,
/// each once.
class ManagerAnswers : public UnitAnswers {
 public:
  ManagerAnswers(std::vector<Asked>& asked, const std::optional<uint32_t>& user, Manager& manager)
      : asked_(asked), user_(user), manager_(manager) {}

  void answered(size_t id, std::optional<std::string_view> file, bool transient) override {
    if (id >= asked_.size() || asked_[id].answered || asked_[id].unit.user != user_) return;
    asked_[id].answered = true;
    --manager_.unanswered;
    // A transient unit names a file below /run/systemd/transient: it was not loaded from it.
    if (file && !transient && isUnitFile(*file)) asked_[id].unit.file = std::string(*file);
  }

 private:
  std::vector<Asked>& asked_;
  const std::optional<uint32_t>& user_;
  Manager& manager_;
};

/// Keeps the connections of `managers` open until the process ends. Closing one can wait in the
/// kernel (a descriptor a manager passed may be a socket set to linger, which waits on its last
/// close), as a thread of the questions may; the calling thread may not, and the end of the
/// process never waits for a lingering socket.
void keepUntilTheEnd(std::map<std::optional<uint32_t>, Manager>& managers) {
  static std::mutex lock;
  static auto* const kept = new std::vector<std::unique_ptr<ManagerConnection>>();
  std::lock_guard<std::mutex> hold(lock);
  for (auto& [user, manager] : managers) {
    if (manager.connection) kept->push_back(std::move(manager.connection));
  }
}

}  // namespace

uint64_t monotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

struct UnitFileQuestions::State {
  State(std::shared_ptr<UnitFileSource> unitSource, QuestionLimits questionLimits)
      : source(std::move(unitSource)),
        limits(questionLimits),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (wake >= 0) ::close(wake);
  }
  void signal() {
    uint64_t one = 1;
    // Should it fail (no eventfd), the waiter still wakes at its deadline.
    [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
  }

  const std::shared_ptr<UnitFileSource> source;
  const QuestionLimits limits;
  const int wake;  // an eventfd: new questions, the end of them, or the answers taken

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_set<std::string> keys;  // every unit asked, by ServiceUnit::key()
  std::vector<ServiceUnit> pending;      // asked, not yet taken by the thread
  std::vector<ServiceUnit> taken;        // taken by the thread, in order
  bool allAsked = false;
  uint64_t deadline = UINT64_MAX;  // set when all is asked
  bool finished = false;           // `result` holds the answers
  bool released = false;           // the answers were taken: the connections may close
  bool closed = false;             // the thread has closed them and ends
  bool onCaller = false;           // no thread could be started: answers() asks
  UnitFileAnswers result;
};

UnitFileQuestions::UnitFileQuestions(std::shared_ptr<UnitFileSource> source, QuestionLimits limits)
    : state_(std::make_shared<State>(std::move(source), limits)) {
  // No thread to be had (a limit on tasks): the calling thread asks, when it wants the answers.
  if (!startThread(thread_, [state = state_] { run(state); })) state_->onCaller = true;
}

UnitFileQuestions::~UnitFileQuestions() {
  answers();
  std::unique_lock<std::mutex> lock(state_->mutex);
  uint64_t until =
      std::max(state_->deadline, monotonicMicroseconds()) + microseconds(state_->limits.grace);
  while (!state_->closed && monotonicMicroseconds() < until) {
    state_->changed.wait_for(lock, std::chrono::microseconds(until - monotonicMicroseconds()));
  }
  bool closed = state_->closed;
  lock.unlock();
  // A thread that a manager holds in the kernel (a descriptor it passed, closing) ends with
  // the process; it holds the state it shares.
  if (!thread_.joinable()) return;
  if (closed) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void UnitFileQuestions::ask(const ServiceUnit& unit) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->allAsked || !state_->keys.insert(unit.key()).second) return;
  state_->pending.push_back(unit);
  state_->signal();
}

void UnitFileQuestions::allAsked() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->allAsked) return;
  state_->allAsked = true;
  state_->deadline = monotonicMicroseconds() + microseconds(state_->limits.budget);
  state_->signal();
}

UnitFileAnswers UnitFileQuestions::answers() {
  allAsked();
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->released) return {};
  if (state_->onCaller && !state_->finished) {
    // The budget is the questions' own from now: nothing was asked before.
    state_->deadline = monotonicMicroseconds() + microseconds(state_->limits.budget);
    lock.unlock();
    run(state_);
    lock.lock();
  }
  uint64_t until = state_->deadline + microseconds(state_->limits.grace);
  while (!state_->finished && monotonicMicroseconds() < until) {
    state_->changed.wait_for(lock, std::chrono::microseconds(until - monotonicMicroseconds()));
  }
  UnitFileAnswers answers;
  if (state_->finished) {
    answers = std::move(state_->result);
  } else {
    // Held past its deadline: none of its answers is sure, and every unit is unanswered.
    std::vector<ServiceUnit> all = state_->taken;
    all.insert(all.end(), state_->pending.begin(), state_->pending.end());
    for (const ServiceUnit& unit : all) {
      auto manager = std::find_if(answers.notAsked.begin(), answers.notAsked.end(),
                                  [&](const UnitsNotAsked& n) { return n.user == unit.user; });
      if (manager == answers.notAsked.end()) {
        answers.notAsked.push_back({unit.user, 0, UnitsNotAsked::Why::kNoAnswer});
        manager = answers.notAsked.end() - 1;
      }
      ++manager->count;
      answers.units.push_back(ServiceUnit{unit.name, unit.user, std::nullopt});
    }
  }
  state_->released = true;
  state_->signal();
  return answers;
}

void UnitFileQuestions::run(const std::shared_ptr<State>& state) {
  const QuestionLimits& limits = state->limits;
  std::vector<Asked> asked;
  std::map<std::optional<uint32_t>, Manager> managers;
  auto managerOf = [&](const std::optional<uint32_t>& user) -> Manager& {
    auto [found, made] = managers.try_emplace(user);
    if (made) {
      found->second.order = managers.size();
      UnitsNotAsked::Why why = UnitsNotAsked::Why::kUnreachable;
      if (state->source) found->second.connection = state->source->connect(user, why);
      if (!found->second.connection) found->second.failed = why;
    }
    return found->second;
  };
  managerOf(std::nullopt);

  std::vector<ServiceUnit> arrived;
  std::vector<pollfd> waits;
  for (;;) {
    bool allAsked = false;
    uint64_t deadline = UINT64_MAX;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      arrived.swap(state->pending);
      state->taken.insert(state->taken.end(), arrived.begin(), arrived.end());
      allAsked = state->allAsked;
      deadline = state->deadline;
    }
    for (ServiceUnit& unit : arrived) {
      size_t id = asked.size();
      Manager& manager = managerOf(unit.user);
      asked.push_back({std::move(unit)});
      ++manager.unanswered;
      if (!manager.connection) continue;
      ++manager.asked;
      if (!manager.connection->ask(asked.back().unit.name, id)) {
        manager.hangUp(UnitsNotAsked::Why::kLost);
      }
    }
    arrived.clear();

    // Each connection's messages, a round of them at most, and never past its allowance.
    waits.assign(1, pollfd{state->wake, POLLIN, 0});
    uint64_t until = deadline;
    size_t unanswered = 0;
    bool more = false;
    for (auto& [user, manager] : managers) {
      if (manager.connection) {
        ManagerAnswers answers(asked, user, manager);
        size_t left =
            manager.allowance(limits) - std::min(manager.messages, manager.allowance(limits));
        int handled =
            manager.connection->progress(std::min(limits.messagesPerRound, left), answers);
        if (handled < 0) {
          manager.hangUp(handled == -2 ? UnitsNotAsked::Why::kTooMuch : UnitsNotAsked::Why::kLost);
        } else {
          manager.messages += static_cast<size_t>(handled);
          if (manager.messages >= manager.allowance(limits)) {
            manager.hangUp(UnitsNotAsked::Why::kTooMuch);
          } else if (static_cast<size_t>(handled) == limits.messagesPerRound) {
            more = true;
          }
        }
      }
      if (!manager.connection) continue;
      unanswered += manager.unanswered;
      if (manager.unanswered > 0) manager.connection->waitFor(waits, until);
    }
    uint64_t now = monotonicMicroseconds();
    if ((allAsked && unanswered == 0) || now >= deadline) break;
    // Rounded up: a wait of 0 would spin until a timeout of the connection's own comes due.
    int wait = more ? 0
               : until == UINT64_MAX
                   ? -1
                   : static_cast<int>(std::min<uint64_t>(
                         until > now ? (until - now + 999) / 1000 : 0, INT32_MAX));
    ::poll(waits.data(), waits.size(), wait);
    uint64_t drained;
    [[maybe_unused]] ssize_t read = ::read(state->wake, &drained, sizeof drained);
  }

  UnitFileAnswers result;
  std::vector<std::pair<size_t, UnitsNotAsked>> notAsked;
  for (auto& [user, manager] : managers) {
    if (manager.unanswered == 0) continue;
    UnitsNotAsked::Why why = manager.failed                    ? *manager.failed
                             : manager.connection->reloading() ? UnitsNotAsked::Why::kReloading
                                                               : UnitsNotAsked::Why::kNoAnswer;
    notAsked.push_back({manager.order, {user, manager.unanswered, why}});
  }
  std::sort(notAsked.begin(), notAsked.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, entry] : notAsked) result.notAsked.push_back(entry);
  for (Asked& entry : asked) result.units.push_back(std::move(entry.unit));

  std::unique_lock<std::mutex> lock(state->mutex);
  state->result = std::move(result);
  state->finished = true;
  state->changed.notify_all();
  // The connections stay open until the answers are taken: the tool's own descriptors are part
  // of its snapshot, and a socket that has closed since the snapshot listed it costs the
  // socket resolver a second reading of its namespace's tables. They are closed here, on this
  // thread, which nothing waits for past the grace. The calling thread, which asks once the
  // sockets have been read, takes the answers at once and closes nothing.
  while (!state->released && !state->onCaller) {
    lock.unlock();
    pollfd wake{state->wake, POLLIN, 0};
    ::poll(&wake, 1, -1);
    uint64_t drained;
    [[maybe_unused]] ssize_t read = ::read(state->wake, &drained, sizeof drained);
    lock.lock();
  }
  lock.unlock();
  if (state->onCaller) {
    keepUntilTheEnd(managers);
  } else {
    managers.clear();
  }
  lock.lock();
  state->closed = true;
  state->changed.notify_all();
}

}  // namespace parentry
