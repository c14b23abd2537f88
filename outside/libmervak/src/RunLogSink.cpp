#include "RunLogSink.h"

#include <libtvo/foundation/NoDestructor.h>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace logging::detail {
namespace {

// Made when the library loads, never destroyed: a run log may be opened while
// statics unwind at exit.
libtvo::foundation::NoDestructor<std::shared_ptr<ReportRecord>> runLogReports(std::make_shared<ReportRecord>());

int lastError() { return errno != 0 ? errno : EIO; }

// Whether the regular file open on `fd` ends within a line. The run log is open
// for writing only, so its last byte is read through a second descriptor. When
// that byte cannot be read, the answer is yes: an empty line is better than a
// torn one.
bool endsWithinALine(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    return false;
  }
  const FileHandle reader(std::fopen(fmt::format("/proc/self/fd/{}", fd).c_str(), "rbe"));
  char last = '\n';
  return !reader || ::pread(::fileno(reader.get()), &last, 1, status.st_size - 1) != 1 || last != '\n';
}

}  // namespace

std::shared_ptr<RunLogSink> RunLogSink::open(const std::string& path, bool lineByLine) {
  FileHandle file(std::fopen(path.c_str(), "ab"));
  if (!file) {
    throw std::system_error(lastError(), std::generic_category(), path);
  }
  return std::make_shared<RunLogSink>(std::move(file), path, lineByLine);
}

std::shared_ptr<ReportRecord> RunLogSink::processReports() { return runLogReports.get(); }

RunLogSink::RunLogSink(FileHandle file, const std::string& path, bool lineByLine,
                       std::shared_ptr<ReportRecord> reports)
    : file_(std::move(file)), lineByLine_(lineByLine), notice_("the run log " + path, "its lines", std::move(reports)) {}

void RunLogSink::writeLineByLine() {
  if (lineByLine_) {
    return;
  }
  if (std::fflush(file_.get()) != 0) {
    bufferFailed(lastError());
  }
  lineByLine_ = true;
}

void RunLogSink::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t line;
  if (lineByLine_ && lineCut_) {
    line.push_back('\n');  // ends the line that a short write cut, in the same write
  }
  formatter_->format(message, line);
  if (lineByLine_) {
    writeWhole(line);
  } else if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size()) {
    bufferFailed(lastError());
  }
}

void RunLogSink::flush_() {
  if (std::fflush(file_.get()) != 0) {
    bufferFailed(lastError());
  }
}

// One write(2) for the line; only a short write (a full disk, a file size
// limit) needs a second one for the rest.
void RunLogSink::writeWhole(const spdlog::memory_buf_t& line) {
  const int fd = ::fileno(file_.get());
  const char* rest = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, rest, left);
    if (written <= 0) {
      if (written < 0 && errno == EINTR) {
        continue;
      }
      const int error = written < 0 ? lastError() : EIO;
      if (rest != line.data()) {
        lineCut_ = rest[-1] != '\n';
      }
      notice_.failed(error);
      return;
    }
    rest += written;
    left -= static_cast<std::size_t>(written);
  }
  lineCut_ = false;
  notice_.succeeded();
}

// A write or flush through the stdio buffer failed, which drops what the buffer
// held, perhaps after part of it went out. What is left goes out now or is
// dropped too; from here on the sink writes line by line, starting from what
// the file's end tells.
void RunLogSink::bufferFailed(int error) {
  std::fflush(file_.get());
  std::clearerr(file_.get());
  lineByLine_ = true;
  lineCut_ = endsWithinALine(::fileno(file_.get()));
  notice_.failed(error);
}

}  // namespace logging::detail
