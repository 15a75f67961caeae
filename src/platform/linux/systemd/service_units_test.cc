/*
 * Runs the unit questions against scripted service managers and checks the files they give, the
 * reasons for units left without an answer, and how long it all takes. Each test scripts one
 * source, a manager per user with none standing for the system's, and passes it with units and
 * limits to Questioned, which asks, takes the answers and destroys the questions. The helpers
 * files() and notAsked() flatten the outcome into one string each, so a single comparison covers
 * values and order. Timing is checked with wide margins: long budgets show that a run ends early,
 * short ones that it stops waiting.
 */
#include "platform/linux/systemd/service_units.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/scripted_unit_files.h"
#include "testing/syscall_filter.h"

namespace parentry {
namespace {

using std::chrono::milliseconds;
using Why = UnitsNotAsked::Why;

// A unit as it is before its manager is asked: without a file. Leaving out `user` makes it the
// system manager's.
ServiceUnit unit(const std::string& name, std::optional<uint32_t> user = std::nullopt) {
  return {name, user, std::nullopt};
}

/// The file each unit was given, "-" for none: "ssh.service=/lib/... 1000/app.service=-".
std::string files(const UnitFileAnswers& answers) {
  std::string text;
  for (const ServiceUnit& u : answers.units) {
    if (!text.empty()) text += ' ';
    // The user prefix keeps units of the same name under different managers apart, and "-" makes a
    // missing file visible in the comparison.
    text += (u.user ? std::to_string(*u.user) + "/" : "") + u.name + "=" + u.file.value_or("-");
  }
  return text;
}

/// What was not asked, by manager: "system 2 kNoAnswer, 1000 1 kUnreachable".
std::string notAsked(const UnitFileAnswers& answers) {
  // Indexed by the numeric value of Why, so the strings must stay in the enum's order, and a new
  // reason needs its string here.
  static const char* const kWhy[] = {"no answer",      "reloading", "unreachable",
                                     "not the user's", "too much",  "lost"};
  std::string text;
  for (const UnitsNotAsked& n : answers.notAsked) {
    if (!text.empty()) text += ", ";
    text += (n.user ? std::to_string(*n.user) : "system") + " " + std::to_string(n.count) + " " +
            kWhy[static_cast<int>(n.why)];
  }
  return text;
}

/// Asks `units` of `source`'s managers, and gives the answers and how long it took.
struct Questioned {
  Questioned(const std::shared_ptr<ScriptedUnitFiles>& source,
             const std::vector<ServiceUnit>& units, QuestionLimits limits) {
    auto start = std::chrono::steady_clock::now();
    {
      // The inner scope ends the questions before `ended` is read, so `ended` also covers the
      // destructor's wait for the thread to close its connections, while `answered` stops once the
      // answers are in hand.
      UnitFileQuestions questions(source, limits);
      for (const ServiceUnit& u : units) questions.ask(u);
      answers = questions.answers();
      answered = std::chrono::steady_clock::now() - start;
    }
    ended = std::chrono::steady_clock::now() - start;
  }
  UnitFileAnswers answers;
  std::chrono::steady_clock::duration answered, ended;
};

// Changes the budget alone; the grace and the message limits keep their defaults, which the sums
// in the tests below rely on.
QuestionLimits budget(milliseconds ms) {
  QuestionLimits limits;
  limits.budget = ms;
  return limits;
}

// A run whose managers answered all is over at once: a budget that is never waited for is long.
constexpr milliseconds kLong{60000};
// Far below kLong, so a run that waited out its budget fails, yet wide enough for a slow machine
// to pass.
constexpr milliseconds kPrompt{10000};

TEST(UnitFileQuestionsTest, AsksEachUnitOnceOfItsOwnManagerAndEndsOnceAllIsAnswered) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  source->script(std::nullopt, {.answers = {{"ssh.service", {"/lib/systemd/system/ssh.service"}},
                                            {"cron.service", {"/lib/systemd/system/cron.service"}},
                                            {"gone.service", {std::nullopt}}}});
  source->script(1000,
                 {.answers = {{"app.service", {"/home/a/.config/systemd/user/app.service"}}}});
  Questioned run(source,
                 {unit("ssh.service"), unit("app.service", 1000), unit("ssh.service"),
                  unit("cron.service"), unit("gone.service"), unit("app.service", 1000)},
                 budget(kLong));
  // Units come back in the order they were first asked, across managers, and the repeated ones are
  // dropped by key. That gone.service has no file is still an answer, so it is not counted as
  // unasked.
  EXPECT_EQ(files(run.answers),
            "ssh.service=/lib/systemd/system/ssh.service "
            "1000/app.service=/home/a/.config/systemd/user/app.service "
            "cron.service=/lib/systemd/system/cron.service gone.service=-");
  EXPECT_EQ(notAsked(run.answers), "");
  // The system's manager comes first whatever the units are: run() connects to it before it takes
  // any question, and to a user's when that user's first unit arrives.
  EXPECT_EQ(source->connections(), (std::vector<std::string>{"system", "user 1000"}));
  EXPECT_EQ(source->questions(),
            (std::vector<std::string>{"system ssh.service", "user 1000 app.service",
                                      "system cron.service", "system gone.service"}));
  EXPECT_LT(run.ended, kPrompt);
}

TEST(UnitFileQuestionsTest, OnlyAnAbsolutePathOfAUnitThatIsNotTransientIsItsFile) {
  // The slash and 4095 letters make exactly kMostUnitFileBytes, 4096, which is still accepted;
  // `tooLong` has 4097.
  const std::string longest = "/" + std::string(kMostUnitFileBytes - 1, 'a');
  struct Case {
    const char* file;  // null: the manager does not know the unit
    bool transient;
    std::string want;
  };
  const std::string tooLong = longest + "a";
  const Case cases[] = {
      {"/etc/systemd/system/a.service", false, "/etc/systemd/system/a.service"},
      {longest.c_str(), false, longest},
      {tooLong.c_str(), false, "-"},                    // one byte too long
      {"etc/systemd/system/a.service", false, "-"},     // relative
      {"", false, "-"},                                 // no file: a scope, a slice
      {"/run/systemd/transient/a.service", true, "-"},  // loaded from no file
      {nullptr, false, "-"},
  };
  for (const Case& c : cases) {
    ScriptedAnswer answer;
    if (c.file != nullptr) answer.file = c.file;
    answer.transient = c.transient;
    auto source = std::make_shared<ScriptedUnitFiles>();
    source->script(std::nullopt, {.answers = {{"a.service", answer}}});
    Questioned run(source, {unit("a.service")}, budget(kLong));
    EXPECT_EQ(files(run.answers), "a.service=" + c.want) << (c.file ? c.file : "(none)");
    // A rejected path still counts as an answer: the unit is marked answered before its path is
    // looked at, so the run ends without waiting for the budget.
    EXPECT_EQ(notAsked(run.answers), "");
  }
}

TEST(UnitFileQuestionsTest, AUnitAnsweredTwiceCountsOnceAndAnotherStillAwaitsItsAnswer) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  source->script(
      std::nullopt,
      {.answers = {{"twice.service", {"/etc/twice.service", false, milliseconds(0), 2}},
                   {"never.service", {"/etc/never.service", false, milliseconds(0), 0}}}});
  // Two units leave two unanswered. Were the second answer for twice.service counted as well, the
  // count would fall to 0, and the run would end early with never.service missing from the
  // unasked.
  Questioned run(source, {unit("twice.service"), unit("never.service")}, budget(milliseconds(300)));
  EXPECT_EQ(files(run.answers), "twice.service=/etc/twice.service never.service=-");
  EXPECT_EQ(notAsked(run.answers), "system 1 no answer");
  EXPECT_GE(run.answered, milliseconds(300));
}

