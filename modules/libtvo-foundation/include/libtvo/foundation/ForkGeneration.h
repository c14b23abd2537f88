#pragma once
// Tells the objects a process made from those it inherited through fork().
//
// The generation is 0 in the process that loaded this library and one more in
// each child forked from a process with it loaded (a fork handler advances it,
// registered when the library loads, before the libraries that link it register
// theirs). A process sees only the objects it made and those it inherited from
// its ancestors, whose generations are all smaller than its own; so an object
// that noted the generation at its making was made by the current process
// exactly when the numbers are equal. Unlike a process id, it is never reused
// by another process that could see the object.

#include <cstdint>

namespace libtvo::foundation {

std::uint64_t forkGeneration() noexcept;

}  // namespace libtvo::foundation
