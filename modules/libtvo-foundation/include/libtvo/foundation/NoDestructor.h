#pragma once

#include <memory>
#include <utility>

namespace libtvo::foundation {

// Holds a T that is constructed in place and deliberately never destroyed.
// Process-wide services use it so that exit hooks and late threads can still
// reach them while static destructors run.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(&value_, std::forward<Args>(args)...);
  }
  ~NoDestructor() {}
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return value_; }
  T* operator->() { return &value_; }
  T& operator*() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace libtvo::foundation