TEST(UnitFileQuestionsTest, ASlowAnswerIsTakenWithinTheBudgetAndGivenUpAfterIt) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  source->script(
      std::nullopt,
      {.answers = {{"slow.service", {"/etc/slow.service", false, milliseconds(100)}},
                   {"late.service", {"/etc/late.service", false, milliseconds(20000)}}}});
  // The budget lies between the two delays, 100 ms and 20 s, so one answer arrives in time and the
  // other cannot.
  Questioned run(source, {unit("slow.service"), unit("late.service")}, budget(milliseconds(1500)));
  EXPECT_EQ(files(run.answers), "slow.service=/etc/slow.service late.service=-");
  EXPECT_EQ(notAsked(run.answers), "system 1 no answer");
  EXPECT_LT(run.ended, kPrompt);

  // Answered in time, it ends the questions at once.
  source->script(std::nullopt,
                 {.answers = {{"slow.service", {"/etc/slow.service", false, milliseconds(100)}}}});
  Questioned prompt(source, {unit("slow.service")}, budget(kLong));
  EXPECT_EQ(files(prompt.answers), "slow.service=/etc/slow.service");
  EXPECT_LT(prompt.ended, kPrompt);
}

TEST(UnitFileQuestionsTest, AFloodingManagerIsHungUpOnInBoundedRounds) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  source->script(std::nullopt, {.flood = true});
  source->script(1000, {.answers = {{"app.service", {"/home/a/app.service"}}}});
  QuestionLimits limits = budget(kLong);
  // With both system units taken, that manager's allowance is 64 + 8 * 2 = 80 messages: a round of
  // at most 64, then at most 16 before the hang-up. If the flood uses up the base 64 before a unit
  // is taken, the outcome is the same, since units arriving after a hang-up are counted under its
  // reason.
  Questioned run(source, {unit("a.service"), unit("b.service"), unit("app.service", 1000)}, limits);
  EXPECT_EQ(files(run.answers), "a.service=- b.service=- 1000/app.service=/home/a/app.service");
  EXPECT_EQ(notAsked(run.answers), "system 2 too much");
  EXPECT_LE(source->mostPerRound(), limits.messagesPerRound);
  EXPECT_LT(run.ended, kPrompt);
}

