// ovlctl reg: read and write the registry.
//   reg query KEY            one line per value: NAME<TAB>TYPE<TAB>DATA ("(default)" for the default value)
//   reg query KEY NAME       the value's data alone (REG_MULTI_SZ: one item per line)
//   reg set KEY NAME TYPE DATA   (REG_MULTI_SZ: ITEM... ; REG_BINARY: hex digits)
//   reg delete KEY [NAME]    the value, or the key with its subtree
// Exit status: 0 done, 1 the key or value does not exist, 2 usage error or failure.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tools/ovlctl/commands.h"
#include "tools/ovlctl/errors.h"
#include "tools/ovlctl/help.h"

namespace {

using ovlctl::kFailed;
using ovlctl::kOk;
constexpr int kNotFound = ovlctl::kNotThere;

int usage(const std::string& cmd, const std::string& why) { return ovlctl::usageError("reg", cmd, why); }

// Only ERROR_FILE_NOT_FOUND counts as an absent key or value; access errors and the rest become
// kFailed, so the exit status tells the two apart.
int fail(const std::string& what, LONG st) {
  std::fprintf(stderr, "ovlctl reg: %s: %s\n", what.c_str(), ovlctl::win32Text(static_cast<DWORD>(st)).c_str());
  return st == ERROR_FILE_NOT_FOUND ? kNotFound : kFailed;
}

// Folds ASCII letters only, so the result does not depend on the locale. Both strings have to end
// together: "HKLMX" against "HKLM" stops at index 4 with a character of a left over and yields
// false.
bool sameNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return i == a.size() && !b[i];
}

struct RootName {
  const char *shortName, *longName;
  HKEY key;
};
const RootName kRoots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                           {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                           {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}};

// "HKLM\SOFTWARE\X" or "HKLM/SOFTWARE/X" -> HKEY_LOCAL_MACHINE and "SOFTWARE\X". A key that
// starts with a root's name run together with more (the shell ate the backslashes of
// HKLM\SOFTWARE\X written unquoted) sets `eaten`.
bool parseKey(std::string text, HKEY& root, std::string& sub, bool& eaten) {
  for (char& c : text)
    if (c == '/') c = '\\';
  // With no separator, find gives npos: head becomes the whole text and sub stays empty, which
  // stands for the root key itself.
  auto slash = text.find('\\');
  std::string head = text.substr(0, slash);
  sub = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  eaten = false;
  for (const auto& r : kRoots) {
    if (sameNoCase(head, r.shortName) || sameNoCase(head, r.longName)) {
      root = r.key;
      return true;
    }
  }
  // Reached only when head is no root name. For HKLMSOFTWAREX the first four characters match HKLM
  // and more follow, so eaten is set; the result is still false and only the caller's message
  // changes.
  for (const auto& r : kRoots)
    for (const char* name : {r.longName, r.shortName})
      if (head.size() > std::strlen(name) && sameNoCase(head.substr(0, std::strlen(name)), name)) eaten = true;
  return false;
}

