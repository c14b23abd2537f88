#include "WriteFailureNotice.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

namespace logging::detail {
namespace {

// Nothing is reported when standard error fails too.
void tellOnStandardError(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void WriteFailureNotice::failed(int error) noexcept {
  if (!failed(reports_->now())) {
    return;
  }
  try {
    tellOnStandardError(fmt::format("[tarvio] cannot write {}: {}; {} are dropped until it can be written again\n",
                                    target_, std::generic_category().message(error), lines_));
  } catch (const std::exception&) {
    // Without memory for the text there is nothing to tell it with.
  }
}

}  // namespace logging::detail