TEST(UnitFileQuestionsTest, AManagerCannotAnswerForUnitsOfAnother) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  // User 1000's manager answers first, for the system's unit (id 0) and its own.
  source->script(1000, {.answers = {{"app.service", {"/home/a/app.service"}}},
                        .foreign = {{0, "/home/a/ssh.service"}}});
  // The 200 ms delay leaves ssh.service open when the foreign answer comes. It is dropped because
  // the unit's user differs from that of the answering connection; otherwise the first answer
  // would win and the real one be ignored.
  source->script(std::nullopt,
                 {.answers = {{"ssh.service",
                               {"/lib/systemd/system/ssh.service", false, milliseconds(200)}}}});
  Questioned run(source, {unit("ssh.service"), unit("app.service", 1000)}, budget(kLong));
  EXPECT_EQ(files(run.answers),
            "ssh.service=/lib/systemd/system/ssh.service 1000/app.service=/home/a/app.service");
}

TEST(UnitFileQuestionsTest, SaysWhyEachManagersUnitsWentUnasked) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  // The unit is never answered but the connection stays open, so at the deadline the reason is
  // taken from reloading() instead of being a plain lack of an answer.
  source->script(std::nullopt,
                 {.answers = {{"a.service", {"/etc/a.service", false, milliseconds(0), 0}}},
                  .reloading = true});
  source->script(1000, {.refused = Why::kNotTheUsers});
  source->script(
      1001, {.answers = {{"x.service", {"/home/x.service"}}, {"y.service", {"/home/y.service"}}},
             .loseAfter = 1});
  // User 1003's sends a message larger than a connection takes.
  source->script(1003, {.answers = {{"o.service", {"/home/o.service"}}}, .oversized = true});
  // User 1002 has no manager at all.
  Questioned run(source,
                 {unit("a.service"), unit("app.service", 1000), unit("x.service", 1001),
                  unit("y.service", 1001), unit("z.service", 1002), unit("w.service", 1000),
                  unit("o.service", 1003)},
                 budget(milliseconds(300)));
  // A manager's entry counts just its unanswered units: x.service was answered before the
  // connection of 1001 was lost, so 1 remains there, while both units of 1000 are counted together
  // though asked apart.
  EXPECT_EQ(notAsked(run.answers),
            "system 1 reloading, 1000 2 not the user's, 1001 1 lost, 1002 1 unreachable, "
            "1003 1 too much");
  EXPECT_EQ(files(run.answers),
            "a.service=- 1000/app.service=- 1001/x.service=/home/x.service 1001/y.service=- "
            "1002/z.service=- 1000/w.service=- 1003/o.service=-");
  // Nothing is asked of a manager that could not be reached.
  EXPECT_EQ(source->questions(),
            (std::vector<std::string>{"system a.service", "user 1001 x.service",
                                      "user 1001 y.service", "user 1003 o.service"}));
}

