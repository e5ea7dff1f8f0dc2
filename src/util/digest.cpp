/*
 * Hashes bytes through OpenSSL's EVP interface and writes the digest as hexadecimal. The one-shot
 * functions share digest_hex, while Sha256 holds a context that update feeds in call order and hex
 * closes.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace quorvane::util {

namespace {

std::string to_hex(const unsigned char* d, unsigned n) {
  static const char* hexd = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    // The high half goes first, so the byte 0x2f becomes "2f" and a SHA-256 digest comes to 64
    // characters.
    out += hexd[d[i] >> 4];
    out += hexd[d[i] & 0xF];
  }
  return out;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  // Large enough for any EVP digest; n receives the length really used.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
    throw std::runtime_error("digest failed");
  return to_hex(out, n);
}

}  // namespace

std::string sha1_hex(std::string_view data) { return digest_hex(EVP_sha1(), data); }
std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest init failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Sha256& Sha256::update(std::string_view data) {
  // No separator is added: "ab" then "c" hashes like "abc", so parts that could run together need
  // one from the caller.
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return *this;
}

std::string Sha256::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return to_hex(out, n);
}

}  // namespace quorvane::util
