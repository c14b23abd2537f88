#pragma once
// A resumable computation that produces values of type T one step at a time.
// The owner advances it step by step and reads the value of the last step, or
// awaits it from another coroutine (which advances it one step).

#include <coroutine>
#include <exception>
#include <utility>

namespace libtvo::async {

template <class T>
class AsyncAlgorithm {
 public:
  struct promise_type {
    bool started = false;
    T lastValue{};
    // An exception that escaped the body; rethrown once to whoever drives the
    // algorithm next, instead of ending the process.
    std::exception_ptr failure;

    AsyncAlgorithm get_return_object() {
      return AsyncAlgorithm(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    std::suspend_always yield_value(const T& value) {
      lastValue = value;
      return {};
    }
    void return_value(const T& value) { lastValue = value; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };

  using Handle = std::coroutine_handle<promise_type>;

  AsyncAlgorithm() = default;
  AsyncAlgorithm(AsyncAlgorithm&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  AsyncAlgorithm& operator=(AsyncAlgorithm&& other) noexcept {
    if (this != &other) {
      destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  AsyncAlgorithm(const AsyncAlgorithm&) = delete;
  AsyncAlgorithm& operator=(const AsyncAlgorithm&) = delete;
  ~AsyncAlgorithm() { destroy(); }

  // Runs the body to its next yield or to its end. True while more steps remain;
  // false once done, and always false for a finished or moved-from algorithm.
  // An exception that escaped the body is rethrown here; the algorithm is then done.
  bool advance() {
    if (!handle_ || handle_.done()) {
      return false;
    }
    handle_.promise().started = true;
    handle_.resume();
    rethrowFailure();
    return !handle_.done();
  }

  // The last yielded or returned value; T{} for a moved-from algorithm.
  T current() const { return handle_ ? handle_.promise().lastValue : T{}; }

  // Awaiting: a finished (or empty) algorithm gives its value at once; otherwise
  // it is advanced one step and the awaiting coroutine goes on with the new value.
  bool await_ready() const noexcept { return !handle_ || handle_.done(); }

  // Answers false, so the awaiting coroutine continues without being resumed
  // from inside this call.
  bool await_suspend(std::coroutine_handle<>) {
    if (handle_ && !handle_.done()) {
      handle_.resume();
    }
    return false;
  }

  T await_resume() {
    rethrowFailure();
    return current();
  }

 private:
  explicit AsyncAlgorithm(Handle handle) : handle_(handle) {}

  void rethrowFailure() {
    if (handle_ && handle_.promise().failure) {
      std::rethrow_exception(std::exchange(handle_.promise().failure, nullptr));
    }
  }

  void destroy() {
    if (handle_) {
      std::exchange(handle_, {}).destroy();
    }
  }

  Handle handle_;
};

}  // namespace libtvo::async
