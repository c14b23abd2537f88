#include <libtvo/foundation/ForkGeneration.h>

#include <pthread.h>

#include <atomic>

namespace libtvo::foundation {
namespace {

std::atomic<std::uint64_t> generation{0};

void advanceInChild() { generation.fetch_add(1, std::memory_order_relaxed); }

// At load, so that the child handlers of every library that links this one run
// after it and already see the child's generation. Registration fails only
// without memory; forked children then count as their parent.
[[maybe_unused]] const int forkHandlerRegistered = ::pthread_atfork(nullptr, nullptr, &advanceInChild);

}  // namespace

std::uint64_t forkGeneration() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace libtvo::foundation
