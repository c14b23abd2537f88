#pragma once
// Tests that must prove a hot path allocates nothing link AllocationCounter.cpp,
// which replaces the global operator new of the whole test executable (the
// libraries' allocations included) with a counting one, which can also be told
// to refuse large requests or those of other threads (to make code under test
// meet a failed allocation).

#include <cstddef>
#include <functional>

namespace tarvio_test {

// Allocations made through operator new since the executable started.
long allocationCount();

// From now on operator new refuses (throws std::bad_alloc for) any request of
// more than `bytes`; 0 lifts the limit.
void refuseAllocationsAbove(std::size_t bytes);

// While on, operator new refuses every request made by a thread other than the
// one that turned it on (a library's own threads fail while the test goes on).
void refuseAllocationsOnOtherThreads(bool refuse);

// The next request this thread makes of operator new first runs `action`, so
// that a test can hold a thread inside a library call at its first allocation
// there. The action must not allocate, and must outlive that request.
void beforeNextAllocationOfThisThread(const std::function<void()>* action);

}  // namespace tarvio_test
