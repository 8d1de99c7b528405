/* CommonCrypto's random source: CCRandomGenerateBytes lives in libSystem (macOS 10.10 and later). */
#ifndef VANTORIA_COMMONCRYPTO_RANDOM_H
#define VANTORIA_COMMONCRYPTO_RANDOM_H
#include <stddef.h>
#include <CommonCrypto/CommonCryptoError.h>

#ifdef __cplusplus
extern "C" {
#endif
typedef CCCryptorStatus CCRNGStatus;
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
#ifdef __cplusplus
}
#endif

#endif
