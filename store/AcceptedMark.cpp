/*
 * Keeps one mark, a table name and row id, in a single fixed-size text record at the start of a
 * file. Writing formats the mark with a checksum over its id and table, pads it and flushes it;
 * reading checks the layout and checksum before it believes the numbers. The public calls that
 * touch the file take the lock, and open() must succeed before a mark can be stored.
 */
#include "store/AcceptedMark.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "platform/core/privatefile.h"

namespace ZEL {
namespace {

constexpr char kMagic[] = "ovl-accepted 1 ";

// FNV-1a: tells a whole record from a torn one; not a defence against anyone who can write the file.
std::uint64_t fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

AcceptedMark::~AcceptedMark() { close(); }

bool AcceptedMark::open(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  // A second open keeps the file already held, even when path differs; close() must come first to
  // switch.
  if (m_file) return true;
  if (ovl::platform::claimOwnFile(path) != ovl::platform::FileClaim::Own) return false;
  // "r+b" does not truncate, so a mark left by an earlier process can still be read.
  m_file = std::fopen(path.c_str(), "r+b");
  return m_file != nullptr;
}

void AcceptedMark::close() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

std::string AcceptedMark::record(const std::string& table, std::int64_t lastId) {
  const std::string body = std::to_string(lastId) + " " + table;
  char sum[17];
  std::snprintf(sum, sizeof sum, "%016" PRIx64, fnv(body));
  return kMagic + std::string(sum) + " " + body + "\n";
}

std::optional<AcceptedMark::Mark> AcceptedMark::parse(const std::string& text, bool& unreadable) {
  unreadable = false;
  const std::size_t end = text.find('\n');
  // An empty or cleared file, all blanks or nothing.
  if (text.find_first_not_of(std::string(" \0", 2)) == std::string::npos) return std::nullopt;
  const std::size_t magic = sizeof kMagic - 1;
  // Set before the checks so that each early return below reports a broken record; only a full
  // parse clears it.
  unreadable = true;
  // The magic takes 15 bytes, the sum 15 to 30, a space 31, and the body starts at 32, so the
  // newline cannot come before 33.
  if (end == std::string::npos || end < magic + 18 || text.compare(0, magic, kMagic) != 0 || text[magic + 16] != ' ')
    return std::nullopt;
  const std::string sum = text.substr(magic, 16), body = text.substr(magic + 17, end - magic - 17);
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016" PRIx64, fnv(body));
  const std::size_t space = body.find(' ');
  if (sum != expected || space == std::string::npos || space == 0 || space + 1 == body.size()) return std::nullopt;
  Mark m;
  m.table = body.substr(space + 1);
  errno = 0;
  char* stop = nullptr;
  const long long id = std::strtoll(body.c_str(), &stop, 10);
  // The number must end exactly at the first space, so "12x t" is refused, as are an overflowing
  // id and one of zero or less.
  if (errno != 0 || stop != body.c_str() + space || id <= 0) return std::nullopt;
  m.lastId = id;
  unreadable = false;
  return m;
}

std::optional<AcceptedMark::Mark> AcceptedMark::read(bool& unreadable) {
  std::lock_guard<std::mutex> hold(m_lock);
  unreadable = false;
  if (!m_file) return std::nullopt;
  std::string text(kRecordSize, '\0');
  std::rewind(m_file);
  text.resize(std::fread(text.data(), 1, kRecordSize, m_file));
  return parse(text, unreadable);
}

// Takes no lock itself: the caller holds m_lock, which is not recursive.
bool AcceptedMark::writeRecord(const std::string& text) {
  if (!m_file || text.size() > kRecordSize) return false;
  std::string padded = text;
  // Blanks overwrite whatever a longer earlier record left behind.
  padded.resize(kRecordSize, ' ');
  // One write of the whole record at the file's start: fflush hands it to the system in one call.
  return std::fseek(m_file, 0, SEEK_SET) == 0 && std::fwrite(padded.data(), 1, padded.size(), m_file) == padded.size() &&
         std::fflush(m_file) == 0;
}

bool AcceptedMark::put(const std::string& table, std::int64_t lastId) {
  std::lock_guard<std::mutex> hold(m_lock);
  return writeRecord(record(table, lastId));
}

bool AcceptedMark::clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  // Becomes 512 blanks, which parse() takes as no mark rather than as unreadable.
  return writeRecord("");
}

}  // namespace ZEL
