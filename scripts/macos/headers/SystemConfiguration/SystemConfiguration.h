/* The part of SystemConfiguration the third-party libraries use. */
#ifndef VANTORIA_SYSTEM_CONFIGURATION_H
#define VANTORIA_SYSTEM_CONFIGURATION_H
#include <SystemConfiguration/SCDynamicStoreCopySpecific.h>
#endif
