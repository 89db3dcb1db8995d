/* The posture kit: which security products are installed on this machine and
 * in what state, behind four calls that take and return JSON as wide strings
 * (wchar_t, 4-byte units). Every string the kit returns, also on failure, is
 * released with zavo_posture_kit_free. Negative results are failures; see
 * README.md for the requests, the answers and the codes. */
#ifndef ZAVO_POSTURE_KIT_H
#define ZAVO_POSTURE_KIT_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZAVO_POSTURE_KIT_EXPORT __attribute__((visibility("default")))

enum zavo_posture_kit_code {
  ZAVO_POSTURE_KIT_OK = 0,
  ZAVO_POSTURE_KIT_E_NOT_SET_UP = -1,
  ZAVO_POSTURE_KIT_E_ALREADY_SET_UP = -2,
  ZAVO_POSTURE_KIT_E_INVALID_ARGUMENT = -3,
  ZAVO_POSTURE_KIT_E_BAD_JSON = -4,
  ZAVO_POSTURE_KIT_E_BAD_REQUEST = -5,
  ZAVO_POSTURE_KIT_E_UNKNOWN_METHOD = -6,
  ZAVO_POSTURE_KIT_E_UNKNOWN_CATEGORY = -7,
  ZAVO_POSTURE_KIT_E_UNKNOWN_SIGNATURE = -8,
  ZAVO_POSTURE_KIT_E_METHOD_NOT_APPLICABLE = -9,
  ZAVO_POSTURE_KIT_E_SOURCE_UNREADABLE = -10,
  ZAVO_POSTURE_KIT_E_BAD_CONFIG = -11,
  ZAVO_POSTURE_KIT_E_CATALOG_INVALID = -12,
  ZAVO_POSTURE_KIT_E_CATALOG_UNTRUSTED = -13,
  ZAVO_POSTURE_KIT_E_INTERNAL = -14
};

ZAVO_POSTURE_KIT_EXPORT int zavo_posture_kit_setup(const wchar_t* config, wchar_t** result);
ZAVO_POSTURE_KIT_EXPORT int zavo_posture_kit_invoke(const wchar_t* request, wchar_t** response);
ZAVO_POSTURE_KIT_EXPORT void zavo_posture_kit_free(wchar_t* text);
ZAVO_POSTURE_KIT_EXPORT int zavo_posture_kit_teardown(void);

#ifdef __cplusplus
}
#endif

#endif
