#include "platform/registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/core/knownfolders.h"
#include "platform/registry/hive.h"

using ovl::platform::reg::Hive;
using ovl::platform::reg::KeyId;
using ovl::platform::reg::kTopKey;
using ovl::platform::reg::Txn;
using ovl::platform::reg::Value;
using Path = std::vector<std::string>;

// Classes has no hive of its own: it stands for Software\Classes of the user's hive laid over that
// of the machine hive.
enum class RootKind { Machine, User, Classes };

// What an HKEY points to. An opened key is filled in by makeHandle before it enters the handle
// table and is not changed afterwards, so resolve can copy its fields without holding the table's
// lock.
struct OvlRegKey {
  bool predefined = false;
  RootKind root = RootKind::Machine;
  // For opened keys: the hive and key the handle holds.
  std::shared_ptr<Hive> hive;
  // Means something only together with hive, since each hive has its own ids.
  KeyId id = kTopKey;
  // Keys reached through HKEY_CLASSES_ROOT keep their place in the merged view, so that their
  // subkeys are looked up in both hives again.
  Path classPath;
  // Rights granted at opening, with generic and WOW64 bits already resolved by normalizeAccess;
  // later calls test these bits and not the ones the caller asked for.
  REGSAM access = 0;
};

namespace {

// The three predefined keys are recognised by address and never enter the handle table. Their hive
// stays null here because resolve looks up the current one on each call.
OvlRegKey g_classesRoot{true, RootKind::Classes, nullptr, kTopKey, {}, KEY_ALL_ACCESS};
OvlRegKey g_currentUser{true, RootKind::User, nullptr, kTopKey, {}, KEY_ALL_ACCESS};
OvlRegKey g_localMachine{true, RootKind::Machine, nullptr, kTopKey, {}, KEY_ALL_ACCESS};

// There is one registry view for both, so normalizeAccess drops these bits and they never reach a
// stored access mask.
constexpr REGSAM kWow64Bits = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
constexpr REGSAM kCreateLink = 0x0020;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
// The generic rights and kMaximumAllowed are requests, not rights: normalizeAccess replaces them
// with KEY_ bits before anything is checked or stored.
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;
// Rights that only someone who may change the hive is granted.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | kCreateLink | DELETE_ACCESS | kWriteDac | kWriteOwner;

// Where class keys live, counted from the top of either hive. A classPath of {".txt"} is therefore
// looked up as Software\Classes\.txt.
const Path kClassesPath = {"Software", "Classes"};

// ---- hives -----------------------------------------------------------------------------------

struct HiveCache {
  // Guards both pointers below, not the hives themselves, which do their own locking.
  std::mutex mu;
  std::shared_ptr<Hive> machine, user;
};

HiveCache& hiveCache() {
  static auto* c = new HiveCache;  // outlives every static that might still hold a handle
  return *c;
}

// Under OVL_ROOT the other users' hive folders sit in one sticky folder beside the machine hive,
// to which every user must be able to add a folder; whoever makes root's folders makes that one too.
void addUsersFolder(Hive& hive) {
  if (!ovl::platform::ovlRoot().empty()) hive.setCompanionDir(ovl::platform::usersHiveParentDir(), 01777);
}

// The hives follow OVL_ROOT and the effective user at the time of the call; handles keep the hive
// they were opened in.
std::shared_ptr<Hive> machineHive() {
  std::string path = ovl::platform::machineHivePath();
  auto& c = hiveCache();
  std::lock_guard<std::mutex> lock(c.mu);
  // One Hive object is shared for as long as the path stays the same. When it changes, only the
  // cache lets go of the old hive; open handles keep it alive through their own shared_ptr.
  if (!c.machine || c.machine->path() != path) {
    // Everyone may read the machine hive, but only its owner may change it.
    c.machine = std::make_shared<Hive>(path, Hive::Kind::Machine, 0644, 0755);
    addUsersFolder(*c.machine);
  }
  return c.machine;
}

std::shared_ptr<Hive> userHive() {
  std::string path = ovl::platform::userHivePath();
  auto& c = hiveCache();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.user || c.user->path() != path) {
    // Unlike the machine hive, the user's file and folder are closed to everyone else, for reading
    // too.
    c.user = std::make_shared<Hive>(path, Hive::Kind::User, 0600, 0700);
    if (::geteuid() == 0) addUsersFolder(*c.user);
  }
  return c.user;
}

