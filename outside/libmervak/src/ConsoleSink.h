#pragma once
// The console sink: spdlog's sink on standard error, with its lock within reach
// of the fork handlers. The lock is spdlog's one console lock, shared by every
// console sink of the process. Lines go out as spdlog writes them (one fwrite,
// then a flush). A line that standard error does not take (a closed pipe, a
// full disk under a redirection) is dropped and the failure told as the run
// log's are (see WriteFailureNotice); a line that a short write cut is ended
// with a newline before the next one.

#include "WriteFailureNotice.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace logging::detail {

class ConsoleSink final : public spdlog::sinks::stderr_sink_mt {
 public:
  std::mutex& lock() { return mutex_; }

  void log(const spdlog::details::log_msg& message) override;

 private:
  bool lineCut_ = false;       // guarded by lock()
  WriteFailureNotice notice_{"to standard error", "console lines"};  // guarded by lock()
};

}  // namespace logging::detail
