// Keeps a log's growth bounded whatever its callers are sent: the first lines of one key in a
// window are written in full, the rest only counted, and the count is said once the window is over.
// The key is a call site (LineLimiter) or a kind of line that a writer names (KindLimiter).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace ovl::platform {

// One key's window. Times are a monotonic clock's, in the unit of `length`.
struct LineWindow {
  std::int64_t start = 0;  // when it began
  std::uint32_t written = 0;
  std::uint64_t counted = 0;

  constexpr bool over(std::int64_t now, std::int64_t length) const { return now - start >= length; }
  // A window begins with the first line after the last one ended and its count was said.
  constexpr bool begins(std::int64_t now, std::int64_t length) const {
    return counted == 0 && (written == 0 || over(now, length));
  }
  // Whether a line at now is written in full: the first `allowance` of a window are, the rest counted.
  bool admit(std::int64_t now, unsigned allowance, std::int64_t length);
};

// What a count is said as: "(N more like this in the last minute)".
void summaryText(std::uint64_t count, char* out, std::size_t room);
std::string summaryText(std::uint64_t count);

// Where a log line is written from. The key is the call site, not the format: most lines are written
// as "%s" with their text as the argument, and a flood of one must not silence all the others.
struct LogSite {
  const char* file;
  int line;
};

struct LineLimits {
  unsigned allowance = 100;           // lines of one site and level written in full per window
  std::int64_t windowMs = 60000;      // the window: a minute
  std::int64_t (*nowMs)() = nullptr;  // a monotonic clock in milliseconds; null: the steady clock
};

// Not thread-safe: a writer calls it under its own log lock.
class LineLimiter {
 public:
  // Constant-initialised, so that a line logged while other globals are still being built is bounded too.
  constexpr explicit LineLimiter(const LineLimits& limits = {}) : limits_(limits) {}
  // Forgets every site and what was counted, and takes these limits.
  void reset(const LineLimits& limits = {});
  std::int64_t now() const;

  // Hands say(level, text) the summary of each site whose window has ended with lines counted, the
  // text being "(N more like this in the last minute)". A writer calls this before it asks about a
  // line, so that a site's summary precedes its next line.
  template <class Say>
  void sayDue(std::int64_t now, Say&& say) {
    Summary s{};
    while (takeDue(now, s)) sayOne(s, say);
  }
  // The same for every count not yet said, whether its window is over or not (at exit).
  template <class Say>
  void sayPending(Say&& say) {
    Summary s{};
    while (takePending(s)) sayOne(s, say);
  }
  // Whether this line is written in full; one that is not is counted for its site's summary.
  bool admit(LogSite site, int level, std::int64_t now);

 private:
  struct Summary {
    int level;
    std::uint64_t count;
  };
  struct Slot {
    const char* file = nullptr;  // null: free
    int line = 0;
    int level = 0;
    LineWindow window;
  };
  // Sites are code, not data, so a few hundred slots hold every site that writes within a minute.
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kProbe = 8;
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  bool takeDue(std::int64_t now, Summary& out);
  bool takePending(Summary& out);
  template <class Say>
  static void sayOne(const Summary& s, Say& say) {
    char text[64];  // room for the largest count
    summaryText(s.count, text, sizeof text);
    say(s.level, static_cast<const char*>(text));
  }
  Slot& slotFor(LogSite site, int level, std::int64_t now);
  bool ended(const Slot& s, std::int64_t now) const { return s.window.over(now, limits_.windowMs); }
  bool take(Slot& s, Summary& out);

  LineLimits limits_;
  // The last slot is shared by the sites that find none of their own free.
  Slot slots_[kSlots + 1];
  // The earliest end of a window with lines counted: until then no summary is due.
  std::int64_t nextDue_ = kNever;
};

struct KindLimits {
  unsigned allowance = 1;         // lines of one kind written in full per window
  std::int64_t windowMs = 60000;  // the window: a minute
  std::size_t maxKinds = 1024;    // kinds followed at once
  // Lines of kinds past maxKinds are followed as one kind of this name, with its own allowance.
  std::string othersKind = "other lines";
  unsigned othersAllowance = 1;
};

// The same rule for lines keyed by a kind: a text that names a line without its changing parts,
// with a user or a peer in it where each one's lines count apart. Not thread-safe: a writer calls
// it under its own lock.
class KindLimiter {
 public:
  struct Count {
    std::string kind;
    std::uint64_t count;  // lines of kind counted and not written
  };

  explicit KindLimiter(KindLimits limits = {}) : limits_(std::move(limits)) {}

  // The counts of the windows that are over, kinds in their order and the others' last; those
  // windows end. A writer asks for them before it asks about a line, so that a kind's count
  // precedes its next line.
  std::vector<Count> takeDue(std::int64_t nowMs);
  // Every count, and every window ends (at exit).
  std::vector<Count> takeAll();
  // Whether this line is written in full; one that is not is counted for its kind's summary.
  bool admit(const std::string& kind, std::int64_t nowMs);

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  void due(const LineWindow& w);

  KindLimits limits_;
  std::map<std::string, LineWindow, std::less<>> kinds_;
  LineWindow others_;
  // The earliest end of a window followed: until then nothing is due.
  std::int64_t nextEnd_ = kNever;
};

}  // namespace ovl::platform