// ---- handles ---------------------------------------------------------------------------------

struct HandleTable {
  std::mutex mu;
  // Keyed by the handle's address; the entry's shared_ptr is what keeps an open key alive between
  // calls.
  std::unordered_map<OvlRegKey*, std::shared_ptr<OvlRegKey>> live;
};

HandleTable& handles() {
  // Never freed, so handles can still be used and closed while static objects are being destroyed
  // at exit.
  static auto* t = new HandleTable;
  return *t;
}

HKEY addHandle(std::shared_ptr<OvlRegKey> k) {
  auto& t = handles();
  std::lock_guard<std::mutex> lock(t.mu);
  // The address has to be taken before the move below, which leaves k empty.
  HKEY h = k.get();
  t.live.emplace(h, std::move(k));
  return h;
}

// A key as one call sees it: the hive and key id it acts on (hive null: a merged-view key that
// exists in neither hive yet, i.e. HKEY_CLASSES_ROOT before any class is registered).
struct Ref {
  RootKind root = RootKind::Machine;
  std::shared_ptr<Hive> hive;
  KeyId id = kTopKey;
  // Path below Software\Classes; stays empty for keys of the other two roots.
  Path classPath;
  REGSAM access = 0;
  bool predefined = false;
};

LONG lookupClasses(const Path& rel, std::shared_ptr<Hive>& hive, KeyId& id);

// Turns a handle into a Ref that the call owns. A predefined key gets the hive that is current
// now, an opened key the one it was opened in. Success can still leave r.hive null, but only for
// HKEY_CLASSES_ROOT, so callers that accept that root must test for it.
LONG resolve(HKEY h, Ref& r) {
  if (h == &g_localMachine || h == &g_currentUser || h == &g_classesRoot) {
    r.root = h->root;
    r.predefined = true;
    r.access = KEY_ALL_ACCESS;
    r.id = kTopKey;
    if (h->root == RootKind::Machine) r.hive = machineHive();
    if (h->root == RootKind::User) r.hive = userHive();
    if (h->root == RootKind::Classes) {
      LONG st = lookupClasses({}, r.hive, r.id);
      // Not found is no error here: the merged root is valid even when neither hive has
      // Software\Classes yet. Real storage failures are passed on.
      if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
    }
    return ERROR_SUCCESS;
  }
  if (!h) return ERROR_INVALID_HANDLE;
  std::shared_ptr<OvlRegKey> k;
  {
    auto& t = handles();
    std::lock_guard<std::mutex> lock(t.mu);
    // The handle is searched by address and not dereferenced, so a closed or made-up one gives
    // ERROR_INVALID_HANDLE instead of a read of freed memory.
    auto it = t.live.find(h);
    if (it == t.live.end()) return ERROR_INVALID_HANDLE;
    // This copy keeps the key alive if another thread closes the handle once the lock is released.
    k = it->second;
  }
  r.root = k->root;
  r.hive = k->hive;
  r.id = k->id;
  r.classPath = k->classPath;
  r.access = k->access;
  return ERROR_SUCCESS;
}

