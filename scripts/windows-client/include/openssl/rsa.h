// Stands in for OpenSSL's header in the test client, which is built without OpenSSL: crypt.h only
// needs the RSA type's name, and crypt_shim.cpp supplies what the client calls.
#pragma once
#define OPENSSL_VERSION_NUMBER 0x30000000L
typedef struct rsa_st RSA;
