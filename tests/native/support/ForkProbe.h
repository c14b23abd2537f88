#pragma once
// Forks from a test and tells how the child ended. A child that freezes on a
// lock is ended by SIGALRM after a time limit, so a test sees the freeze as a
// result instead of hanging. Children run no threads of their own (the thread
// sanitizer refuses new threads after a fork from a threaded process).

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace tarvio::testing {

inline constexpr unsigned kChildTimeLimitSeconds = 10;

// The exit code of a finished child, or minus the signal that ended it
// (-SIGALRM: it froze), as one number a test can compare with 0.
inline int childResult(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Runs `child` in a child forked now; its return value is the exit code.
inline int runInForkedChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildTimeLimitSeconds);
    ::_exit(child());
  }
  return pid < 0 ? -1 : childResult(pid);
}

inline pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Reads /proc/self/task/<thread>/<file> into `text` (at most size - 1 bytes,
// NUL-terminated) without allocating, so that the reader never holds an
// allocator lock that the thread could be waiting for. False when unreadable.
inline bool readThreadFile(pid_t thread, const char* file, char* text, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(thread), file);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const ssize_t length = ::read(fd, text, size - 1);
  ::close(fd);
  if (length <= 0) {
    return false;
  }
  text[length] = '\0';
  return true;
}

// Whether the thread sleeps (blocked, for example waiting for a lock).
inline bool threadSleeps(pid_t thread) {
  char text[512];
  if (!readThreadFile(thread, "stat", text, sizeof text)) {
    return false;
  }
  // "pid (name) S ...": the state follows the name, which may hold spaces.
  const char* nameEnd = std::strrchr(text, ')');
  return nameEnd != nullptr && nameEnd[1] == ' ' && nameEnd[2] == 'S';
}

// Whether the thread is blocked in the system call with this number (for
// example SYS_openat).
inline bool threadBlockedInSystemCall(pid_t thread, long number) {
  char text[32];
  if (!threadSleeps(thread) || !readThreadFile(thread, "syscall", text, sizeof text)) {
    return false;
  }
  char* end = nullptr;
  const long found = std::strtol(text, &end, 10);
  return end != text && found == number;
}

// How a test takes a lock on another thread: `hold(whileHeld)` takes the lock,
// calls whileHeld() and lets go of the lock once that returns.
using HoldLock = std::function<void(const std::function<void()>& whileHeld)>;

// Forks while another thread holds a lock, and runs `child` in the child.
// whileHeld() returns once the fork is through, or once the forking thread
// sleeps: with fork handlers, fork() waits for the lock, and then the holder
// lets go. Without them the child is forked while the lock is held.
inline int forkWhileHeld(const HoldLock& hold, const std::function<int()>& child) {
  const pid_t forkingThread = currentThreadId();
  std::atomic<bool> holding{false};
  std::atomic<bool> forking{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    hold([&] {
      holding.store(true);
      while (!forked.load() && !(forking.load() && threadSleeps(forkingThread))) {
        std::this_thread::yield();
      }
    });
    // Still running at the fork: the thread sanitizer counts a thread that
    // ended without a join before the fork as leaked in the child.
    while (!forked.load()) {
      std::this_thread::yield();
    }
  });
  while (!holding.load()) {
    std::this_thread::yield();
  }
  forking.store(true);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildTimeLimitSeconds);
    ::_exit(child());
  }
  forked.store(true);
  holder.join();
  return pid < 0 ? -1 : childResult(pid);
}

// Forks `forks` times while `threads` threads run `work` over and over, and
// runs `child` in each child. Returns the results of the children that did not
// exit with 0 (empty when all did). A deadlock in the parent hangs the test.
inline std::vector<int> forkWhileBusy(int threads, const std::function<void()>& work, int forks,
                                      const std::function<int()>& child) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int index = 0; index < threads; ++index) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        work();
      }
    });
  }
  std::vector<int> failures;
  for (int round = 0; round < forks; ++round) {
    if (const int result = runInForkedChild(child); result != 0) {
      failures.push_back(result);
    }
  }
  stop.store(true);
  for (auto& worker : workers) {
    worker.join();
  }
  return failures;
}

}  // namespace tarvio::testing
