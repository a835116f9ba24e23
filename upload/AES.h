// The payload cipher of the statistics protocol: AES-128 in CBC mode with an all-zero
// initialisation vector, over text padded with zero bytes to whole 16-byte blocks; the cipher
// text travels as uppercase hexadecimal digits.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class AesCipher {
 public:
  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kKeySize = 16;
  using Key = unsigned char[kKeySize];

  // in: a NUL-terminated text; keystr: the key text, of which the first 16 bytes are the key (a
  // shorter text is extended with zero bytes). Returns 2n uppercase hex digits for the n bytes of
  // the padded text, or nullopt when the cipher cannot run (a line on stderr says why).
  std::optional<std::string> encrypt_string(const char* in, const char* keystr) const;

  // The same cipher text appended to out, from a text that ends at its first zero byte or at its
  // end, with no copy of it made first; false (out as it was) when the cipher cannot run.
  bool encrypt_hex(std::string_view plain, const char* keystr, std::string& out) const;

  // in: a cipher text as encrypt_string makes it. The plain text ends at its first zero byte, so the
  // sender's padding disappears. nullopt when in is not whole blocks of uppercase hex digits.
  std::optional<std::string> decrypt_string(const char* in, const char* keystr) const;

  // The block layer: data must be a whole number of blocks; the result has the same length.
  static std::optional<std::string> encrypt_blocks(const Key& key, std::string_view data);
  static std::optional<std::string> decrypt_blocks(const Key& key, std::string_view data);

  static void makeKey(const char* keystr, Key& key);
};

// The key rules of the protocol's entry points. key: the key text; empty selects the built-in
// default key; 17 or more characters is refused (false, nothing enciphered). On success out holds
// the cipher text (or the plain text) and the result is true; on failure out is left empty.
bool encryptMsg(const AesCipher& aes, const std::string& plain, std::string& out, const std::string& key);
// encryptMsg that appends the cipher text to out (which is left as it was on failure).
bool appendEncryptedMsg(const AesCipher& aes, std::string_view plain, std::string& out, const std::string& key);
bool decryptMsg(const AesCipher& aes, const std::string& cipher, std::string& out, const std::string& key);
