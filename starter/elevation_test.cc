// SPDX-License-Identifier: Apache-2.0
#include "starter/elevation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/captured_log.h"

namespace {

// Only kept_for_rights decides the asking, so {1, 1, 1} asks just as {0, 1, 0} does. A run that
// has asked before, a build that never asks, and any run that is not ordinary do not.
TEST(Elevation, AsksOnlyAnOrdinaryRunOnlyForLackOfRightsOnlyOnceAndOnlyItStarts) {
  struct {
    const char* name;
    bool on_demand;
    RunKind kind;
    CleanupTally tally;  // removed, kept for rights, kept otherwise
    int asked_before;
    bool ask;
    bool start;
  } const cases[] = {
      {"nothing stale", true, kOrdinaryRun, {0, 0, 0}, 0, false, true},
      {"removed it all itself", true, kOrdinaryRun, {2, 0, 0}, 0, false, true},
      {"only in use", true, kOrdinaryRun, {0, 0, 2}, 0, false, true},
      {"lacks the rights", true, kOrdinaryRun, {0, 1, 0}, 0, true, true},
      {"lacks them for one, another in use", true, kOrdinaryRun, {1, 1, 1}, 0,
       true, true},
      {"asked before in this run", true, kOrdinaryRun, {0, 1, 0}, 1, false,
       true},
      {"a build that never asks", false, kOrdinaryRun, {0, 1, 0}, 0, false,
       true},
      {"the clean-only run", true, kCleanOnlyRun, {0, 1, 0}, 0, false, false},
      {"the clean-only run, all removed", true, kCleanOnlyRun, {1, 0, 0}, 0,
       false, false},
      {"a clean-only run nobody asked for", true, kUnaskedCleanOnlyRun,
       {0, 1, 0}, 0, false, false},
  };
  // SCOPED_TRACE puts the row's name on any failure inside the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AfterCleanup next =
        after_cleanup(c.on_demand, c.kind, c.tally, c.asked_before);
    EXPECT_EQ(next.ask_for_rights, c.ask);
    EXPECT_EQ(next.start_program, c.start);
  }
}

// The system's side as a test plays it: each request answered with
// |outcome| and |detail|, and every call recorded in order.
struct PlayedSystem {
  // By default every request succeeds with detail 0.
  ElevatedOutcome outcome = kElevatedDone;
  int detail = 0;
  std::vector<std::string> calls;

  // The timeout is recorded as text, so a single vector compare checks both the order of the calls
  // and the 20000 ms wait.
  static ElevatedOutcome run(void* context, int timeout_ms, int* detail) {
    auto* played = static_cast<PlayedSystem*>(context);
    played->calls.push_back("ask, waiting " + std::to_string(timeout_ms));
    *detail = played->detail;
    return played->outcome;
  }
  static void unlock(void* context) {
    static_cast<PlayedSystem*>(context)->calls.push_back("unlock");
  }
};

// Installs |played| as the system's side of a fresh run of |kind|, and
// puts the default build's back afterwards.
class ElevationRun : public ::testing::Test {
 protected:
  // Resets the prompt count so that each loop iteration is a fresh run that may ask once; the
  // calls recorded so far are not cleared here.
  void start(RunKind kind) {
    g_elevation = {&played, PlayedSystem::run, PlayedSystem::unlock};
    g_run_kind = kind;
    g_elevation_prompts = 0;
  }
  // Puts back the default build's null system so that later tests in this binary never reach a
  // played one.
  void TearDown() override {
    g_elevation = {nullptr, nullptr, nullptr};
    g_run_kind = kOrdinaryRun;
    g_elevation_prompts = 0;
  }
  PlayedSystem played;
};

