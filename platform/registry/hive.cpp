#include "platform/registry/hive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/core/knownfolders.h"
#include "platform/core/privatefile.h"
#include "platform/core/winerror.h"

namespace ovl::platform::reg {

namespace {

// Raised by the statement helpers and turned into a status at the transaction boundary.
struct StoreError {
  LONG code;
};

LONG statusOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_BADDB;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    if (rc != SQLITE_OK) throw StoreError{statusOf(rc)};
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Stmt& bind(int i, const std::string& v) {
    check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bindBlob(int i, const std::string& v) {
    // A zero-length blob, not NULL: an empty value is still a value.
    check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // true: a row is ready.
  bool step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw StoreError{statusOf(rc)};
  }
  std::int64_t i64(int c) { return sqlite3_column_int64(s_, c); }
  std::string text(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  static void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError{statusOf(rc)};
  }
  sqlite3_stmt* s_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw StoreError{statusOf(rc)};
}

// AUTOINCREMENT keeps key ids from being reused, so a handle of a deleted key never reaches a
// newer key of the same name.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " fold TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, fold));";

// Abandoned connections of a parent process (see forgetAfterFork): kept reachable, never used.
std::vector<sqlite3*>& abandoned() {
  static auto* v = new std::vector<sqlite3*>;
  return *v;
}

}  // namespace

std::string foldCase(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// ---- Txn -------------------------------------------------------------------------------------

bool Txn::exists(KeyId id) {
  if (id == kTopKey) return true;
  if (!db_) return false;
  Stmt s(db_, "SELECT 1 FROM keys WHERE id=?");
  s.bind(1, id);
  return s.step();
}

std::optional<KeyId> Txn::child(KeyId parent, const std::string& name) {
  if (!db_) return std::nullopt;
  Stmt s(db_, "SELECT id FROM keys WHERE parent=? AND fold=?");
  s.bind(1, parent).bind(2, foldCase(name));
  if (!s.step()) return std::nullopt;
  return s.i64(0);
}

std::optional<KeyId> Txn::walk(KeyId from, const std::vector<std::string>& path) {
  KeyId cur = from;
  for (const auto& comp : path) {
    auto next = child(cur, comp);
    if (!next) return std::nullopt;
    cur = *next;
  }
  return cur;
}

std::optional<Value> Txn::value(KeyId key, const std::string& name) {
  if (!db_) return std::nullopt;
  Stmt s(db_, "SELECT name, type, data FROM vals WHERE key=? AND fold=?");
  s.bind(1, key).bind(2, foldCase(name));
  if (!s.step()) return std::nullopt;
  return Value{s.text(0), static_cast<DWORD>(s.i64(1)), s.text(2)};
}

std::vector<std::string> Txn::children(KeyId key) {
  std::vector<std::string> r;
  if (!db_) return r;
  Stmt s(db_, "SELECT name FROM keys WHERE parent=? ORDER BY fold");
  s.bind(1, key);
  while (s.step()) r.push_back(s.text(0));
  return r;
}

std::vector<Value> Txn::values(KeyId key) {
  std::vector<Value> r;
  if (!db_) return r;
  Stmt s(db_, "SELECT name, type, data FROM vals WHERE key=? ORDER BY rowid");
  s.bind(1, key);
  while (s.step()) r.push_back(Value{s.text(0), static_cast<DWORD>(s.i64(1)), s.text(2)});
  return r;
}

bool Txn::hasChildren(KeyId key) {
  if (!db_) return false;
  Stmt s(db_, "SELECT 1 FROM keys WHERE parent=? LIMIT 1");
  s.bind(1, key);
  return s.step();
}

KeyId Txn::create(KeyId from, const std::vector<std::string>& path, bool* created) {
  KeyId cur = from;
  bool made = false;
  for (const auto& comp : path) {
    auto next = child(cur, comp);
    if (next) {
      cur = *next;
      made = false;
      continue;
    }
    Stmt s(db_, "INSERT INTO keys(parent, name, fold) VALUES(?,?,?)");
    s.bind(1, cur).bind(2, comp).bind(3, foldCase(comp));
    s.step();
    cur = sqlite3_last_insert_rowid(db_);
    made = true;
  }
  if (created) *created = made;
  return cur;
}

void Txn::setValue(KeyId key, const std::string& name, DWORD type, const std::string& data) {
  // An update keeps the row (and so the value's place in the enumeration order) and the name's
  // original case.
  Stmt s(db_,
         "INSERT INTO vals(key, name, fold, type, data) VALUES(?,?,?,?,?)"
         " ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
  s.bind(1, key).bind(2, name).bind(3, foldCase(name)).bind(4, static_cast<std::int64_t>(type));
  s.bindBlob(5, data);
  s.step();
}

bool Txn::deleteValue(KeyId key, const std::string& name) {
  Stmt s(db_, "DELETE FROM vals WHERE key=? AND fold=?");
  s.bind(1, key).bind(2, foldCase(name));
  s.step();
  return sqlite3_changes(db_) > 0;
}

void Txn::deleteTree(KeyId key, bool keepSelf) {
  {
    Stmt s(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
           " DELETE FROM vals WHERE key IN sub");
    s.bind(1, key);
    s.step();
  }
  {
    Stmt s(db_,
           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id)"
           " DELETE FROM keys WHERE id IN sub AND (?2 = 0 OR id <> ?1)");
    s.bind(1, key).bind(2, static_cast<std::int64_t>(keepSelf ? 1 : 0));
    s.step();
  }
}

// ---- Hive ------------------------------------------------------------------------------------

namespace {
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
}  // namespace

Hive::Hive(std::string path, Kind kind, unsigned fileMode, unsigned dirMode, int busyTimeoutMs)
    : path_(std::move(path)),
      kind_(kind),
      fileMode_(fileMode),
      dirMode_(dirMode),
      busyTimeoutMs_(busyTimeoutMs),
      dir_(folderOf(path_)),
      pid_(::getpid()) {}

Hive::~Hive() {
  if (db_ && pid_ == ::getpid()) sqlite3_close(db_);
}

bool Hive::mayWrite() const { return kind_ == Kind::User || ::geteuid() == 0; }

void Hive::setCompanionDir(std::string dir, unsigned mode) {
  companionDir_ = std::move(dir);
  companionMode_ = mode;
}

namespace {

// mkdir with an exact mode (the umask must not narrow a folder other users need).
bool makeDirWithMode(const std::string& dir, unsigned mode) {
  if (isDirectory(dir)) return true;
  auto up = dir.rfind('/');
  if (up != std::string::npos && up > 0 && !makeDirs(dir.substr(0, up))) return false;
  if (::mkdir(dir.c_str(), mode) == 0) return ::chmod(dir.c_str(), mode) == 0;
  return errno == EEXIST && isDirectory(dir);
}

}  // namespace

void Hive::forgetAfterFork() {
  // A connection must not be used across fork: a child opens its own and leaves the parent's alone.
  if (pid_ == ::getpid()) return;
  if (db_) abandoned().push_back(db_);
  db_ = nullptr;
  schema_ = false;
  readOnly_ = false;
  pid_ = ::getpid();
}

bool Hive::ownerOk(uid_t uid) const {
  // The machine hive belongs to root; a process of another user may only read it.
  return uid == ::geteuid() || (kind_ == Kind::Machine && uid == 0);
}

LONG Hive::checkFolder() {
  // Checked before anything in it is opened: another user who could add, rename or replace an
  // entry there could plant a hive or a journal that SQLite would roll into this one.
  struct stat st{};
  if (::lstat(dir_.c_str(), &st) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  const unsigned othersMay = kind_ == Kind::User ? 077 : 022;
  if (!S_ISDIR(st.st_mode) || !ownerOk(st.st_uid) || (st.st_mode & othersMay) != 0) return ERROR_ACCESS_DENIED;
  auto up = dir_.rfind('/');
  if (up != std::string::npos && up > 0) {
    // A parent that others may write must be sticky, so that nobody else can move this folder.
    struct stat ps{};
    if (::stat(dir_.substr(0, up).c_str(), &ps) != 0) return ERROR_ACCESS_DENIED;
    if ((ps.st_mode & 022) != 0 && (ps.st_mode & S_ISVTX) == 0) return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

LONG Hive::checkFile(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!S_ISREG(st.st_mode) || !ownerOk(st.st_uid)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

LONG Hive::createFile() {
  if (!isDirectory(dir_)) {
    if (!makeDirWithMode(dir_, dirMode_)) return ERROR_ACCESS_DENIED;
    if (!companionDir_.empty()) makeDirWithMode(companionDir_, companionMode_);
    syncFolder(folderOf(dir_));
  }
  LONG st = checkFolder();
  if (st != ERROR_SUCCESS) return st == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : st;
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode_);
  if (fd >= 0) {
    ::fchmod(fd, fileMode_);
    ::close(fd);
    // The new file's name is on the disk before anything is committed into it.
    syncFolder(dir_);
  } else if (errno != EEXIST) {
    return errno == ENOSPC ? ERROR_REGISTRY_IO_FAILED : ERROR_ACCESS_DENIED;
  }
  return checkFile(path_);
}

LONG Hive::connect(bool forWrite) {
  forgetAfterFork();
  if (db_ && (!forWrite || !readOnly_)) return ERROR_SUCCESS;
  if (db_) {  // read-only so far and now a write: reopen
    sqlite3_close(db_);
    db_ = nullptr;
    schema_ = false;
  }
  // No place for this user's hive (no home folder): it reads empty and takes no writes.
  if (path_.empty()) return forWrite ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  LONG st;
  if (forWrite) {
    st = createFile();
    if (st != ERROR_SUCCESS) return st;
  } else {
    if ((st = checkFolder()) != ERROR_SUCCESS) return st;
    if ((st = checkFile(path_)) != ERROR_SUCCESS) return st;
    if (::access(path_.c_str(), R_OK) != 0) return ERROR_ACCESS_DENIED;
  }
  // A journal left beside the hive is rolled back into it by the next reader: only our own counts.
  st = checkFile(path_ + "-journal");
  if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
  bool ro = !forWrite && (!mayWrite() || ::access(path_.c_str(), W_OK) != 0);
  sqlite3* db = nullptr;
  int flags = (ro ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return statusOf(rc);
  }
  sqlite3_busy_timeout(db, busyTimeoutMs_);
  // A commit ends with the deletion of the rollback journal; EXTRA also syncs the folder after it,
  // so that a power cut cannot bring the journal back and roll the committed write back with it.
  sqlite3_exec(db, "PRAGMA synchronous=EXTRA", nullptr, nullptr, nullptr);
  db_ = db;
  readOnly_ = ro;
  return ERROR_SUCCESS;
}

bool Hive::hasSchema() {
  if (schema_) return true;
  Stmt s(db_, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('keys','vals')");
  schema_ = s.step() && s.i64(0) == 2;
  return schema_;
}

LONG Hive::read(const std::function<LONG(Txn&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    LONG st = connect(false);
    if (st == ERROR_FILE_NOT_FOUND) {
      Txn empty(nullptr);
      return fn(empty);
    }
    if (st != ERROR_SUCCESS) return st;
    exec(db_, "BEGIN");
    try {
      Txn t(hasSchema() ? db_ : nullptr);
      st = fn(t);
      exec(db_, "COMMIT");
      return st;
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const StoreError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

LONG Hive::write(const std::function<LONG(Txn&)>& fn) {
  if (!mayWrite()) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mu_);
  try {
    LONG st = connect(true);
    if (st != ERROR_SUCCESS) return st;
    exec(db_, "BEGIN IMMEDIATE");
    bool madeSchema = false;
    try {
      if (!hasSchema()) {
        exec(db_, kSchema);
        schema_ = madeSchema = true;
      }
      Txn t(db_);
      st = fn(t);
      // A failed operation leaves the hive as it was, without the tables it may have just made.
      exec(db_, st == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
      if (st != ERROR_SUCCESS && madeSchema) schema_ = false;
      return st;
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      schema_ = false;
      throw;
    }
  } catch (const StoreError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  }
}

}  // namespace ovl::platform::reg
