/*
 * Replaces the global operator new of the whole test executable with one that counts every request
 * and can refuse some. The tarvio_test functions only set or read the shared atomics and the
 * per-thread action pointer that it consults. Each request runs this thread's pending action,
 * counts itself, checks the size limit and the allowed thread, and then calls malloc.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

namespace {
std::atomic<long> allocations{0};
std::atomic<std::size_t> largestAllowed{0};  // 0: no limit
std::atomic<std::thread::id> onlyAllowedThread{};  // default id: every thread may allocate
thread_local const std::function<void()>* beforeNextAllocation = nullptr;
}  // namespace

void* operator new(std::size_t size) {
  // The pointer is cleared before the action runs, so one setting fires at most once, even if the
  // action itself allocates.
  if (const std::function<void()>* action = std::exchange(beforeNextAllocation, nullptr)) {
    (*action)();
  }
  // Counting comes before the checks, so refused requests are counted too.
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t limit = largestAllowed.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) {
    throw std::bad_alloc();
  }
  const std::thread::id allowed = onlyAllowedThread.load(std::memory_order_relaxed);
  if (allowed != std::thread::id() && allowed != std::this_thread::get_id()) {
    throw std::bad_alloc();
  }
  // malloc(0) may return null, so a zero-size request asks for one byte, and null then means only
  // a real failure.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

long tarvio_test::allocationCount() { return allocations.load(std::memory_order_relaxed); }

void tarvio_test::refuseAllocationsAbove(std::size_t bytes) { largestAllowed.store(bytes, std::memory_order_relaxed); }

void tarvio_test::refuseAllocationsOnOtherThreads(bool refuse) {
  onlyAllowedThread.store(refuse ? std::this_thread::get_id() : std::thread::id(), std::memory_order_relaxed);
}

void tarvio_test::beforeNextAllocationOfThisThread(const std::function<void()>* action) {
  beforeNextAllocation = action;
}
