// SHA-256, the identity of an imported journal: the same bytes give the same identity.
// Computed by OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// The key of a row named by texts as they are stored (UTF-8 without NUL): the SHA-256 in hex of
// the texts, each but the last followed by one NUL byte. Bounded whatever the texts' length;
// both databases compute the same from the stored columns when they move to it.
std::string row_key(const std::vector<std::string_view>& texts);

}  // namespace journals
