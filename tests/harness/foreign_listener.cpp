#include "tests/harness/foreign_listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

namespace ovltest {

namespace {

constexpr uid_t kNobody = 65534;

// Its counts go to "state" as "<accepted> <bytes>", replaced whole, so a reader never sees half.
const char* const kScript = R"PY(import os, select, socket, sys, time
port, folder, lifetime, close = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4] == 'close'
greeting = open(os.path.join(folder, 'greeting'), 'rb').read()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port))
s.listen(16)
accepted, got, conns = 0, 0, []
def state():
    with open(os.path.join(folder, 'state.new'), 'w') as f:
        f.write('%d %d\n' % (accepted, got))
    os.replace(os.path.join(folder, 'state.new'), os.path.join(folder, 'state'))
def answer(c):
    try:
        if greeting: c.sendall(greeting)
    except OSError:
        pass
state()
end = time.time() + lifetime
with open(os.path.join(folder, 'received'), 'ab') as out:
    while time.time() < end:
        ready, _, _ = select.select([s] + conns, [], [], 0.1)
        for x in ready:
            if x is s:
                c, _ = s.accept()
                accepted += 1
                answer(c)
                if close:
                    c.close()
                else:
                    conns.append(c)
                continue
            try:
                d = x.recv(4096)
            except OSError:
                d = b''
            if not d:
                conns.remove(x)
                x.close()
                continue
            got += len(d)
            out.write(d)
            out.flush()
            answer(x)
        state()
)PY";

}  // namespace

ForeignListener::ForeignListener(const std::string& dir, int port, const std::string& greeting, After after,
                                 std::chrono::seconds lifetime)
    : dir_(dir) {
  std::filesystem::create_directories(dir_);
  writeFile(dir_ + "/listen.py", kScript);
  writeFile(dir_ + "/greeting", greeting);
  for (const char* f : {"", "/listen.py", "/greeting"}) {
    const std::string path = dir_ + f;
    ::chmod(path.c_str(), *f ? 0644 : 0755);
    if (::chown(path.c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "cannot give " << path << " to nobody";
  }
  process_ = std::make_unique<Process>(
      kSetpriv, asUser("nobody", {"/usr/bin/python3", dir_ + "/listen.py", std::to_string(port), dir_,
                                  std::to_string(lifetime.count()), after == After::kClose ? "close" : "keep"}));
}

ForeignListener::~ForeignListener() { stop(); }

bool ForeignListener::listening() {
  return waitFor([&] { return std::filesystem::exists(dir_ + "/state") || !process_ || !process_->running(); },
                 std::chrono::seconds(20)) &&
         std::filesystem::exists(dir_ + "/state") && process_ && process_->running();
}

int ForeignListener::accepted() const {
  std::istringstream in(readFile(dir_ + "/state"));
  int n = 0;
  in >> n;
  return n;
}

std::size_t ForeignListener::bytesReceived() const {
  std::istringstream in(readFile(dir_ + "/state"));
  int n = 0;
  std::size_t bytes = 0;
  in >> n >> bytes;
  return bytes;
}

std::string ForeignListener::received() const { return readFile(dir_ + "/received"); }

void ForeignListener::stop() {
  if (!process_) return;
  process_->stop();
  process_.reset();
}

}  // namespace ovltest
