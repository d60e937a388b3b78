// SHA-256, the identity of an imported journal: the same bytes give the same identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace journals {

class Sha256 {
  public:
    Sha256();
    void update(const void* data, size_t size);
    std::string hex();  // ends the computation

  private:
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t pending_[64];
    size_t pending_size_ = 0;
    uint64_t total_ = 0;
};

}  // namespace journals
