/*
 * Checks the stepping rules of AsyncAlgorithm<int> through small coroutines. advance resumes the
 * body up to its next co_yield or co_return and reports whether it stopped at a yield. current
 * holds the last value yielded or returned, and a finished or moved-from algorithm keeps answering
 * without resuming. A coroutine can co_await another algorithm: each await advances the inner one
 * by one step, hands back its current value and rethrows its failure into the awaiter.
 */
#include <libtvo/async/AsyncAlgorithm.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace {

using libtvo::async::AsyncAlgorithm;

// Counts each resumption in *resumed, so a test can tell whether the body ran and how often.
AsyncAlgorithm<int> yieldsOneTwoReturnsThree(int* resumed) {
  ++*resumed;
  co_yield 1;
  ++*resumed;
  co_yield 2;
  ++*resumed;
  co_return 3;
}

AsyncAlgorithm<int> returnsFive() { co_return 5; }

// Yields 1 through steps - 1 and then returns steps: counts(3) yields 1 and 2, then returns 3.
AsyncAlgorithm<int> counts(int steps) {
  for (int i = 1; i < steps; ++i) {
    co_yield i;
  }
  co_return steps;
}

AsyncAlgorithm<int> failsAfterOneStep() {
  co_yield 1;
  throw std::runtime_error("sensor lost");
}

TEST(AsyncAlgorithm, StepsThroughYieldsToTheReturnedValue) {
  int resumed = 0;
  auto algorithm = yieldsOneTwoReturnsThree(&resumed);
  EXPECT_EQ(resumed, 0);  // suspended before the body
  // Nothing has been yielded yet, so current reads 0.
  EXPECT_EQ(algorithm.current(), 0);
  EXPECT_TRUE(algorithm.advance());
  EXPECT_EQ(algorithm.current(), 1);
  EXPECT_TRUE(algorithm.advance());
  EXPECT_EQ(algorithm.current(), 2);
  // advance returns false once the body reaches co_return, and current then holds the returned 3.
  EXPECT_FALSE(algorithm.advance());
  EXPECT_EQ(algorithm.current(), 3);
  EXPECT_FALSE(algorithm.advance());
  EXPECT_EQ(algorithm.current(), 3);
  EXPECT_EQ(resumed, 3);  // not resumed again once done
}

TEST(AsyncAlgorithm, ReturnWithoutYieldFinishesOnTheFirstAdvance) {
  auto algorithm = returnsFive();
  EXPECT_FALSE(algorithm.advance());
  EXPECT_EQ(algorithm.current(), 5);
}

TEST(AsyncAlgorithm, MovedFromAlgorithmAnswersSafely) {
  auto source = counts(3);
  AsyncAlgorithm<int> target = std::move(source);
  EXPECT_FALSE(source.advance());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(source.current(), 0);
  EXPECT_TRUE(source.await_ready());
  EXPECT_EQ(source.await_resume(), 0);
  EXPECT_TRUE(target.advance());
  EXPECT_EQ(target.current(), 1);
  target = counts(2);  // move-assignment destroys the previous coroutine
  EXPECT_TRUE(target.advance());
  EXPECT_FALSE(target.advance());
  EXPECT_EQ(target.current(), 2);
}

TEST(AsyncAlgorithm, EscapingExceptionIsRethrownOnceAndEndsTheAlgorithm) {
  auto algorithm = failsAfterOneStep();
  EXPECT_TRUE(algorithm.advance());
  // The exception leaves through this advance only; the algorithm is then finished, and current
  // keeps the last yield, 1.
  EXPECT_THROW(algorithm.advance(), std::runtime_error);
  EXPECT_FALSE(algorithm.advance());
  EXPECT_EQ(algorithm.current(), 1);
}

AsyncAlgorithm<int> sumsByAwaiting(AsyncAlgorithm<int>& inner, int awaits) {
  long long sum = 0;
  for (int i = 0; i < awaits; ++i) {
    sum += co_await inner;
  }
  // The modulus keeps a million awaits inside int: the plain sum of 1 to 10^6 is about 5·10^11.
  co_return static_cast<int>(sum % 1000003);
}

TEST(AsyncAlgorithm, AwaitingAdvancesTheInnerAlgorithmOneStepPerAwait) {
  auto inner = counts(3);
  auto outer = sumsByAwaiting(inner, 4);
  // outer never yields, so this one advance runs it to its end, and each co_await inside it drives
  // inner.
  EXPECT_FALSE(outer.advance());
  // Awaits see 1, 2, 3 (done), then 3 again at once.
  EXPECT_EQ(outer.current(), 1 + 2 + 3 + 3);
  // inner already finished when its returned value was awaited.
  EXPECT_FALSE(inner.advance());
}

TEST(AsyncAlgorithm, ManyAwaitsDoNotNestStackFrames) {
  // A million awaits of a running algorithm: resuming the awaiter from inside
  // each await would exhaust the stack long before the end.
  constexpr int kSteps = 1'000'000;
  auto inner = counts(kSteps + 1);
  auto outer = sumsByAwaiting(inner, kSteps);
  EXPECT_FALSE(outer.advance());
  // counts(kSteps + 1) yields 1 to kSteps, one per await, so the sum is 500000500000, reduced here
  // by the coroutine's modulus.
  const long long expected = (static_cast<long long>(kSteps) * (kSteps + 1) / 2) % 1000003;
  EXPECT_EQ(outer.current(), expected);
}

AsyncAlgorithm<int> awaitsAFailingAlgorithm(AsyncAlgorithm<int>& inner) {
  int seen = co_await inner;
  try {
    seen += co_await inner;
  } catch (const std::runtime_error&) {
    // Negating shows that the catch ran: seen holds 1 from the first await, so outer returns -1.
    co_return -seen;
  }
  co_return seen;
}

TEST(AsyncAlgorithm, AwaitingRethrowsTheInnerFailureToTheAwaiter) {
  auto inner = failsAfterOneStep();
  auto outer = awaitsAFailingAlgorithm(inner);
  EXPECT_FALSE(outer.advance());
  EXPECT_EQ(outer.current(), -1);
}

}  // namespace
