// The record of every document received, one JSON line each, bounded to keep the newest: once the
// file would pass half the bound it becomes PATH.1 (replacing the older generation, which the log
// counts as dropped) and a new file begins, so the two together hold at most the bound. Files are
// the program user's own, mode 0600, never opened through a symlink.
#pragma once
#include <cstdio>
#include <string>

#include "peers/msgcenter/Log.h"

namespace msgcenter {

class Record {
 public:
  Record(std::string path, std::size_t limitBytes, Log& log);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // False with why when the file cannot be had safely.
  bool open(std::string& why);
  // One whole line, "\n" included. One thread at a time.
  void write(const std::string& line);

 private:
  bool reopen(std::string& why);
  void rotate();

  const std::string path_;
  const std::size_t generation_;  // the bound of one file
  Log& log_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
  unsigned long lines_ = 0, olderLines_ = 0;  // records in the file and in its older generation
  unsigned long dropped_ = 0, droppedSaid_ = 0;
};

}  // namespace msgcenter
