#pragma once
// The run log's sink. The file is opened for appending. Until the process
// forks it is written through the stdio buffer, exactly as spdlog's file sink
// writes it. From the first fork on, in the parent and in every child alike,
// it is written line by line: the fork's prepare handler flushes the buffer (so
// a child inherits nothing it would write a second time), and then each line
// goes out whole with one write(2), which the kernel appends as one piece
// however long the line is. Lines of the parent and of its children thus
// interleave whole, and a child that ends with _exit has lost none of its lines.
//
// A write that fails (a full disk, a file size limit) never reaches the caller:
// the line is dropped and the failure told on standard error (see
// WriteFailureNotice). From the first failure on, the sink writes line by line
// too, so that it knows which lines landed; when the disk has room again, the
// next line lands, and a line that a short write cut is ended with a newline
// first, in the same write, so that the lines after it stay whole.

#include "WriteFailureNotice.h"

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace logging::detail {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

class RunLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens `path` for appending; throws std::system_error, naming the path and
  // the error, when it cannot.
  static std::shared_ptr<RunLogSink> open(const std::string& path, bool lineByLine);

  // The record by which every run log of the process tells its failures.
  static std::shared_ptr<ReportRecord> processReports();

  // Writes to `file`, which it owns; reports name it `path` and are told by
  // `reports`.
  RunLogSink(FileHandle file, const std::string& path, bool lineByLine,
             std::shared_ptr<ReportRecord> reports = processReports());

  std::mutex& lock() { return mutex_; }

  // Caller holds lock(). The buffer goes out now, and every later line is
  // written on its own. A failed flush is told as any failed write.
  void writeLineByLine();

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override;

 private:
  void writeWhole(const spdlog::memory_buf_t& line);
  void bufferFailed(int error);

  FileHandle file_;
  bool lineByLine_;            // guarded by lock()
  bool lineCut_ = false;       // guarded by lock(): the file ends within a line of this process
  WriteFailureNotice notice_;  // guarded by lock()
};

}  // namespace logging::detail
