#pragma once
// Runs code in a process that got the pid of an ancestor that has ended, as
// happens once pids wrap: what the ancestor made must still not count as the
// namesake's own. Needs a private pid namespace, in which the next pid can be
// chosen; where the system refuses one, the result is kNoPrivatePidNamespace.

#include "ForkProbe.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace tarvio::testing {

inline constexpr int kNoPrivatePidNamespace = 77;

// The end of a forked process as one exit code: its own, or 100 plus the
// signal that ended it (114: SIGALRM, it froze).
inline int exitCodeOf(int result) { return result < 0 ? 100 - result : result; }

// What the namesake runs; its return value is the namesake's exit code.
using NamesakePart = std::function<int()>;

namespace pid_reuse_detail {

// In C, the opener's child: once the opener has ended and its pid is free,
// forks the namesake with that pid.
inline int forkTheNamesake(const NamesakePart& namesake, pid_t opener, int openerGone) {
  char gone = 0;
  if (::read(openerGone, &gone, 1) != 1) {
    return 21;
  }
  std::FILE* lastPid = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (lastPid == nullptr) {
    return 22;
  }
  const bool set = std::fprintf(lastPid, "%d", static_cast<int>(opener) - 1) > 0;
  if (std::fclose(lastPid) != 0 || !set) {
    return 23;
  }
  const pid_t grandchild = ::fork();
  if (grandchild == 0) {
    ::alarm(5);
    ::_exit(::getpid() == opener ? namesake() : 30);
  }
  return grandchild < 0 ? 24 : exitCodeOf(childResult(grandchild));
}

// In the opener: makes what it owns, forks C and ends. What `open` made goes
// with the opener's end, before the namesake runs.
inline int openForkAndEnd(const std::function<NamesakePart()>& open, int openerGone) {
  const NamesakePart namesake = open();
  if (!namesake) {
    return 11;
  }
  // The opener's own pid, handed down: C may ask for its parent only after
  // the opener ended, when that is no longer the opener.
  const pid_t opener = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(kChildTimeLimitSeconds);
    ::_exit(forkTheNamesake(namesake, opener, openerGone));
  }
  return child < 0 ? 12 : 0;
}

// The first process of the private pid namespace: runs the opener, and once
// it has ended, lets C go on; returns C's end, which is the namesake's.
inline int runInPidNamespace(const std::function<NamesakePart()>& open) {
  int openerGone[2];
  if (::pipe(openerGone) != 0) {
    return 1;
  }
  const pid_t opener = ::fork();
  if (opener == 0) {
    ::alarm(kChildTimeLimitSeconds);
    ::_exit(openForkAndEnd(open, openerGone[0]));
  }
  if (opener < 0 || childResult(opener) != 0) {
    return 2;
  }
  if (::write(openerGone[1], "x", 1) != 1) {
    return 3;
  }
  return exitCodeOf(childResult(-1));  // C, now this process's child
}

}  // namespace pid_reuse_detail

// An opener P runs `open`, which makes what P owns and returns the part its
// namesake runs; P forks C and ends. C then forks G, which gets P's pid, and G
// runs that part. Returns G's end as an exit code (114: G froze), or
// kNoPrivatePidNamespace.
inline int runInTheOpenersNamesake(const std::function<NamesakePart()>& open) {
  return runInForkedChild([&] {
    if (::unshare(CLONE_NEWPID) != 0) {
      return errno == EPERM ? kNoPrivatePidNamespace : 4;
    }
    const pid_t namespaceInit = ::fork();
    if (namespaceInit == 0) {
      ::alarm(kChildTimeLimitSeconds);
      ::_exit(pid_reuse_detail::runInPidNamespace(open));
    }
    return namespaceInit < 0 ? 5 : exitCodeOf(childResult(namespaceInit));
  });
}

}  // namespace tarvio::testing
