/*
 * Writes each formatted log line to a console stream under a lock, and reports each write or flush
 * failure to a notice object.
 */
#include "ConsoleSink.h"

#include <spdlog/details/log_msg.h>

#include <cerrno>
#include <cstdio>

namespace logging::detail {

void ConsoleSink::log(const spdlog::details::log_msg& message) {
  const std::lock_guard guard(mutex_);
  spdlog::memory_buf_t text;
  if (lineCut_) {
    text.push_back('\n');
  }
  formatter_->format(message, text);
  errno = 0;
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), file_);
  int error = written == text.size() ? 0 : errno;
  if (std::fflush(file_) != 0 && error == 0) {
    error = errno;
  }
  if (written == text.size() && error == 0) {
    lineCut_ = false;
    notice_.succeeded();
    return;
  }
  // A partial write that stopped mid-line sets lineCut_, so the next line is prefixed with a
  // newline and starts whole.
  if (written > 0 && written < text.size()) {
    lineCut_ = text.data()[written - 1] != '\n';
  }
  std::clearerr(file_);
  notice_.failed(error != 0 ? error : EIO);
}

}  // namespace logging::detail
