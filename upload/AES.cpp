/*
 * Turns text into upper-case hexadecimal AES-128-CBC cipher text and back. encryptMsg and
 * decryptMsg pick the key and pass C strings to encrypt_string and decrypt_string, which do the
 * zero padding and the hex conversion around the block cipher in runCipher. Both directions must
 * agree on key layout, padding and IV, so a change to one has to be made in the other. Failures
 * come back as an empty optional or false, and no state is kept between calls.
 */
#include "upload/AES.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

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

// Lets unique_ptr free the OpenSSL context on every return path of runCipher.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One routine for both directions. The data must be whole blocks of 16 bytes, and the result has
// the same length.
std::optional<std::string> runCipher(const AesCipher::Key& key, std::string_view data, bool encrypt) {
  if (data.size() % AesCipher::kBlockSize != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[AesCipher::kBlockSize] = {};
  const char* keyError = encrypt ? "Unable to set encryption key in AES\n" : "Unable to set decryption key in AES\n";
  // OpenSSL's own padding is on by default and has to be turned off: it would add a block when
  // enciphering and look for padding bytes when deciphering, while the callers here pad with
  // zeros.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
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
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1 || static_cast<std::size_t>(n + tail) != data.size()) {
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
  std::string plain;
  try {
    plain.assign(in);
    // Rounds the length up to whole blocks: 5 gives (5 + 15) / 16 * 16 = 16, 16 stays 16 and 17
    // gives 32. An empty text stays empty and ends as an empty cipher text.
    plain.resize((plain.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  } catch (const std::bad_alloc&) {
    std::fputs("Unable to allocate memory for encrypt_string\n", stderr);
    return std::nullopt;
  }
  Key key;
  makeKey(keystr, key);
  auto bytes = encrypt_blocks(key, plain);
  if (!bytes) return std::nullopt;
  std::string hex;
  try {
    hex.reserve(bytes->size() * 2);
  } catch (const std::bad_alloc&) {
    std::fputs("Unable to allocate memory for encrypt_string\n", stderr);
    return std::nullopt;
  }
  // The bytes are read as unsigned, since a negative value shifted right would index outside
  // kHexDigits. 0xAF becomes "AF", so each block takes 32 digits.
  for (unsigned char b : *bytes) {
    hex.push_back(kHexDigits[b >> 4]);
    hex.push_back(kHexDigits[b & 0x0F]);
  }
  return hex;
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
  // Cleared first, so out is empty after any failure. For the same reason out must not be the same
  // string as plain or key, which are read afterwards.
  out.clear();
  const char* k = messageKey(key);
  if (!k) return false;
  // Passed as a C string, so a NUL inside plain ends the message there.
  auto r = aes.encrypt_string(plain.c_str(), k);
  if (!r) return false;
  out = std::move(*r);
  return true;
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
