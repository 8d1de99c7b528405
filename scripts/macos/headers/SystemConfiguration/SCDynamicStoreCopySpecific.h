/* The one SystemConfiguration call libcurl makes at start-up, with the CoreFoundation types it
   needs; the framework's stub lists it in exports/SystemConfiguration.txt. */
#ifndef VANTORIA_SC_DYNAMIC_STORE_COPY_SPECIFIC_H
#define VANTORIA_SC_DYNAMIC_STORE_COPY_SPECIFIC_H

#ifdef __cplusplus
extern "C" {
#endif
typedef const void *CFTypeRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef const struct __SCDynamicStore *SCDynamicStoreRef;
void CFRelease(CFTypeRef cf);
CFDictionaryRef SCDynamicStoreCopyProxies(SCDynamicStoreRef store);
#ifdef __cplusplus
}
#endif

#endif
