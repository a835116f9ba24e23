/*
 * Appends to one log file and turns it over to "<path>.1" by its size. open records the path and
 * the starting size; write adds to that size and calls turnOver, which reopens the recorded path.
 */
#include <cstring>

#include "platform/core/privatefile.h"

namespace ovl::platform {

bool OwnLogFile::open(const std::string& path) {
  close();
  if (path.size() >= sizeof path_) return false;
  file_ = openOwnAppendFile(path, mode_);
  if (file_ == nullptr) return false;
  std::memcpy(path_, path.c_str(), path.size() + 1);
  size_ = openFileSize(file_);
  return true;
}

void OwnLogFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void OwnLogFile::turnOver() {
  close();
  // One generation is kept. Should the old file not move, it goes, so that the bound holds.
  if (!renameReplacing(path_, std::string(path_) + ".1")) removeFile(path_);
  file_ = openOwnAppendFile(path_, mode_);
  size_ = 0;
}

void OwnLogFile::write(const char* data, std::size_t n) {
  // With maxSize_ 100 and size_ 90, 10 bytes still fit and 11 turn the file over first. An empty
  // file is not turned over, however long the entry.
  if (file_ != nullptr && size_ > 0 && size_ + static_cast<long>(n) > maxSize_) turnOver();
  if (file_ == nullptr) return;
  std::fwrite(data, 1, n, file_);
  std::fflush(file_);
  size_ += static_cast<long>(n);
}

void OwnLogFile::sync() {
  if (file_ != nullptr) syncOpenFile(file_);
}

}  // namespace ovl::platform
