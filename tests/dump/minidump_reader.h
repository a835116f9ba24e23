// A small reader of mini dump files, for the tests: the header, the stream directory and the streams
// the writer produces, read by their documented offsets.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dumpread {

// Parses a mini dump held in a string into plain structs that tests can compare. parse() checks
// the signature, indexes the stream directory by type, then decodes the system info, exception,
// thread, module and memory streams it finds there; an absent stream leaves its fields at their
// defaults and is no error. Bounds checks and fixed-width reads sit under every step, and the
// first failure ends the parse with its reason kept for error(). The result holds copies, so it
// stays usable after the reader is gone.
struct Thread {
  uint32_t id = 0;
  uint64_t stackStart = 0;
  std::string stack;  // the copied stack bytes
  uint64_t rip = 0, rsp = 0;
};

struct Module {
  uint64_t base = 0;
  uint32_t size = 0;
  std::string name;  // UTF-16 narrowed (ASCII paths in the tests)
};

struct Dump {
  uint32_t version = 0;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;  // type -> (size, rva)
  uint16_t arch = 0;
  uint32_t cpus = 0;
  uint32_t platform = 0;
  std::string csd;
  bool hasException = false;
  uint32_t exceptionThread = 0, exceptionCode = 0;
  uint64_t exceptionAddress = 0;
  std::vector<Thread> threads;
  std::vector<Module> modules;
  std::vector<std::pair<uint64_t, uint32_t>> memory;  // start, size
};

class Reader {
 public:
  explicit Reader(const std::string& data) : d_(data) {}

  // nullopt with error() set when the file is not a well-formed dump.
  std::optional<Dump> parse() {
    Dump out;
    if (d_.size() < 32 || u32(0) != 0x504D444D) return fail("no MDMP signature");
    out.version = u32(4) & 0xFFFF;
    uint32_t count = u32(8), dir = u32(12);
    // The ull makes the product 64-bit: in 32 bits a count of 0x40000000 times 12 would wrap to 0
    // and pass the check.
    if (!fits(dir, count * 12ull)) return fail("directory outside the file");
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t type = u32(dir + i * 12), size = u32(dir + i * 12 + 4), rva = u32(dir + i * 12 + 8);
      if (!fits(rva, size)) return fail("stream outside the file");
      // A type listed twice keeps its last entry.
      out.streams[type] = {size, rva};
    }
    if (auto s = stream(out, 7)) {
      // This minimum covers the fixed reads below, including the plain index into d_, which has no
      // bounds check of its own.
      if (s->first < 56) return fail("short system info");
      uint32_t r = s->second;
      out.arch = u16(r);
      out.cpus = static_cast<uint8_t>(d_[r + 6]);
      out.platform = u32(r + 20);
      if (!string(u32(r + 24), out.csd)) return fail("bad CSD string");
    }
    if (auto s = stream(out, 6)) {
      if (s->first < 168) return fail("short exception stream");
      uint32_t r = s->second;
      out.hasException = true;
      out.exceptionThread = u32(r);
      out.exceptionCode = u32(r + 8);
      out.exceptionAddress = u64(r + 24);
    }
    if (auto s = stream(out, 3)) {
      uint32_t r = s->second, n = u32(r);
      if (!fits(r + 4, n * 48ull)) return fail("thread list outside the file");
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t t = r + 4 + i * 48;
        Thread th;
        th.id = u32(t);
        th.stackStart = u64(t + 24);
        uint32_t ssize = u32(t + 32), srva = u32(t + 36);
        uint32_t csize = u32(t + 40), crva = u32(t + 44);
        // A context of at least 1232 bytes keeps the reads of rsp at 0x98 and rip at 0xF8 inside
        // it.
        if (!fits(srva, ssize) || !fits(crva, csize) || csize < 1232) return fail("thread data outside the file");
        th.stack = d_.substr(srva, ssize);
        th.rsp = u64(crva + 0x98);
        th.rip = u64(crva + 0xF8);
        out.threads.push_back(th);
      }
    }
    if (auto s = stream(out, 4)) {
      uint32_t r = s->second, n = u32(r);
      if (!fits(r + 4, n * 108ull)) return fail("module list outside the file");
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t m = r + 4 + i * 108;
        Module mod;
        mod.base = u64(m);
        mod.size = u32(m + 8);
        if (!string(u32(m + 20), mod.name)) return fail("bad module name");
        out.modules.push_back(mod);
      }
    }
    if (auto s = stream(out, 5)) {
      uint32_t r = s->second, n = u32(r);
      if (!fits(r + 4, n * 16ull)) return fail("memory list outside the file");
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t m = r + 4 + i * 16;
        // The range's bytes must lie in the file, but only its address and size are kept.
        if (!fits(u32(m + 12), u32(m + 8))) return fail("memory outside the file");
        out.memory.push_back({u64(m), u32(m + 8)});
      }
    }
    return out;
  }
  const std::string& error() const { return error_; }

 private:
  std::optional<Dump> fail(const char* why) {
    error_ = why;
    return std::nullopt;
  }
  std::optional<std::pair<uint32_t, uint32_t>> stream(const Dump& d, uint32_t type) {
    auto it = d.streams.find(type);
    if (it == d.streams.end()) return std::nullopt;
    return it->second;
  }
  // Compares without forming off + len, which could wrap. In a 100-byte file, offset 90 takes a
  // length of 10 but not 11, and offset 101 fails before the subtraction can underflow.
  bool fits(uint64_t off, uint64_t len) const { return off <= d_.size() && len <= d_.size() - off; }
  // Like its wider siblings, gives 0 for a read outside the file, so callers test fits() where a 0
  // would pass for data. The memcpy allows unaligned offsets.
  uint16_t u16(uint64_t o) const {
    uint16_t v = 0;
    if (fits(o, 2)) std::memcpy(&v, d_.data() + o, 2);
    return v;
  }
  uint32_t u32(uint64_t o) const {
    uint32_t v = 0;
    if (fits(o, 4)) std::memcpy(&v, d_.data() + o, 4);
    return v;
  }
  uint64_t u64(uint64_t o) const {
    uint64_t v = 0;
    if (fits(o, 8)) std::memcpy(&v, d_.data() + o, 8);
    return v;
  }
  // The length prefix counts bytes, not characters: 8 means four UTF-16 units, and an odd value is
  // refused. A prefix outside the file reads as 0, but the fits() test on rva + 4 then still
  // fails.
  bool string(uint32_t rva, std::string& out) const {
    uint32_t bytes = u32(rva);
    if (!fits(rva + 4ull, bytes) || bytes % 2) return false;
    out.clear();
    for (uint32_t i = 0; i < bytes; i += 2) {
      uint16_t c = u16(rva + 4 + i);
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return true;
  }

  // A reference, not a copy: the string given to the constructor must live until parse() has
  // returned.
  const std::string& d_;
  std::string error_;
};

}  // namespace dumpread
