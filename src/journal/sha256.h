// SHA-256, the identity of an imported journal: the same bytes give the same identity.
// Computed by OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace journals {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    std::string hex();  // ends the computation

  private:
    evp_md_ctx_st* context_;
};

// The SHA-256 of a file's bytes in hex, or "" when it cannot be read (errno tells why).
std::string identity_of(const std::string& path);

}  // namespace journals
