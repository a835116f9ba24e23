#include "platform/core/libloader.h"

#include <cstring>
#include <string>

#include "platform/core/knownfolders.h"

namespace ovl::platform {

HMODULE loadOwnLibrary(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const bool bare = std::strpbrk(fileName, "/\\:") == nullptr;
  const std::string path = bare ? moduleDir() + "\\" + fileName : std::string(fileName);
  return LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace ovl::platform
