// ovlctl trace: calls the trace interface of the running service (started through activation).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "service/client/OvalithClient.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/errors.h"
#include "tools/ovlctl/help.h"

namespace {

using ovl::client::OvalithClient;

constexpr int kUsageError = 2;

// Maps S_OK to 0, another success such as S_FALSE to 1 and a failure to 2. A higher number is
// worse, which runBatch relies on when it keeps the largest.
int statusOf(HRESULT hr) {
  if (hr == S_OK) return 0;
  if (SUCCEEDED(hr)) return 1;
  return 2;
}

void reportFailure(const std::string& what, HRESULT hr) {
  std::fprintf(stderr, "ovlctl trace: %s: %s\n", what.c_str(), ovlctl::hresultText(hr).c_str());
}

// The event types the service records; it drops the others without a word.
constexpr LONG kFirstKeptEvent = 0, kLastKeptEvent = 4;

// Parses a whole decimal number that fits 32 bits, with an optional sign. out is left alone on
// failure.
bool parseLong(const std::string& s, LONG& out) {
  if (s.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like an error.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // *end is not zero when anything follows the digits, as in "12x", or when there are no digits at
  // all.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<LONG>(v);
  return true;
}

// What the commands of one run share: a single connection and the handles handed out over it. The
// mode has to be set before the first ensure(), since it is read only there.
struct Session {
  OvalithClient client;
  OvalithClient::Mode mode = OvalithClient::Mode::Interface;
  std::vector<LONG> handles;  // of the inits made so far
  HRESULT connectHr = S_OK;
  // Makes ensure() connect at most once. A failure is remembered as well, so later calls get the
  // same result without a new attempt.
  bool tried = false;

  HRESULT ensure() {
    if (!tried) {
      tried = true;
      connectHr = client.connect(mode);
    }
    return connectHr;
  }
};

// Besides a plain number, "$" stands for the newest handle and "$n" for the n-th, counted from 1.
// With handles 7 and 9, "$" gives 9, "$1" gives 7 and "$3" is refused. In a run of one command no
// init has gone before, so both "$" forms fail.
bool parseHandle(Session& s, const std::string& text, LONG& h) {
  if (!text.empty() && text[0] == '$') {
    if (text.size() == 1) {
      if (s.handles.empty()) return false;
      h = s.handles.back();
      return true;
    }
    LONG n;
    // n < 1 is tested before the cast, which would turn a negative number into a huge index.
    if (!parseLong(text.substr(1), n) || n < 1 || static_cast<size_t>(n) > s.handles.size()) return false;
    h = s.handles[static_cast<size_t>(n - 1)];
    return true;
  }
  return parseLong(text, h);
}

// The commands and how many arguments each takes.
struct Shape {
  const char* name;
  size_t args;
};
// The counts leave out the command word. "batch" is not listed, so a batch line cannot start
// another batch.
constexpr Shape kShapes[] = {{"init", 2}, {"event", 2}, {"action", 3}, {"count", 3},
                             {"heartbeat", 1}, {"log", 2}, {"filter", 1}};

const Shape* findShape(const std::string& cmd) {
  for (const auto& sh : kShapes)
    if (cmd == sh.name) return &sh;
  return nullptr;
}

// One command; returns its exit status.
int runOne(Session& s, const std::vector<std::string>& a) {
  if (a.empty()) return ovlctl::usageError("trace", "", "missing command");
  const std::string& cmd = a[0];
  const Shape* shape = findShape(cmd);
  if (!shape) return ovlctl::usageError("trace", "", "unknown command '" + cmd + "'");
  if (a.size() != shape->args + 1)
    return ovlctl::usageError("trace", cmd, cmd + " takes " + std::to_string(shape->args) + " argument(s)");
  LONG h = 0;
  // Every command except init has the handle as its first argument.
  if (cmd != "init" && !parseHandle(s, a[1], h)) {
    std::fprintf(stderr, "ovlctl trace: bad handle '%s'\n", a[1].c_str());
    return kUsageError;
  }
  LONG number = 0;
  // The number is the second argument of event but the third of count.
  if ((cmd == "event" && !parseLong(a[2], number)) || (cmd == "count" && !parseLong(a[3], number))) {
    std::fprintf(stderr, "ovlctl trace: bad number '%s'\n", (cmd == "event" ? a[2] : a[3]).c_str());
    return kUsageError;
  }
  if (cmd == "event" && (number < kFirstKeptEvent || number > kLastKeptEvent)) {
    std::fprintf(stderr,
                 "ovlctl trace: event type %d is dropped by the service; it keeps 0 to 4 (3 start, 4 stop)\n",
                 static_cast<int>(number));
    return kUsageError;
  }
  // Connecting comes after all checks of the arguments, so a mistyped command neither contacts the
  // service nor starts it.
  HRESULT hr = s.ensure();
  if (FAILED(hr)) {
    reportFailure("connect", hr);
    return 2;
  }
  if (cmd == "init") {
    LONG handle = 0;
    hr = s.client.initService(a[1], a[2], &handle);
    // Only a full success adds a handle, so "$n" counts the successful inits and not the init
    // lines of a batch.
    if (hr == S_OK) {
      s.handles.push_back(handle);
      std::printf("%d\n", handle);
      // Output to a pipe is buffered; flushing lets a reader have the handle while the batch goes
      // on.
      std::fflush(stdout);
    }
  } else if (cmd == "event") {
    hr = s.client.logAppEvent(h, number);
  } else if (cmd == "action") {
    hr = s.client.logAppAction(h, a[2], a[3]);
  } else if (cmd == "count") {
    hr = s.client.logAppActionCount(h, a[2], number);
  } else if (cmd == "heartbeat") {
    hr = s.client.notifyAppHB(h);
  } else if (cmd == "log") {
    hr = s.client.logAppTrace(h, a[2]);
  } else {
    std::string data;
    LONG result = 0;
    hr = s.client.getAppFilter(h, &data, &result);
    if (SUCCEEDED(hr)) std::printf("%d\t%s\n", result, data.c_str());
  }
  if (FAILED(hr)) reportFailure(cmd, hr);
  // S_FALSE counts as a success for FAILED(), so it needs its own message; the command then ends
  // with status 1.
  if (hr == S_FALSE) std::fprintf(stderr, "ovlctl trace: %s: S_FALSE, the service's engine is not running\n", cmd.c_str());
  return statusOf(hr);
}

// Splits a batch line; false for an unterminated quote.
bool splitLine(const std::string& line, std::vector<std::string>& out) {
  out.clear();
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) return true;
    std::string f;
    // A quote is special only at the start of a field, so a"b stays as written. A closing quote
    // ends the field at once: "a"b gives the two fields a and b.
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Inside quotes a backslash takes the next character as it is, so \" is a quote and \n is
        // just the letter n. Outside quotes a backslash is an ordinary character.
        if (c == '\\' && i < line.size()) c = line[i++];
        f.push_back(c);
      }
      if (!closed) return false;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') f.push_back(line[i++]);
    }
    // Reached for "" as well, which is how a batch line passes an empty argument.
    out.push_back(f);
  }
}

