/*
 * Hashes bytes with SHA-256 through one OpenSSL context, fed in pieces and ended once as 64
 * lowercase hex digits. The key of a row's texts and the identity of a file's contents are both
 * made this way.
 */
#include "journal/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

namespace journals {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(const void* data, size_t size) {
    if (size) EVP_DigestUpdate(context_, data, size);
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

std::string row_key(const std::vector<std::string_view>& texts) {
    Sha256 hash;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The one byte is the empty literal's own terminating NUL. Without it "ab", "c" and "a",
        // "bc" would give the same key.
        if (i > 0) hash.update("", 1);
        hash.update(texts[i].data(), texts[i].size());
    }
    return hash.hex();
}

std::string identity_of(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "";
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0)
        hash.update(buffer.data(), n);
    const bool failed = std::ferror(file) != 0;
    // fclose may change errno, which the caller reads for the reason of a failed read.
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    return failed ? "" : hash.hex();
}

}  // namespace journals
