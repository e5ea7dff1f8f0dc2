// SHA-1 and SHA-256 of byte strings, as lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for keys built from several parts.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(std::string_view data);
  std::string hex();  // finishes the digest; the object is spent afterwards

 private:
  void* ctx_;
};

}  // namespace quorvane::util