// Every outcome, however bad, still returns true: an ordinary run starts the program whatever the
// answer.
TEST_F(ElevationRun, EveryAnswerIsLoggedAndTheProgramStartsAnyway) {
  struct {
    ElevatedOutcome outcome;
    int detail;
    const char* logged;
  } const cases[] = {
      {kElevatedDone, 0, "1|elevated cleanup done"},
      {kElevatedDeclined, 1223,
       "2|elevated cleanup declined, stale versions kept!"},
      {kElevatedNotStarted, 2,
       "2|elevated cleanup not started, error 2, stale versions kept!"},
      {kElevatedFailed, -1,
       "2|elevated cleanup failed, exit code -1, stale versions may remain!"},
      {kElevatedTimedOut, 0,
       "2|elevated cleanup not done in 20 s, not waited for!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    start(kOrdinaryRun);
    played.outcome = c.outcome;
    played.detail = c.detail;
    // The captured lines carry the level before the bar: 1 for info and 2 for warnings, as the
    // rows show.
    CapturedLog log;
    bool succeeded = true;
    EXPECT_TRUE(finish_cleanup({0, 1, 0}, &succeeded));
    // The lock goes before the request, or the clean-only run waits it out.
    EXPECT_EQ(played.calls,
              (std::vector<std::string>{"unlock", "ask, waiting 20000"}));
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{
                  "1|stale versions need administrator rights, asking...",
                  c.logged}));
    // played outlives the iterations and start keeps its calls, so they are cleared here.
    played.calls.clear();
  }
}

TEST_F(ElevationRun, OnePromptARunHoweverOftenItCleans) {
  start(kOrdinaryRun);
  played.outcome = kElevatedDeclined;
  CapturedLog log;
  bool succeeded = true;
  EXPECT_TRUE(finish_cleanup({0, 1, 0}, &succeeded));
  // The second cleanup keeps more versions, yet g_elevation_prompts is already 1, so after_cleanup
  // does not ask.
  EXPECT_TRUE(finish_cleanup({0, 2, 0}, &succeeded));
  EXPECT_EQ(played.calls, (std::vector<std::string>{"unlock", "ask, waiting 20000"}));
}

TEST_F(ElevationRun, TheCleanOnlyRunStartsNothingAndSaysWhetherAllWent) {
  struct {
    const char* name;
    CleanupTally tally;
    bool succeeded;
  } const cases[] = {
      {"all removed", {2, 0, 0}, true},
      {"refused again", {0, 1, 0}, false},
      {"one in use", {1, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(kCleanOnlyRun);
    CapturedLog log;
    // Starts opposite to the expected value, which proves that finish_cleanup writes it even when
    // it returns false.
    bool succeeded = !c.succeeded;
    EXPECT_FALSE(finish_cleanup(c.tally, &succeeded));
    EXPECT_EQ(succeeded, c.succeeded);
    // A clean-only run neither lets go of the lock nor asks.
    EXPECT_TRUE(played.calls.empty());
  }
}

TEST(Elevation, OnlyTheOneCleanupArgumentWithAWaitingTokenMakesARunCleanOnly) {
  // Natively no token is ever waited for: what looks like a request is
  // one nobody made.
  const std::string token(32, 'a');
  // 32 'a's form a well-shaped token that no run waits for, so the rows differ only in position,
  // count or shape.
  const std::string request = kCleanupArgument + token;
  struct {
    const char* name;
    std::vector<std::string> arguments;
    RunKind kind;
  } const cases[] = {
      {"no arguments", {}, kOrdinaryRun},
      {"an application's arguments", {"-x", "y"}, kOrdinaryRun},
      {"the request among others", {request, "-x"}, kOrdinaryRun},
      {"the request after another", {"-x", request}, kOrdinaryRun},
      {"the request, nobody waiting", {request}, kUnaskedCleanOnlyRun},
      {"a short token", {kCleanupArgument + token.substr(1)},
       kUnaskedCleanOnlyRun},
      {"a token with a quote", {request + "\""}, kUnaskedCleanOnlyRun},
      {"the bare argument", {kCleanupArgument}, kUnaskedCleanOnlyRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are copied so that &argument[0] gives the writable char* that argv needs; argc
    // counts the program name too.
    std::vector<char*> argv = {const_cast<char*>("kivo")};
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments)
      argv.push_back(&argument[0]);
    EXPECT_EQ(run_kind_of(static_cast<int>(argv.size()), argv.data()), c.kind);
  }
}

TEST_F(ElevationRun, AnUnaskedCleanOnlyRunDoesNothingAndSaysSo) {
  start(kUnaskedCleanOnlyRun);
  CapturedLog log;
  // Returns false with one error-level line and nothing else.
  EXPECT_FALSE(begin_run_kind());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "3|elevated cleanup not asked for, nothing done!"}));
}

}  // namespace
