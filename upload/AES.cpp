#include "upload/AES.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/core/blockcipher.h"

#ifndef OVL_DEFAULT_CIPHER_KEY
#error "OVL_DEFAULT_CIPHER_KEY must be defined by the build"
#endif

namespace {

constexpr char kDefaultKey[] = OVL_DEFAULT_CIPHER_KEY;
// sizeof counts the closing NUL, hence the - 1. A longer key would be cut by makeKey without
// notice, so the build stops instead.
static_assert(sizeof kDefaultKey - 1 <= AesCipher::kKeySize, "the default cipher key is at most 16 characters");

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Knows upper-case digits only, the form encrypt_string writes; lower-case ones give -1 and make
// decrypt_string fail.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> runCipher(const AesCipher::Key& key, std::string_view data, bool encrypt) {
  if (data.size() % AesCipher::kBlockSize != 0) return std::nullopt;
  const unsigned char iv[AesCipher::kBlockSize] = {};
  ovl::platform::Aes128Cbc cipher(key, iv, encrypt);
  const char* keyError = encrypt ? "Unable to set encryption key in AES\n" : "Unable to set decryption key in AES\n";
  if (!cipher.ready()) {
    std::fputs(keyError, stderr);
    return std::nullopt;
  }
  std::string out;
  try {
    out.resize(data.size());
  } catch (const std::bad_alloc&) {
    std::fputs(encrypt ? "Unable to allocate memory for encrypt_string\n" : "Unable to allocate memory for decrypt_string\n",
               stderr);
    return std::nullopt;
  }
  if (data.empty()) return out;
  if (!cipher.update(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     reinterpret_cast<unsigned char*>(out.data()))) {
    std::fputs(keyError, stderr);
    return std::nullopt;
  }
  return out;
}

}  // namespace

void AesCipher::makeKey(const char* keystr, Key& key) {
  // Clearing first means that a short key is filled up with zero bytes: "abc" gives 3 key bytes
  // and 13 zeros. Beyond 16 characters the rest is ignored, and a null pointer leaves the key all
  // zero.
  std::memset(key, 0, kKeySize);
  if (keystr) std::memcpy(key, keystr, ::strnlen(keystr, kKeySize));
}

std::optional<std::string> AesCipher::encrypt_blocks(const Key& key, std::string_view data) {
  return runCipher(key, data, true);
}

std::optional<std::string> AesCipher::decrypt_blocks(const Key& key, std::string_view data) {
  return runCipher(key, data, false);
}

std::optional<std::string> AesCipher::encrypt_string(const char* in, const char* keystr) const {
  if (in == nullptr || keystr == nullptr) return std::nullopt;
  std::string hex;
  if (!encrypt_hex(in, keystr, hex)) return std::nullopt;
  return hex;
}

bool AesCipher::encrypt_hex(std::string_view plain, const char* keystr, std::string& out) const {
  if (keystr == nullptr) return false;
  plain = plain.substr(0, plain.find('\0'));
  const std::size_t whole = plain.size() / kBlockSize * kBlockSize;
  const std::size_t padded = (plain.size() + kBlockSize - 1) / kBlockSize * kBlockSize;
  Key key;
  makeKey(keystr, key);
  const unsigned char iv[kBlockSize] = {};
  ovl::platform::Aes128Cbc cipher(key, iv, true);
  if (!cipher.ready()) {
    std::fputs("Unable to set encryption key in AES\n", stderr);
    return false;
  }
  const std::size_t at = out.size();
  try {
    out.resize(at + 2 * padded);
  } catch (const std::bad_alloc&) {
    std::fputs("Unable to allocate memory for encrypt_string\n", stderr);
    return false;
  }
  // One context for the whole text, a chunk of blocks at a time through a buffer on the stack, each
  // chunk written out as hex at once; the zero-padded last block from a block of its own.
  unsigned char chunk[4096];
  char* hex = out.data() + at;
  auto put = [&](const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      *hex++ = kHexDigits[bytes[i] >> 4];
      *hex++ = kHexDigits[bytes[i] & 0x0F];
    }
  };
  auto update = [&](const unsigned char* in, std::size_t n) {
    if (!cipher.update(in, n, chunk)) return false;
    put(chunk, n);
    return true;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
  bool ok = true;
  for (std::size_t i = 0; ok && i < whole; i += sizeof chunk) ok = update(p + i, std::min(sizeof chunk, whole - i));
  if (ok && padded > whole) {
    unsigned char last[kBlockSize] = {};
    std::memcpy(last, p + whole, plain.size() - whole);
    ok = update(last, kBlockSize);
  }
  if (!ok) {
    std::fputs("Unable to set encryption key in AES\n", stderr);
    out.resize(at);
    return false;
  }
  return true;
}

std::optional<std::string> AesCipher::decrypt_string(const char* in, const char* keystr) const {
  if (in == nullptr || keystr == nullptr) return std::nullopt;
  const std::string_view hex(in);
  // Whole blocks of two digits per byte; anything else cannot be a cipher text.
  if (hex.size() % (2 * kBlockSize) != 0) return std::nullopt;
  std::string bytes;
  try {
    bytes.resize(hex.size() / 2);
  } catch (const std::bad_alloc&) {
    std::fputs("Unable to allocate memory for decrypt_string\n", stderr);
    return std::nullopt;
  }
  // Byte i comes from digits 2i and 2i + 1, the high half first; one bad digit rejects the whole
  // text.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<char>(hi << 4 | lo);
  }
  Key key;
  makeKey(keystr, key);
  auto plain = decrypt_blocks(key, bytes);
  if (!plain) return std::nullopt;
  // Cuts the zero padding: a text of 5 characters comes back as 16 bytes and is shortened to 5. A
  // text that fills its last block has no zero byte, and the string's own terminator then ends the
  // count.
  plain->resize(std::strlen(plain->c_str()));
  return plain;
}

namespace {

// The key a message is enciphered with, or nullptr when the key text is too long.
const char* messageKey(const std::string& key) {
  if (key.size() > AesCipher::kKeySize) return nullptr;
  // The pointer may lead into key itself, so it is valid only while that string exists unchanged.
  return key.empty() ? kDefaultKey : key.c_str();
}

}  // namespace

bool encryptMsg(const AesCipher& aes, const std::string& plain, std::string& out, const std::string& key) {
  out.clear();
  return appendEncryptedMsg(aes, plain, out, key);
}

bool appendEncryptedMsg(const AesCipher& aes, std::string_view plain, std::string& out, const std::string& key) {
  const char* k = messageKey(key);
  return k != nullptr && aes.encrypt_hex(plain, k, out);
}

bool decryptMsg(const AesCipher& aes, const std::string& cipher, std::string& out, const std::string& key) {
  // As in encryptMsg, out is empty after a failure and must not be the same string as cipher or
  // key.
  out.clear();
  const char* k = messageKey(key);
  if (!k) return false;
  auto r = aes.decrypt_string(cipher.c_str(), k);
  if (!r) return false;
  out = std::move(*r);
  return true;
}
