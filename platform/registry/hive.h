// One registry hive kept in a SQLite file: a tree of keys, each with typed values.
// Private to the registry; callers use registry.h.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/windef.h"

struct sqlite3;

namespace ovl::platform::reg {

using KeyId = std::int64_t;
// The hive's top key; it always exists, also before the file does.
constexpr KeyId kTopKey = 0;

struct Value {
  std::string name;
  DWORD type = 0;
  std::string data;
};

// ASCII case folding: key and value names compare without case and keep theirs.
std::string foldCase(const std::string& s);

// The operations of one transaction on a hive. Reads of a hive whose file or tables do not exist
// yet see an empty tree.
class Txn {
 public:
  explicit Txn(sqlite3* db) : db_(db) {}

  bool exists(KeyId id);
  std::optional<KeyId> child(KeyId parent, const std::string& name);
  // Follows the path from `from`; nullopt when a component is missing.
  std::optional<KeyId> walk(KeyId from, const std::vector<std::string>& path);
  std::optional<Value> value(KeyId key, const std::string& name);
  // Subkey names, ordered without case; values in the order they were first written.
  std::vector<std::string> children(KeyId key);
  std::vector<Value> values(KeyId key);
  bool hasChildren(KeyId key);

  // Writes (only inside Hive::write).
  // Creates the missing components of the path; `created` tells whether the last one was new.
  KeyId create(KeyId from, const std::vector<std::string>& path, bool* created);
  void setValue(KeyId key, const std::string& name, DWORD type, const std::string& data);
  bool deleteValue(KeyId key, const std::string& name);
  // Removes the key's values and its whole subtree; the key itself too unless keepSelf.
  void deleteTree(KeyId key, bool keepSelf);

 private:
  sqlite3* db_;
};

class Hive {
 public:
  enum class Kind { Machine, User };
  // How long a writer waits for another process's transaction before giving up.
  static constexpr int kBusyTimeoutMs = 10000;

  // fileMode/dirMode: the modes given to the hive file and its folder when this process creates them.
  // An empty path: no hive (reads see an empty tree, writes are refused).
  Hive(std::string path, Kind kind, unsigned fileMode, unsigned dirMode, int busyTimeoutMs = kBusyTimeoutMs);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::string& path() const { return path_; }
  Kind kind() const { return kind_; }
  // Whether the calling process may change this hive: the machine hive belongs to root.
  bool mayWrite() const;
  // A further folder to make, with its mode, when this hive's folder is made.
  void setCompanionDir(std::string dir, unsigned mode);

  // Run fn inside one transaction under the hive's lock; storage failures come back as a status.
  // write: an immediate transaction; the file, folder and tables are created when missing.
  LONG read(const std::function<LONG(Txn&)>& fn);
  LONG write(const std::function<LONG(Txn&)>& fn);

 private:
  LONG connect(bool forWrite);
  LONG createFile();
  bool ownerOk(uid_t uid) const;
  // The hive's folder: a real folder of the hive's owner that nobody else may change (a user's:
  // that nobody else may enter); its parent, if others may write it, sticky.
  LONG checkFolder();
  // A regular file (no symlink) of the hive's owner; ERROR_FILE_NOT_FOUND when missing.
  LONG checkFile(const std::string& path);
  bool hasSchema();
  void forgetAfterFork();

  const std::string path_;
  const Kind kind_;
  const unsigned fileMode_, dirMode_;
  const int busyTimeoutMs_;
  const std::string dir_;
  std::string companionDir_;
  unsigned companionMode_ = 0;
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  bool readOnly_ = false;
  bool schema_ = false;
  pid_t pid_;
};

}  // namespace ovl::platform::reg
