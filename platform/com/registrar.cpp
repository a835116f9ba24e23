/*
 * Writes or removes the registry keys that a tree of RegNode describes. Both entry points get a
 * base key from withRoot and walk the nodes recursively, passing names and values through
 * expandVariables on the way. Installation stops at the first error and does not undo what it has
 * written. Removal carries on past errors and reports the first one.
 */
#include "platform/com/registrar.h"

namespace ovl::com {

// Works in one pass and does not scan inserted text again, so a percent sign inside a variable's
// value stays literal. With MODULE set to /opt/x, "%MODULE% 100%%" becomes "/opt/x 100%".
std::string expandVariables(const std::string& text, const RegVariables& vars) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = text.find('%', i + 1);
    // A percent sign without a partner is kept, along with the rest of the text.
    if (end == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    if (end == i + 1) {
      out.push_back('%');
    } else {
      auto it = vars.find(text.substr(i + 1, end - i - 1));
      if (it != vars.end())
        out += it->second;
      else
        out.append(text, i, end - i + 1);
    }
    i = end + 1;
  }
  return out;
}

namespace {

// The size passed includes the terminating zero, as REG_SZ data is stored with it.
LONG setString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

// A key or value that is already absent counts as removed, so removal can be repeated.
bool gone(LONG rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

LONG install(HKEY parent, const RegNode& node, const RegVariables& vars) {
  std::string name = expandVariables(node.key, vars);
  if (node.flag == RegNode::ForceRemove) {
    LONG rc = RegDeleteTreeA(parent, name.c_str());
    // If the tree call has already taken the key itself, this call finds nothing, which gone
    // accepts.
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyA(parent, name.c_str());
    if (!gone(rc)) return rc;
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // From here on an error skips the remaining steps but still reaches RegCloseKey.
  if (node.defaultValue) rc = setString(key, "", expandVariables(*node.defaultValue, vars));
  for (size_t i = 0; rc == ERROR_SUCCESS && i < node.values.size(); ++i)
    rc = setString(key, expandVariables(node.values[i].first, vars).c_str(),
                   expandVariables(node.values[i].second, vars));
  for (size_t i = 0; rc == ERROR_SUCCESS && i < node.children.size(); ++i) rc = install(key, node.children[i], vars);
  RegCloseKey(key);
  return rc;
}

// Normal and ForceRemove nodes go with their whole subtree, including keys the script does not
// list. A NoRemove key stays, and just the named values and children of the node are taken out of
// it.
LONG remove(HKEY parent, const RegNode& node, const RegVariables& vars) {
  std::string name = expandVariables(node.key, vars);
  if (node.flag != RegNode::NoRemove) {
    LONG rc = RegDeleteTreeA(parent, name.c_str());
    if (rc == ERROR_SUCCESS) rc = RegDeleteKeyA(parent, name.c_str());
    return gone(rc) ? ERROR_SUCCESS : rc;
  }
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key);
  // Without the key there are no values or children to remove, so absence is success.
  if (rc != ERROR_SUCCESS) return gone(rc) ? ERROR_SUCCESS : rc;
  for (auto& v : node.values) {
    LONG r = RegDeleteValueA(key, expandVariables(v.first, vars).c_str());
    if (!gone(r) && rc == ERROR_SUCCESS) rc = r;
  }
  for (auto& child : node.children) {
    LONG r = remove(key, child, vars);
    if (r != ERROR_SUCCESS && rc == ERROR_SUCCESS) rc = r;
  }
  RegCloseKey(key);
  return rc;
}

// With an empty subKey, out is the caller's own root handle. That is why both callers compare base
// with root before closing it.
HRESULT withRoot(HKEY root, const std::string& subKey, bool create, HKEY& out) {
  if (subKey.empty()) {
    out = root;
    return S_OK;
  }
  LONG rc = create ? RegCreateKeyExA(root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                     nullptr, &out, nullptr)
                   : RegOpenKeyExA(root, subKey.c_str(), 0, KEY_ALL_ACCESS, &out);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // namespace

HRESULT registrarInstall(HKEY root, const std::string& subKey, const std::vector<RegNode>& script,
                         const RegVariables& vars) {
  HKEY base = nullptr;
  HRESULT hr = withRoot(root, subKey, true, base);
  if (FAILED(hr)) return hr;
  LONG rc = ERROR_SUCCESS;
  for (size_t i = 0; rc == ERROR_SUCCESS && i < script.size(); ++i) rc = install(base, script[i], vars);
  if (base != root) RegCloseKey(base);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT registrarRemove(HKEY root, const std::string& subKey, const std::vector<RegNode>& script,
                        const RegVariables& vars) {
  HKEY base = nullptr;
  HRESULT hr = withRoot(root, subKey, false, base);
  // A missing base key means that nothing of the script is left below it.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return S_OK;
  if (FAILED(hr)) return hr;
  LONG rc = ERROR_SUCCESS;
  for (auto& node : script) {
    LONG r = remove(base, node, vars);
    // Keeps the first error while the remaining nodes are still processed.
    if (r != ERROR_SUCCESS && rc == ERROR_SUCCESS) rc = r;
  }
  if (base != root) RegCloseKey(base);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

}  // namespace ovl::com
