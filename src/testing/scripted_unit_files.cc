/*
 * Plays service managers from a script. connect() looks up the script stored for a user and gives
 * a new connection its own copy, ask() turns each question into answers with a due time, and
 * progress() delivers those whose time has come. Connections write what they were asked back into
 * their owner under its mutex, so the owner must outlive them. A script set after connect() does
 * not reach a connection already open.
 */
#include "testing/scripted_unit_files.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "platform/linux/systemd/service_units.h"

namespace parentry {

namespace {

std::string managerName(const std::optional<uint32_t>& user) {
  return user ? "user " + std::to_string(*user) : "system";
}

}  // namespace

/// One connection to a scripted manager: its answers fall due at their times.
class ScriptedConnection : public ManagerConnection {
 public:
  ScriptedConnection(ScriptedUnitFiles& owner, std::optional<uint32_t> user,
                     ScriptedManager manager)
      : owner_(owner), user_(user), manager_(std::move(manager)) {
    // Due at 0, so they never wait for the clock and need no question before them.
    for (const auto& [id, file] : manager_.foreign) due_.push_back({0, id, file, false});
  }

  bool ask(const std::string& name, size_t id) override {
    owner_.record(owner_.questions_, managerName(user_) + " " + name);
    auto answer = manager_.answers.find(name);
    uint64_t now = monotonicMicroseconds();
    if (answer == manager_.answers.end()) {
      // An unscripted unit is answered at once with no file, unlike one scripted with `times` 0,
      // which stays silent.
      due_.push_back({now, id, std::nullopt, false});
      return true;
    }
    const ScriptedAnswer& said = answer->second;
    uint64_t at =
        now + static_cast<uint64_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(said.after).count());
    // With `times` 3, three equal answers share one due time; with 0 nothing is queued, yet the
    // question still counts as sent.
    for (int i = 0; i < said.times; ++i) due_.push_back({at, id, said.file, said.transient});
    return true;
  }

  int progress(size_t most, UnitAnswers& answers) override {
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      // Noted ahead of the early returns below, so rounds that fail count too. The lock ends here:
      // a stall must not hold up other connections.
      owner_.mostPerRound_ = std::max(owner_.mostPerRound_, most);
    }
    if (lost_) return -1;
    if (manager_.oversized) return -2;
    if (manager_.stall.count() > 0) {
      std::this_thread::sleep_for(manager_.stall);
      manager_.stall = std::chrono::milliseconds(0);
    }
    int handled = 0;
    if (manager_.flood) {
      for (size_t i = 0; i < most; ++i) ++handled;  // messages that answer nothing
      return handled;
    }
    uint64_t now = monotonicMicroseconds();
    // Stable, so that answers due at the same time go out in the order they were queued.
    std::stable_sort(due_.begin(), due_.end(),
                     [](const Due& a, const Due& b) { return a.at < b.at; });
    while (!due_.empty() && due_.front().at <= now && static_cast<size_t>(handled) < most) {
      Due next = std::move(due_.front());
      due_.erase(due_.begin());
      // With `loseAfter` 2, two answers are delivered and the third one due fails the connection
      // for good. Answers handed over earlier in the same round stay delivered, although the round
      // returns -1.
      if (manager_.loseAfter >= 0 && sent_ >= manager_.loseAfter) {
        lost_ = true;
        return -1;
      }
      std::optional<std::string_view> file;
      if (next.file) file = *next.file;
      answers.answered(next.id, file, next.transient);
      ++sent_;
      ++handled;
    }
    return handled;
  }

  void waitFor(std::vector<pollfd>&, uint64_t& until) override {
    // Only ever brings `until` nearer; an answer held back by `most` is already due and so ends
    // the wait at once.
    for (const Due& due : due_) until = std::min(until, due.at);
    if (manager_.flood) until = 0;
  }

  bool reloading() const override { return manager_.reloading; }

 private:
  struct Due {
    uint64_t at;
    size_t id;
    std::optional<std::string> file;
    bool transient;
  };

  ScriptedUnitFiles& owner_;
  std::optional<uint32_t> user_;
  ScriptedManager manager_;
  std::vector<Due> due_;
  int sent_ = 0;
  bool lost_ = false;
};

void ScriptedUnitFiles::script(std::optional<uint32_t> user, ScriptedManager manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  managers_[user] = std::move(manager);
}

std::unique_ptr<ManagerConnection> ScriptedUnitFiles::connect(std::optional<uint32_t> user,
                                                              UnitsNotAsked::Why& why) {
  ScriptedManager manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the lookup, so refused and unreachable attempts are listed as well.
    connections_.push_back(managerName(user));
    auto found = managers_.find(user);
    if (found == managers_.end()) {
      why = UnitsNotAsked::Why::kUnreachable;
      return nullptr;
    }
    manager = found->second;
  }
  if (manager.refused) {
    why = *manager.refused;
    return nullptr;
  }
  return std::make_unique<ScriptedConnection>(*this, user, std::move(manager));
}

// `into` must be one of the lists that mutex_ guards, and the caller must not hold that mutex
// already.
void ScriptedUnitFiles::record(std::vector<std::string>& into, const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  into.push_back(what);
}

std::vector<std::string> ScriptedUnitFiles::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

std::vector<std::string> ScriptedUnitFiles::questions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_;
}

size_t ScriptedUnitFiles::mostPerRound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mostPerRound_;
}

}  // namespace parentry