// Splits "A\B\C". A leading backslash is a bad path, as on Windows; a trailing one is ignored.
LONG splitPath(LPCSTR sub, Path& out) {
  out.clear();
  // A null or empty path means the key itself and gives an empty list.
  if (!sub || !*sub) return ERROR_SUCCESS;
  if (sub[0] == '\\') return ERROR_BAD_PATHNAME;
  std::string s(sub), cur;
  for (char c : s) {
    if (c == '\\') {
      // An empty component inside the path is refused, so "A\\B" with two backslashes fails, while
      // "A\B\" gives {"A", "B"} because nothing follows its last separator.
      if (cur.empty()) return ERROR_BAD_PATHNAME;
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last component has no separator after it to push it.
  if (!cur.empty()) out.push_back(cur);
  for (const auto& comp : out)
    if (comp.size() > 255) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

Path concat(const Path& a, const Path& b) {
  Path r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Finds the key at `path` from the top of a hive.
LONG findIn(const std::shared_ptr<Hive>& hive, const Path& path, bool& found, KeyId& id) {
  found = false;
  return hive->read([&](Txn& t) {
    auto k = t.walk(kTopKey, path);
    if (k) {
      found = true;
      id = *k;
    }
    return ERROR_SUCCESS;
  });
}

// A merged-view key is the user's when the user's hive has it, else the machine's.
LONG lookupClasses(const Path& rel, std::shared_ptr<Hive>& hive, KeyId& id) {
  Path full = concat(kClassesPath, rel);
  for (auto h : {userHive(), machineHive()}) {
    bool found = false;
    LONG st = findIn(h, full, found, id);
    // A failure in the user's hive ends the search. Going on to the machine hive would present its
    // key as the answer although the user's might hide it.
    if (st != ERROR_SUCCESS) return st;
    if (found) {
      hive = h;
      return ERROR_SUCCESS;
    }
  }
  hive = nullptr;
  return ERROR_FILE_NOT_FOUND;
}

// Runs f in one read of the key's hive while the key still exists; ERROR_KEY_DELETED when it is gone.
template <class F>
LONG readLiveKey(const Ref& r, F&& f) {
  bool alive = false;
  // The existence check and f share one transaction, so the key cannot vanish between them. f
  // hands back its results through its captures and is not run at all when the key is gone.
  LONG st = r.hive->read([&](Txn& t) {
    alive = t.exists(r.id);
    if (alive) f(t);
    return ERROR_SUCCESS;
  });
  if (st != ERROR_SUCCESS) return st;
  return alive ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LONG checkAlive(const Ref& r) {
  // A merged root that is in neither hive has nothing that could have been deleted.
  if (!r.hive) return ERROR_SUCCESS;
  return readLiveKey(r, [](Txn&) {});
}

// Finds the key `sub` below `base`; ERROR_KEY_DELETED when base itself is gone.
LONG locate(const Ref& base, const Path& sub, Ref& out) {
  out = Ref{};
  out.root = base.root;
  if (base.root == RootKind::Classes) {
    // HKEY_CLASSES_ROOT itself cannot be deleted, so only opened class keys are checked.
    if (!base.predefined) {
      LONG st = checkAlive(base);
      if (st != ERROR_SUCCESS) return st;
    }
    out.classPath = concat(base.classPath, sub);
    // With no subkey the handle's own key is meant. A fresh lookup could switch to the other hive
    // if a key of the same path has appeared there since.
    if (sub.empty() && base.hive) {
      out.hive = base.hive;
      out.id = base.id;
      return ERROR_SUCCESS;
    }
    // The search starts again from the top of both hives. A handle to Foo in the machine hive
    // therefore reaches Foo\shell in the user's hive when it exists there.
    return lookupClasses(out.classPath, out.hive, out.id);
  }
  bool found = false, alive = false;
  KeyId id = kTopKey;
  // Existence and walk are one read, which lets a deleted base be told apart from a missing
  // subkey.
  LONG st = base.hive->read([&](Txn& t) {
    alive = t.exists(base.id);
    if (!alive) return ERROR_SUCCESS;
    auto k = t.walk(base.id, sub);
    if (k) {
      found = true;
      id = *k;
    }
    return ERROR_SUCCESS;
  });
  if (st != ERROR_SUCCESS) return st;
  if (!alive) return ERROR_KEY_DELETED;
  if (!found) return ERROR_FILE_NOT_FOUND;
  out.hive = base.hive;
  out.id = id;
  return ERROR_SUCCESS;
}

// Maps a requested mask to plain KEY_ rights. kMaximumAllowed adapts to the caller: with mayWrite
// false it becomes KEY_READ, so such a request is not refused by makeHandle, whereas kGenericAll
// would be.
REGSAM normalizeAccess(REGSAM sam, bool mayWrite) {
  REGSAM r = sam & ~kWow64Bits;
  if (r & kGenericRead) r |= KEY_READ;
  if (r & kGenericExecute) r |= KEY_READ;
  if (r & kGenericWrite) r |= KEY_WRITE;
  if (r & kGenericAll) r |= KEY_ALL_ACCESS;
  if (r & kMaximumAllowed) r |= mayWrite ? KEY_ALL_ACCESS : KEY_READ;
  return r & ~(kGenericRead | kGenericExecute | kGenericWrite | kGenericAll | kMaximumAllowed);
}

// The one place where handles are made. Access is decided here, once: asking for any write right
// on a hive the process may not change fails the whole opening instead of granting less.
LONG makeHandle(const Ref& key, REGSAM sam, PHKEY out) {
  bool mayWrite = key.hive && key.hive->mayWrite();
  REGSAM access = normalizeAccess(sam, mayWrite);
  if ((access & kWriteRights) && !mayWrite) return ERROR_ACCESS_DENIED;
  auto k = std::make_shared<OvlRegKey>();
  k->root = key.root;
  k->hive = key.hive;
  k->id = key.id;
  k->classPath = key.classPath;
  k->access = access;
  *out = addHandle(std::move(k));
  return ERROR_SUCCESS;
}

// The hive and key that a write through `r` changes. A merged-view key that exists nowhere yet
// (only the top of HKEY_CLASSES_ROOT can be such) is made in the machine hive.
LONG writeTarget(Ref& r) {
  // Nothing to do when the key was found. Otherwise this commits a transaction of its own before
  // the caller's write, so the caller must check again that the key exists.
  if (r.hive) return ERROR_SUCCESS;
  auto hive = machineHive();
  KeyId id = kTopKey;
  LONG st = hive->write([&](Txn& t) {
    id = t.create(kTopKey, concat(kClassesPath, r.classPath), nullptr);
    return ERROR_SUCCESS;
  });
  if (st != ERROR_SUCCESS) return st;
  r.hive = hive;
  r.id = id;
  return ERROR_SUCCESS;
}

LONG copyName(const std::string& name, LPSTR buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  // The buffer must also hold the terminator, but the length returned leaves it out: "abc" needs
  // *cch of at least 4 and sets it to 3. When the buffer is too small, neither it nor *cch is
  // changed.
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// A value's data as the A calls hand it out, query and enumeration alike: as Windows does, a text
// stored without its terminating NUL is read with one added, and the NUL counts in its size.
LONG copyData(const Value& v, LPBYTE buf, LPDWORD cb) {
  const bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ;
  const bool addNul = text && !v.data.empty() && v.data.back() != '\0';
  const DWORD size = static_cast<DWORD>(v.data.size() + (addNul ? 1 : 0));
  if (!cb) return ERROR_SUCCESS;
  if (buf && *cb < size) {
    *cb = size;
    return ERROR_MORE_DATA;
  }
  if (buf) {
    std::memcpy(buf, v.data.data(), v.data.size());
    if (addNul) buf[v.data.size()] = 0;
  }
  *cb = size;
  return ERROR_SUCCESS;
}

// Keeps C++ exceptions from crossing the C-style API by turning them into status codes. Locks and
// shared pointers inside f are released on the way out.
template <typename F>
LONG guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    return ERROR_REGISTRY_IO_FAILED;
  }
}

}  // namespace

const HKEY HKEY_CLASSES_ROOT = &g_classesRoot;
const HKEY HKEY_CURRENT_USER = &g_currentUser;
const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  return guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Path sub;
    LONG st = splitPath(lpSubKey, sub);
    if (st != ERROR_SUCCESS) return st;
    Ref base, key;
    // The handle is resolved after the path is parsed, so a malformed path is reported even when
    // the handle is bad too.
    if ((st = resolve(hKey, base)) != ERROR_SUCCESS) return st;
    if ((st = locate(base, sub, key)) != ERROR_SUCCESS) return st;
    if (!key.hive) return ERROR_FILE_NOT_FOUND;
    return makeHandle(key, samDesired, phkResult);
  });
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, void* lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
  return guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Path sub;
    LONG st = splitPath(lpSubKey, sub);
    if (st != ERROR_SUCCESS) return st;
    Ref base, key;
    if ((st = resolve(hKey, base)) != ERROR_SUCCESS) return st;
    st = locate(base, sub, key);
    // An existing key is simply opened; the base handle then needs no right to create subkeys.
    if (st == ERROR_SUCCESS && key.hive) {
      if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
      return makeHandle(key, samDesired, phkResult);
    }
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
    if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;

    // Where the new key goes, and from which existing key the missing part is made.
    std::shared_ptr<Hive> hive;
    KeyId from = kTopKey;
    Path rest;
    if (base.root == RootKind::Classes) {
      // A new class key goes where its closest existing ancestor class key is, the user's first;
      // with none, to the machine, so that a registration by an administrator is machine-wide.
      Path full = concat(base.classPath, sub);
      // Tries ever shorter prefixes, from all but the last component down to one. The full path is
      // left out because locate has just missed it, and the empty prefix because Software\Classes
      // alone does not decide the hive. For Foo\shell\open with only Foo in the user's hive, n is
      // 2 and misses, then 1 and matches, so rest becomes {"shell", "open"} and from is Foo's id.
      for (size_t n = full.size(); n-- > 1 && !hive;) {
        Path prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        for (auto h : {userHive(), machineHive()}) {
          bool found = false;
          KeyId id = kTopKey;
          if ((st = findIn(h, concat(kClassesPath, prefix), found, id)) != ERROR_SUCCESS) return st;
          if (found) {
            hive = h;
            from = id;
            rest.assign(full.begin() + static_cast<std::ptrdiff_t>(n), full.end());
            break;
          }
        }
      }
      if (!hive) {
        // The missing part then includes Software and Classes themselves, as far as they do not
        // exist yet.
        hive = machineHive();
        from = kTopKey;
        rest = concat(kClassesPath, full);
      }
      key.classPath = full;
    } else {
      hive = base.hive;
      from = base.id;
      rest = sub;
    }
    // Checked before the write so that makeHandle cannot refuse write rights after the key has
    // already been made.
    if (!hive->mayWrite()) return ERROR_ACCESS_DENIED;
    KeyId id = kTopKey;
    bool created = false;
    st = hive->write([&](Txn& t) {
      // The starting key was found in an earlier transaction and may be gone by now. For a class
      // key it is an ancestor picked above, not necessarily the caller's own key, hence the
      // different status.
      if (!t.exists(from)) return base.root == RootKind::Classes ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
      id = t.create(from, rest, &created);
      return ERROR_SUCCESS;
    });
    if (st != ERROR_SUCCESS) return st;
    key.root = base.root;
    key.hive = hive;
    key.id = id;
    // created can be false even though locate found nothing: another process may have made the key
    // in between.
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return makeHandle(key, samDesired, phkResult);
  });
}

