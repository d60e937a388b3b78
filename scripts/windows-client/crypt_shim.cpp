// The test client is built without OpenSSL (Debian has none for mingw-w64), so lib/crypt.cpp is
// left out and these stand in for the three of its functions the client calls. They verify
// nothing and say so: a file or text whose signature must be checked is refused, never accepted
// unchecked. The test bed gives the client its programs as files already in place, which the
// client does not check again, so no run depends on a signature.
#include "crypt.h"

#include "error_numbers.h"

int check_file_signature2(const char*, const char*, const char*, bool& answer) {
    answer = false;
    return ERR_NULL;
}

int check_string_signature2(const char*, const char*, const char*, bool& answer) {
    answer = false;
    return ERR_NULL;
}

int cert_verify_file(CERT_SIGS*, const char*, const char*) { return 0; }