struct TypeName {
  DWORD type;
  const char* name;
};
// Used in both directions: typeName looks up the name for output, and set looks up the number for
// a name typed by the user.
constexpr TypeName kTypes[] = {{REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},
                               {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                               {REG_DWORD, "REG_DWORD"},       {REG_MULTI_SZ, "REG_MULTI_SZ"}};

std::string typeName(DWORD type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  std::string r = "REG_TYPE_";
  return r += std::to_string(type);
}

std::string hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  // The bytes must be unsigned here; a negative char would make c >> 4 a negative index into
  // digits.
  for (unsigned char c : data) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

// Splits at the NULs. For the bytes a NUL b NUL NUL it takes "a" at 0 and "b" at 2, then finds a
// NUL right at 4 and stops. Data that lacks its closing NULs is accepted too: the last item then
// runs to the end of the data.
std::vector<std::string> multiItems(const std::string& data) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    if (end == pos) break;  // the empty item that ends the list
    items.push_back(data.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// The data as text; MULTI_SZ items joined by `sep`.
std::string render(DWORD type, const std::string& data, const char* sep) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return data.substr(0, data.find('\0'));
    case REG_DWORD:
      // The bytes are stored lowest first: 01 02 00 00 gives 1 + 2 * 256 = 513. A DWORD value of
      // another length has no such reading and falls back to hex. The top byte is widened to
      // unsigned before the shift, since 0x80 and above shifted by 24 would not fit an int.
      if (data.size() == 4) {
        auto b = reinterpret_cast<const unsigned char*>(data.data());
        std::uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return std::to_string(v);
      }
      return hex(data);
    case REG_MULTI_SZ: {
      std::string r;
      auto items = multiItems(data);
      for (size_t i = 0; i < items.size(); ++i) r += (i ? sep : "") + items[i];
      return r;
    }
    default:
      return hex(data);
  }
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

std::string valueLabel(const std::string& name) { return name.empty() ? "(default)" : name; }

int query(const std::string& keyText, HKEY root, const std::string& sub, const std::string* name) {
  Key k;
  LONG st = RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &k.h);
  if (st != ERROR_SUCCESS) return fail(keyText, st);
  if (name) {
    DWORD type = 0, size = 0;
    st = RegQueryValueExA(k.h, name->c_str(), nullptr, &type, nullptr, &size);
    std::string data;
    // The value may grow between the two calls: ask again while it does.
    while (st == ERROR_SUCCESS || st == ERROR_MORE_DATA) {
      data.assign(size, '\0');
      DWORD got = size;
      st = RegQueryValueExA(k.h, name->c_str(), nullptr, &type,
                            reinterpret_cast<LPBYTE>(data.data()), &got);
      if (st == ERROR_SUCCESS) {
        data.resize(got);
        break;
      }
      // On ERROR_MORE_DATA got holds the size now needed, which the next round allocates.
      size = got;
    }
    if (st != ERROR_SUCCESS) return fail(keyText + ": value \"" + *name + "\"", st);
    std::printf("%s\n", render(type, data, "\n").c_str());
    return kOk;
  }
  std::vector<char> nameBuf(16384);
  for (DWORD i = 0;; ++i) {
    DWORD cch = static_cast<DWORD>(nameBuf.size()), type = 0, size = 0;
    st = RegEnumValueA(k.h, i, nameBuf.data(), &cch, nullptr, &type, nullptr, &size);
    if (st == ERROR_NO_MORE_ITEMS) break;
    if (st != ERROR_SUCCESS) return fail(keyText, st);
    std::string data(size, '\0');
    // The first call overwrote cch with the length of the name, so the full buffer size has to be
    // restored before the second.
    cch = static_cast<DWORD>(nameBuf.size());
    st = RegEnumValueA(k.h, i, nameBuf.data(), &cch, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()),
                       &size);
    if (st != ERROR_SUCCESS) return fail(keyText, st);
    data.resize(size);
    // List items are joined by ';' here so that a REG_MULTI_SZ does not spread over several lines;
    // the single-value query joins them by line breaks.
    std::printf("%s\t%s\t%s\n", valueLabel(std::string(nameBuf.data(), cch)).c_str(), typeName(type).c_str(),
                render(type, data, ";").c_str());
  }
  return kOk;
}

bool parseDword(const std::string& s, std::string& out) {
  // strtoull accepts a sign and wraps a negative number round, so signs are refused up front.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);  // decimal, or 0x hex
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  out.clear();
  // Lowest byte first, the order render reads back: 513 becomes 01 02 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return true;
}

