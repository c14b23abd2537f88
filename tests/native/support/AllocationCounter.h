#pragma once
// Tests that must prove a hot path allocates nothing link AllocationCounter.cpp,
// which replaces the global operator new of the whole test executable (the
// libraries' allocations included) with a counting one.

namespace tarvio_test {

// Allocations made through operator new since the executable started.
long allocationCount();

}  // namespace tarvio_test
