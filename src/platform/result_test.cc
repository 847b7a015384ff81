/*
 * Pins down the wording and JSON shape of CommandError, the early return of TRY, and when a Locked
 * value counts as poisoned. The helpers doubled and add_one give TRY a function to return from;
 * add_one also serves the lock tests as a probe of whether a lock can still be taken.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "platform/json.h"
#include "platform/locked.h"

namespace {

TEST(CommandError, JsonHasExactlyFourKeysInByteOrder) {
  const struct {
    CommandError error;
    std::string text;
  } cases[] = {
      {command_error_from_strs("NOT_FOUND", "Session not found", 404),
       R"({"code":"NOT_FOUND","details":null,"message":"Session not found","status":404})"},
      {command_error_from_strs("BUSY", "This session is already running", 409),
       R"({"code":"BUSY","details":null,"message":"This session is already running","status":409})"},
      {command_error_internal("disk I/O error"),
       R"({"code":"INTERNAL","details":null,"message":"disk I/O error","status":500})"},
      {CommandError{"upstream said no"},
       R"({"code":null,"details":null,"message":"upstream said no","status":null})"},
      {CommandError{"m", "MODEL_ERROR", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, 429},
       R"({"code":"MODEL_ERROR","details":{"a":{"b":3,"y":2},"z":1},"message":"m","status":429})"},
  };
  // Comparing whole texts also pins the key order: the details given as z, a come out as a, z, and
  // the inner y, b as b, y.
  for (const auto& c : cases) {
    const Json out = command_error_to_json(c.error);
    EXPECT_EQ(out.size(), 4u) << c.text;
    EXPECT_EQ(json_dump(out), c.text);
  }
}

TEST(CommandError, ConversionsAreInternal500WithTheLayersWording) {
  const CommandError io = command_error_from_errno(ENOENT);
  EXPECT_EQ(io.code, "INTERNAL");
  EXPECT_EQ(io.status, 500);
  EXPECT_FALSE(io.details.has_value());
  // The text is the C library's own for ENOENT, whose number is 2 on Linux.
  EXPECT_EQ(io.message, "No such file or directory (os error 2)");

  const CommandError poison = command_error_from_poison();
  EXPECT_EQ(poison.message, "poisoned lock: another task failed inside");
  EXPECT_EQ(poison.code, "INTERNAL");
  EXPECT_EQ(poison.status, 500);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("VALIDATION_ERROR", "not positive", 400);
  return v;
}

Result<int> doubled(int v) {
  // A failure leaves doubled at this line with its code and status intact; 4 passes through and
  // becomes 8.
  const int checked = TRY(parse_positive(v));
  return checked * 2;
}

TEST(CommandError, TryPassesValuesAndErrorsThrough) {
  EXPECT_EQ(doubled(4), 8);
  const auto error = doubled(-1);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().code, "VALIDATION_ERROR");
  EXPECT_EQ(error.error().status, 400);
}

Result<void> add_one(Locked<int>& counter) {
  auto guard = TRY(counter.lock());
  ++*guard;
  return {};
}

TEST(LockedValue, GuardsAndReleases) {
  Locked<int> counter(std::in_place, 1);
  ASSERT_TRUE(add_one(counter));
  ASSERT_TRUE(add_one(counter));
  auto guard = counter.lock();
  ASSERT_TRUE(guard);
  // The first star unwraps the Result, the second reaches the value: 1 plus two increments.
  EXPECT_EQ(**guard, 3);
}

TEST(LockedValue, AnExceptionEscapingAGuardPoisonsTheLock) {
  Locked<int> counter;
  // The guard is declared inside the block so that unwinding destroys it before the macro catches
  // the exception.
  EXPECT_THROW(
      {
        auto guard = counter.lock();
        ASSERT_TRUE(guard);
        **guard = 5;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  // A second attempt shows that a refused lock does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto again = counter.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, kPoisonedLockMessage);
    EXPECT_EQ(again.error().code, "INTERNAL");
    EXPECT_EQ(again.error().status, 500);
  }
  EXPECT_FALSE(add_one(counter));
}

TEST(LockedValue, AnExceptionCaughtInsideTheGuardDoesNotPoison) {
  Locked<int> counter;
  {
    auto guard = counter.lock();
    ASSERT_TRUE(guard);
    // The exception is handled while the guard still lives, so the guard ends by an ordinary scope
    // exit.
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_TRUE(add_one(counter));
}

// A guard taken while an earlier exception is already unwinding (in a destructor) is not to blame for it.
TEST(LockedValue, AGuardTakenDuringUnwindingDoesNotPoison) {
  Locked<int> counter;
  struct TouchOnUnwind {
    Locked<int>& counter;
    // Runs during unwinding, before the catch below is entered; its result is discarded, and the
    // later lock shows whether the value was poisoned.
    ~TouchOnUnwind() { (void)add_one(counter); }
  };
  try {
    TouchOnUnwind touch{counter};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  const auto guard = counter.lock();
  ASSERT_TRUE(guard);
}

}  // namespace