bool parseHex(const std::string& s, std::string& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Digits are read in pairs, so an odd count is refused. An empty text passes and gives empty
  // data.
  if (s.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

int set(const std::string& keyText, HKEY root, const std::string& sub, const Args& args) {
  // Relies on cmdReg having checked that there are at least four words; args[3] is the type and
  // the data starts at args[4].
  const std::string& name = args[2];
  DWORD type = REG_NONE;
  bool known = false;
  for (const auto& t : kTypes) {
    // REG_NONE is in the table for printing only and cannot be set.
    if (t.type != REG_NONE && sameNoCase(args[3], t.name)) {
      type = t.type;
      known = true;
    }
  }
  if (!known) return usage("set", "unknown type '" + args[3] + "'");
  std::string data;
  if (type == REG_MULTI_SZ) {
    for (size_t i = 4; i < args.size(); ++i) {
      // An empty item would read as the end of the list and hide the items after it.
      if (args[i].empty()) return usage("set", "REG_MULTI_SZ items cannot be empty");
      data += args[i];
      data += '\0';
    }
    // The extra NUL ends the list: items a and b are stored as a NUL b NUL NUL, and no items at
    // all as a single NUL.
    data += '\0';
  } else {
    if (args.size() != 5) return usage("set", "set needs KEY NAME TYPE DATA");
    const std::string& text = args[4];
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      data = text;
      data += '\0';
    } else if (type == REG_DWORD) {
      if (!parseDword(text, data)) return usage("set", "not a 32-bit unsigned number: '" + text + "'");
    } else if (!parseHex(text, data)) {
      return usage("set", "not hexadecimal bytes: '" + text + "'");
    }
  }
  Key k;
  // The data is complete and checked before this point, so a usage error leaves no new key behind.
  // An existing key is simply opened.
  LONG st = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr,
                            &k.h, nullptr);
  if (st != ERROR_SUCCESS) return fail(keyText, st);
  st = RegSetValueExA(k.h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  if (st != ERROR_SUCCESS) return fail(keyText + ": value \"" + name + "\"", st);
  return kOk;
}

int erase(const std::string& keyText, HKEY root, const std::string& sub, const std::string* name) {
  if (name) {
    Key k;
    LONG st = RegOpenKeyExA(root, sub.c_str(), 0, KEY_SET_VALUE, &k.h);
    if (st != ERROR_SUCCESS) return fail(keyText, st);
    st = RegDeleteValueA(k.h, name->c_str());
    if (st != ERROR_SUCCESS) return fail(keyText + ": value \"" + *name + "\"", st);
    return kOk;
  }
  // HKLM alone and HKLM with a trailing backslash both arrive here with nothing but backslashes,
  // or nothing at all, in sub; without this test the tree deletion would be aimed at the root
  // itself.
  if (sub.find_first_not_of('\\') == std::string::npos) return usage("delete", "a root key cannot be deleted");
  LONG st = RegDeleteTreeA(root, sub.c_str());
  if (st != ERROR_SUCCESS) return fail(keyText, st);
  return kOk;
}

}  // namespace

int cmdReg(const Args& argsIn) {
  Args args = argsIn;
  // The commands take no options; a "--" after the command word is only a separator.
  if (args.size() > 1 && args[1] == "--") args.erase(args.begin() + 1);
  if (args.empty()) return usage("", "missing command");
  const std::string& cmd = args[0];
  if (cmd != "query" && cmd != "set" && cmd != "delete") return usage("", "unknown command '" + cmd + "'");
  if (args.size() < 2) return usage(cmd, "missing KEY");
  // Taken after the erase above, which shifts the later words down and would invalidate a
  // reference to args[1].
  const std::string& keyText = args[1];
  HKEY root = nullptr;
  std::string sub;
  bool eaten = false;
  if (!parseKey(keyText, root, sub, eaten)) {
    if (eaten)
      return usage(cmd, "unknown root in '" + keyText +
                            "': were its backslashes taken by the shell? Quote the key ('HKLM\\SOFTWARE\\...') "
                            "or write it with / (HKLM/SOFTWARE/...)");
    return usage(cmd, "unknown root in '" + keyText + "' (HKLM, HKCU or HKCR)");
  }
  if (cmd == "query") {
    if (args.size() > 3) return usage(cmd, "query takes KEY [NAME]");
    // A NAME given as an empty string arrives as a pointer to that string and means the default
    // value, while null asks for the whole listing.
    return query(keyText, root, sub, args.size() == 3 ? &args[2] : nullptr);
  }
  if (cmd == "set") {
    if (args.size() < 4) return usage(cmd, "set needs KEY NAME TYPE DATA");
    return set(keyText, root, sub, args);
  }
  if (args.size() > 3) return usage(cmd, "delete takes KEY [NAME]");
  // An empty NAME deletes just the default value; only leaving NAME out removes the key and its
  // subtree.
  return erase(keyText, root, sub, args.size() == 3 ? &args[2] : nullptr);
}