// Runs each line through runOne in one session, so handles from earlier lines stay usable. A bad
// line does not stop the batch; the worst status seen is returned.
int runBatch(Session& s, const std::vector<std::string>& a) {
  if (a.size() > 2) return ovlctl::usageError("trace", "batch", "batch takes at most one FILE");
  std::ifstream file;
  std::istream* in = &std::cin;
  if (a.size() == 2 && a[1] != "-") {
    file.open(a[1]);
    if (!file) {
      std::fprintf(stderr, "ovlctl trace: cannot read %s\n", a[1].c_str());
      return kUsageError;
    }
    in = &file;
  }
  int worst = 0;
  std::string line;
  unsigned lineNo = 0;
  std::vector<std::string> fields;
  while (std::getline(*in, line)) {
    ++lineNo;
    if (!splitLine(line, fields)) {
      std::fprintf(stderr, "ovlctl trace: line %u: unterminated quote\n", lineNo);
      worst = 2;
      continue;
    }
    if (fields.empty() || fields[0][0] == '#') continue;
    int st = runOne(s, fields);
    if (st > worst) worst = st;
    // Status 2 alone may be a mere usage error. connectHr starts as S_OK and turns into a failure
    // only once a connection has been tried.
    if (st == 2 && FAILED(s.connectHr)) break;  // no server: the rest cannot succeed either
  }
  return worst;
}

}  // namespace

int cmdTrace(const Args& args) {
  Session s;
  // Options stand before the command word; what follows it is data, sent as it is. A --dispatch
  // after a command's arguments (where no argument is left for it) is still the option.
  std::vector<std::string> a;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--dispatch") {
      s.mode = OvalithClient::Mode::Dispatch;
    } else if (args[i] == "--") {
      ++i;
      break;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      // A lone "-" does not get here because of the length test; it is taken as the command word.
      return ovlctl::usageError("trace", "", "unknown option '" + args[i] + "'");
    } else {
      break;
    }
  }
  a.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!a.empty() && a.back() == "--dispatch") {
    const Shape* shape = findShape(a[0]);
    // The size tells an option from data: with event's two arguments, "event 5 3 --dispatch" has
    // four words, args + 2, and the last one is dropped. "log 5 --dispatch" has only three, so
    // there the word is the text to log. For batch the limit of 3 leaves room for one FILE.
    if ((shape && a.size() == shape->args + 2) || (a[0] == "batch" && a.size() <= 3)) {
      s.mode = OvalithClient::Mode::Dispatch;
      a.pop_back();
    }
  }
  ovl::client::ComInit com;
  if (FAILED(com.result())) {
    reportFailure("CoInitializeEx", com.result());
    return 2;
  }
  int st = (!a.empty() && a[0] == "batch") ? runBatch(s, a) : runOne(s, a);
  // s is declared before com and so is destroyed after it; the explicit disconnect ends the
  // connection while com still exists.
  s.client.disconnect();
  return st;
}
