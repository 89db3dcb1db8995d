/* Formations (PoP deployments) and environments. */
#ifndef ZAVOLIB_FORMATION_H
#define ZAVOLIB_FORMATION_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t formation_t;
#define FORMATION_PRODUCTION 0u
#define FORMATION_UNKNOWN 24u
#define FORMATION_COUNT 25u
#define ENVIRONMENT_UNKNOWN 6u
#define ENVIRONMENT_COUNT 7u

const char* formation_get_formation_str(formation_t f);
formation_t formation_get_formation_by_address_str(const char* address);
formation_t formation_get_formation_by_formation_str_opt(const char* name);
formation_t formation_get_formation_by_formation_str_prod(const char* name);
formation_t formation_get_formation_by_address_str_ex(const char* address, const char* name);
const char* formation_get_environment_str(uint32_t env);
uint32_t formation_get_environment_by_formation_t(formation_t f);
bool formation_verify_total_formation_strs_and_chars(void);
bool formation_verify_total_environment_strs(void);

#ifdef __cplusplus
}
#endif
#endif