TEST(UnitFileQuestionsTest, AThreadHeldPastTheDeadlineIsLeftAndItsUnitsAreUnasked) {
  auto source = std::make_shared<ScriptedUnitFiles>();
  source->script(std::nullopt,
                 {.answers = {{"a.service", {"/etc/a.service"}}}, .stall = milliseconds(3000)});
  // answers() gives up at about 200 + 100 ms, and the destructor waits one more grace, to about
  // 400 ms, then detaches the thread. Joining it instead would last as long as the 3 s stall and
  // break the bound below.
  Questioned run(source, {unit("a.service")}, budget(milliseconds(200)));
  EXPECT_EQ(files(run.answers), "a.service=-");
  EXPECT_EQ(notAsked(run.answers), "system 1 no answer");
  EXPECT_LT(run.ended, milliseconds(2000));
}

TEST(UnitFileQuestionsTest, WhereNoThreadStartsTheCallerAsksWhenItWantsTheAnswersWithinTheBudget) {
  // At a limit on tasks: the questions are asked, and answered, all the same.
  auto source = std::make_shared<ScriptedUnitFiles>();
  source->script(
      std::nullopt,
      {.answers = {{"ssh.service", {"/lib/systemd/system/ssh.service", false, milliseconds(50)}},
                   {"late.service", {"/etc/late.service", false, milliseconds(20000)}}}});
  source->script(1000, {.answers = {{"app.service", {"/home/a/app.service"}}}});
  // Optional because the run is made inside the callback; it may be read only after the skip below
  // has ruled out that the filter could not be set.
  std::optional<Questioned> run;
  bool filtered = runWhereNoThreadStarts([&] {
    run.emplace(source,
                std::vector<ServiceUnit>{unit("ssh.service"), unit("app.service", 1000),
                                         unit("late.service")},
                budget(milliseconds(1000)));
  });
  if (!filtered) GTEST_SKIP() << "cannot filter system calls here";
  EXPECT_EQ(files(run->answers),
            "ssh.service=/lib/systemd/system/ssh.service 1000/app.service=/home/a/app.service "
            "late.service=-");
  EXPECT_EQ(notAsked(run->answers), "system 1 no answer");
  EXPECT_EQ(source->questions(),
            (std::vector<std::string>{"system ssh.service", "user 1000 app.service",
                                      "system late.service"}));
  // late.service stays unanswered, so the calling thread polls until the deadline, which answers()
  // sets anew when it starts asking.
  EXPECT_GE(run->answered, milliseconds(1000));
  // With no thread to join, the destructor returns at once: run() has already marked the state
  // closed, after setting the open connections aside.
  EXPECT_LT(run->ended, kPrompt);
}

}  // namespace
}  // namespace parentry