LONG RegCloseKey(HKEY hKey) {
  // Predefined keys are not in the table, so closing one succeeds and changes nothing.
  if (hKey == &g_localMachine || hKey == &g_currentUser || hKey == &g_classesRoot) return ERROR_SUCCESS;
  return guarded([&]() -> LONG {
    // Declared before the lock and so destroyed after it. Dropping the last reference may destroy
    // a Hive as well, and that must not hold up other threads' handle lookups.
    std::shared_ptr<OvlRegKey> k;  // released outside the table's lock
    auto& t = handles();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.live.find(hKey);
    if (it == t.live.end()) return ERROR_INVALID_HANDLE;
    k = std::move(it->second);
    t.live.erase(it);
    return ERROR_SUCCESS;
  });
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  return guarded([&]() -> LONG {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    Ref r;
    LONG st = resolve(hKey, r);
    if (st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (!r.hive) return ERROR_FILE_NOT_FOUND;
    std::string name = lpValueName ? lpValueName : "";
    std::optional<Value> v;
    st = readLiveKey(r, [&](Txn& t) { v = t.value(r.id, name); });
    if (st != ERROR_SUCCESS) return st;
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = v->type;
    return copyData(*v, lpData, lpcbData);
  });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  return guarded([&]() -> LONG {
    // A null pointer is accepted only with a zero count, which stores an empty value.
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    Ref r;
    LONG st = resolve(hKey, r);
    if (st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // Comes after the access check, so a refused call does not create Software\Classes as a side
    // effect.
    if ((st = writeTarget(r)) != ERROR_SUCCESS) return st;
    std::string name = lpValueName ? lpValueName : "";
    // The bytes are taken exactly as counted, embedded zeros included; dwType does not affect
    // them.
    std::string data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
    return r.hive->write([&](Txn& t) {
      if (!t.exists(r.id)) return ERROR_KEY_DELETED;
      t.setValue(r.id, name, dwType, data);
      return ERROR_SUCCESS;
    });
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
  return guarded([&]() -> LONG {
    Ref r;
    LONG st = resolve(hKey, r);
    if (st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // Unlike RegSetValueExA, this does not create a missing merged root, as there would be no
    // value in it to delete.
    if (!r.hive) return ERROR_FILE_NOT_FOUND;
    std::string name = lpValueName ? lpValueName : "";
    return r.hive->write([&](Txn& t) {
      if (!t.exists(r.id)) return ERROR_KEY_DELETED;
      return t.deleteValue(r.id, name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  });
}

namespace {

// Deletes the key `sub` below hKey: with its subtree, or only when it has no subkeys.
LONG deleteKey(HKEY hKey, LPCSTR lpSubKey, bool tree) {
  Path sub;
  LONG st = splitPath(lpSubKey, sub);
  if (st != ERROR_SUCCESS) return st;
  Ref base, key;
  if ((st = resolve(hKey, base)) != ERROR_SUCCESS) return st;
  // For a class key this picks one hive, the user's first. Only that copy is deleted, and a
  // machine key of the same path shows through afterwards.
  if ((st = locate(base, sub, key)) != ERROR_SUCCESS) return st;
  if (!key.hive) return ERROR_FILE_NOT_FOUND;
  // The top of a hive, and of the merged view, stays.
  if (key.id == kTopKey || (key.root == RootKind::Classes && key.classPath.empty()))
    return ERROR_ACCESS_DENIED;
  if (!key.hive->mayWrite()) return ERROR_ACCESS_DENIED;
  return key.hive->write([&](Txn& t) {
    // Someone else may have deleted the key since locate. With an empty path the handle's own key
    // is gone, otherwise the named subkey is.
    if (!t.exists(key.id)) return sub.empty() ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    // Tested in the same transaction as the deletion, so no subkey can be added in between. Only
    // subkeys in this hive count.
    if (!tree && t.hasChildren(key.id)) return ERROR_ACCESS_DENIED;
    t.deleteTree(key.id, false);
    return ERROR_SUCCESS;
  });
}

}  // namespace

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
  return guarded([&]() -> LONG {
    // Null is refused, but an empty string is let through and deletes the key the handle stands
    // for.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return deleteKey(hKey, lpSubKey, false);
  });
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
  return guarded([&]() -> LONG {
    if (lpSubKey && *lpSubKey) return deleteKey(hKey, lpSubKey, true);
    // No subkey: empty the key itself, which stays.
    Ref r;
    LONG st = resolve(hKey, r);
    if (st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    // A merged root that exists nowhere is already empty.
    if (!r.hive) return ERROR_SUCCESS;
    if (!r.hive->mayWrite()) return ERROR_ACCESS_DENIED;
    return r.hive->write([&](Txn& t) {
      if (!t.exists(r.id)) return ERROR_KEY_DELETED;
      t.deleteTree(r.id, true);
      return ERROR_SUCCESS;
    });
  });
}

// Reads the whole list again on each call and picks one entry, so an index is valid only while the
// subkeys stay the same. A caller that deletes as it goes should keep asking for index 0 or count
// downwards, because later names move up.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPSTR lpClass, LPDWORD lpcchClass, void* lpftLastWriteTime) {
  return guarded([&]() -> LONG {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    Ref r;
    LONG st = resolve(hKey, r);
    if (st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    std::vector<std::string> names;
    if (r.root == RootKind::Classes) {
      if (r.hive && !r.predefined && (st = checkAlive(r)) != ERROR_SUCCESS) return st;
      // The merged view lists the subkeys of both hives, each name once.
      std::vector<std::pair<std::string, std::string>> all;
      // Both hives are walked by path because the handle's id is valid in just one of them.
      Path full = concat(kClassesPath, r.classPath);
      for (auto h : {userHive(), machineHive()}) {
        st = h->read([&](Txn& t) {
          auto k = t.walk(kTopKey, full);
          if (k)
            for (auto& n : t.children(*k)) all.emplace_back(ovl::platform::reg::foldCase(n), n);
          return ERROR_SUCCESS;
        });
        if (st != ERROR_SUCCESS) return st;
      }
      // User names were added first and the sort is stable, so among equal folded names the user's
      // spelling comes first and is the one unique keeps. "Foo" from the user with "foo" and "Bar"
      // from the machine gives "Bar", "Foo".
      std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
      all.erase(std::unique(all.begin(), all.end(), [](auto& a, auto& b) { return a.first == b.first; }),
                all.end());
      for (auto& p : all) names.push_back(p.second);
    } else {
      st = readLiveKey(r, [&](Txn& t) { names = t.children(r.id); });
      if (st != ERROR_SUCCESS) return st;
    }
    if (dwIndex >= names.size()) return ERROR_NO_MORE_ITEMS;
    if ((st = copyName(names[dwIndex], lpName, lpcchName)) != ERROR_SUCCESS) return st;
    // Classes are not stored, so an empty one is reported.
    if (lpClass && lpcchClass && *lpcchClass > 0) {
      lpClass[0] = '\0';
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime) std::memset(lpftLastWriteTime, 0, 8);  // a FILETIME; not kept
    return ERROR_SUCCESS;
  });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return guarded([&]() -> LONG {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    Ref r;
    LONG st = resolve(hKey, r);
    if (st != ERROR_SUCCESS) return st;
    if (!(r.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (!r.hive) return ERROR_NO_MORE_ITEMS;
    std::vector<Value> vals;
    st = readLiveKey(r, [&](Txn& t) { vals = t.values(r.id); });
    if (st != ERROR_SUCCESS) return st;
    if (dwIndex >= vals.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = vals[dwIndex];
    if ((st = copyName(v.name, lpValueName, lpcchValueName)) != ERROR_SUCCESS) return st;
    if (lpType) *lpType = v.type;
    return copyData(v, lpData, lpcbData);
  });
}
