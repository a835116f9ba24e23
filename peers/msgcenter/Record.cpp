#include "peers/msgcenter/Record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/privatefile.h"

namespace msgcenter {

namespace {

// The records (lines) of a file of ours; 0 when there is none, or when it is no regular file (a
// link). The folder is the program user's alone: nobody else can swap the file in between.
unsigned long countLines(const std::string& path) {
  if (ovl::platform::regularFileSize(path) < 0) return 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  unsigned long n = 0;
  char buf[65536];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
    for (std::size_t i = 0; i < got; ++i) n += buf[i] == '\n';
  std::fclose(f);
  return n;
}

}  // namespace

Record::Record(std::string path, std::size_t limitBytes, Log& log)
    : path_(std::move(path)), generation_(limitBytes / 2), log_(log) {}

Record::~Record() {
  if (file_) std::fclose(file_);
  if (dropped_ != droppedSaid_)
    log_.say("record total", path_ + ": " + std::to_string(dropped_) + " older records dropped since the start");
}

bool Record::reopen(std::string& why) {
  file_ = ovl::platform::openOwnAppendFile(path_, 0600);
  if (!file_) {
    why = errno == ELOOP ? "it is a symlink" : errno ? std::strerror(errno) : "it is not a file of this user's own";
    return false;
  }
  const long long size = ovl::platform::regularFileSize(path_);
  size_ = size > 0 ? static_cast<std::size_t>(size) : 0;
  return true;
}

bool Record::open(std::string& why) {
  errno = 0;
  if (!reopen(why)) return false;
  lines_ = countLines(path_);
  olderLines_ = countLines(path_ + ".1");
  if (size_ >= generation_) rotate();
  return file_ != nullptr;
}

void Record::rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::string why;
  // A rename replaces whatever PATH.1 is, a symlink too, and never writes through it.
  if (!ovl::platform::renameReplacing(path_, path_ + ".1")) {
    log_.say("record failed", path_ + ": cannot keep the older generation: " + std::strerror(errno) +
                                  "; no more records");
    return;
  }
  const std::size_t size = size_;
  dropped_ += olderLines_;
  const unsigned long droppedNow = olderLines_;
  olderLines_ = lines_;
  lines_ = 0;
  errno = 0;
  if (!reopen(why)) {
    log_.say("record failed", path_ + ": cannot open it again: " + why + "; no more records");
    return;
  }
  if (droppedNow > 0 &&
      log_.say("record rotated", path_ + " reached " + std::to_string(size) + " bytes; the older generation's " +
                                     std::to_string(droppedNow) + " records were dropped (" +
                                     std::to_string(dropped_) + " since the start)"))
    droppedSaid_ = dropped_;
}

void Record::write(const std::string& line) {
  if (!file_) return;
  if (size_ > 0 && size_ + line.size() > generation_) {
    rotate();
    if (!file_) return;
  }
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += line.size();
  ++lines_;
}

}  // namespace msgcenter
