#include "peers/statsd/Token.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace statsd {

std::string newToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

Credential credentialOf(std::string_view authorization, const std::string& token) {
  if (authorization.empty()) return Credential::None;
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || authorization.substr(0, kScheme.size()) != kScheme) return Credential::Wrong;
  const std::string_view given = authorization.substr(kScheme.size());
  // Only the length, which every token shares, may show in the time taken.
  if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0)
    return Credential::Wrong;
  return Credential::Valid;
}

}  // namespace statsd
