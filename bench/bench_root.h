// A fresh OVL_ROOT under /tmp (or $TMPDIR) for one benchmark run, with APPDATA and TEMP inside it,
// so that a run never touches the machine's own state. Removed, with everything in it, on destruction,
// when the variables get back the values they had before (roots may nest).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ovlbench {

class BenchRoot {
 public:
  // Also starts the service log afresh, so that its file lands in this root.
  BenchRoot();
  ~BenchRoot();
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  const std::string& path() const { return root_; }
  bool ok() const { return !root_.empty(); }
  std::string dataFolder() const { return root_ + "/ProgramData/Tavrin/ZEL/3.0"; }
  std::string serviceLog() const { return dataFolder() + "/zel_log.txt"; }
  std::string traceDb() const { return dataFolder() + "/tavrin_zel.db"; }

 private:
  std::string root_;
  std::optional<std::string> oldRoot_, oldAppData_, oldTemp_;
};

// Size of a file in bytes, 0 when it does not exist.
std::uint64_t fileSize(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeLoopbackPort();

}  // namespace ovlbench
