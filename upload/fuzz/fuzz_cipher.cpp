// Deciphering whatever arrives as a strategy reply: never a crash, and a text that deciphers
// enciphers back to the same cipher text when it held no zero byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "upload/AES.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const AesCipher aes;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string plain;
  if (decryptMsg(aes, input, plain, "")) {
    std::string again;
    if (!encryptMsg(aes, plain, again, "")) std::abort();
    // Equal when the plain text filled its blocks without a zero byte.
    const std::string cut(input.c_str());
    if (plain.size() == cut.size() / 2 && again != cut) std::abort();
  }
  std::string cipher;
  if (!encryptMsg(aes, input, cipher, std::string(input.c_str()).substr(0, 16))) std::abort();
  return 0;
}
