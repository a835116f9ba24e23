// The registrar: applies a registry script (a tree of keys with default values and named values, the
// variables %NAME% replaced) for registration, or removes what it wrote.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/comerror.h"
#include "platform/registry/registry.h"

namespace ovl::com {

struct RegNode {
  enum Flag {
    Normal,       // created on registration, removed (with its subtree) on removal
    NoRemove,     // created on registration, never removed; only its listed children are removed
    ForceRemove,  // removed with its subtree before it is written again
  };
  Flag flag = Normal;
  std::string key;                                         // one key name; may hold %VARIABLES%
  std::optional<std::string> defaultValue;                 // REG_SZ
  std::vector<std::pair<std::string, std::string>> values;  // named REG_SZ values ("val NAME = s ...")
  std::vector<RegNode> children;
};

using RegVariables = std::map<std::string, std::string>;  // "MODULE" -> "\"/opt/x\""

// Writes the script below root\subKey (subKey may be empty). Stops at the first failure.
HRESULT registrarInstall(HKEY root, const std::string& subKey, const std::vector<RegNode>& script,
                         const RegVariables& vars);
// Removes what the script names; keys that do not exist are no failure.
HRESULT registrarRemove(HKEY root, const std::string& subKey, const std::vector<RegNode>& script,
                        const RegVariables& vars);

// %NAME% replaced from vars; "%%" gives "%". Unknown variables stay as written.
std::string expandVariables(const std::string& text, const RegVariables& vars);

}  // namespace ovl::com
