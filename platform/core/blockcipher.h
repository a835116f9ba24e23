// AES-128 in CBC mode without padding, from the system's cipher library (OpenSSL here, CNG on
// Windows). The chaining goes on from one call of update to the next, so a long text can be run a
// chunk at a time.
#pragma once
#include <cstddef>
#include <memory>

namespace ovl::platform {

class Aes128Cbc {
 public:
  static constexpr std::size_t kBlock = 16;
  Aes128Cbc(const unsigned char (&key)[kBlock], const unsigned char (&iv)[kBlock], bool encrypt);
  ~Aes128Cbc();
  Aes128Cbc(const Aes128Cbc&) = delete;
  Aes128Cbc& operator=(const Aes128Cbc&) = delete;

  // False when the library would not take the key.
  bool ready() const { return impl_ != nullptr; }
  // n is a whole number of blocks; out has room for n bytes (it may be in).
  bool update(const unsigned char* in, std::size_t n, unsigned char* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovl::platform
