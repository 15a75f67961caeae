// The questions of one run to the service managers: the file each unit that a process runs in
// was loaded from, asked of its manager (the system's, or a user's own) through a UnitFileSource
// (unit_file_source.h), on a thread of its own, as the units are found. Every unit is asked
// once, all at once, over one connection per manager, and the answers are taken as they come.
// Whatever the managers do, the questions cost a run at most their budget: every wait and every
// round of messages ends at one deadline, a manager that sends more messages than its questions
// call for is hung up on, and a thread that a manager holds in the kernel past the deadline is
// left behind (its connections are closed by it, or by the end of the process). Where no thread
// can be started, the calling thread asks them all when it wants the answers, within the budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/systemd/unit_file_source.h"
#include "platform/service_unit.h"

namespace parentry {

/// How long the answers are awaited once the last unit is found. A manager answers a unit's
/// questions in well under a millisecond, and all of a machine's units are asked at once: half
/// a second leaves a busy manager hundreds of times what it needs, while a manager that never
/// answers delays a run (of some tens of milliseconds) by no more than that.
inline constexpr std::chrono::milliseconds kUnitFileBudget{500};

/// The most bytes of a unit file's path that is taken as one (the kernel's PATH_MAX).
inline constexpr size_t kMostUnitFileBytes = 4096;

/// What a manager may make the questions do.
struct QuestionLimits {
  std::chrono::milliseconds budget = kUnitFileBudget;
  /// Past the deadline, how long a thread held in the kernel is waited for before it is left.
  std::chrono::milliseconds grace{100};
  /// Messages of one connection handled before the deadline and the others are looked at again.
  size_t messagesPerRound = 64;
  /// Messages a manager may send: these, and as many per unit asked of it (three answers each,
  /// and the signals a manager sends), before it is hung up on.
  size_t messagesBase = 64;
  size_t messagesPerUnit = 8;
};

/// The answers of one run.
struct UnitFileAnswers {
  std::vector<ServiceUnit> units;       ///< every unit asked, with the file its manager named
  std::vector<UnitsNotAsked> notAsked;  ///< by manager, in the order their first unit came
};

/// The thread of the questions, and what it shares with the caller.
class UnitFileQuestions {
 public:
  /// Starts the thread, which connects to the system's manager through `source` at once (most
  /// units are its) and to a user's when its first unit is asked about. Where no thread can be
  /// started, answers() connects and asks, on the calling thread.
  explicit UnitFileQuestions(std::shared_ptr<UnitFileSource> source, QuestionLimits limits = {});
  /// Takes the answers if that was not done, and lets the thread close its connections; waits
  /// for that at most the grace.
  ~UnitFileQuestions();
  UnitFileQuestions(const UnitFileQuestions&) = delete;
  UnitFileQuestions& operator=(const UnitFileQuestions&) = delete;

  /// Asks for the file of `unit` unless that unit was asked about already. Any thread may ask.
  void ask(const ServiceUnit& unit);
  /// No more questions will come: from now, the answers are awaited for at most the budget.
  void allAsked();
  /// Waits for the answers (allAsked() if that was not said), at most until the deadline and
  /// the grace (without a thread: asks for them, for at most the budget from now), and gives every
  /// unit asked about, each with the file its manager named where it is a unit file: an absolute
  /// path of at most kMostUnitFileBytes of a unit that is not Transient. The units left unanswered
  /// are counted by manager. A second call gives nothing.
  UnitFileAnswers answers();

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;            // none where no thread could be started
};

/// The time of CLOCK_MONOTONIC, in microseconds: the clock of every deadline of the questions.
uint64_t monotonicMicroseconds();

}  // namespace parentry
