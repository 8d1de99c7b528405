/* The part of CommonCrypto's error header the third-party libraries use (macOS 11 SDK). */
#ifndef VANTORIA_COMMONCRYPTO_ERROR_H
#define VANTORIA_COMMONCRYPTO_ERROR_H
#include <stdint.h>

typedef int32_t CCStatus;
typedef int32_t CCCryptorStatus;
enum { kCCSuccess = 0 };

#endif
