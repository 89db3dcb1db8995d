/* Addresses, inside the tunnel, of the services a PoP offers (gateway, web
 * server, DNS, ..., authentication server), derived from the service range
 * the PoP announces at registration. Process-wide; written by the worker at
 * registration, read by any thread. */
#ifndef ZAVOLIB_POP_SERVICES_H
#define ZAVOLIB_POP_SERVICES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define POP_SERVICES_NUM 11
#define POP_SERVICE_AUTH 10

/* Range as one 64-bit value: start in the low half, end in the high half,
 * both network byte order. 0 = the default range 10.254.254.0-10.254.254.255. */
uint64_t pop_services_default_range(void);
/* Sets the range (NULL: default) and recomputes addresses 0..9; address 10
 * becomes the configured default authentication server. */
void set_zavo_pop_services_record(const uint64_t* range);
/* True when the range differed from the stored one and was set. */
bool update_pop_services_addresses(uint64_t range);
/* Address n (network byte order), 0 for an index out of range. */
uint32_t get_pop_service_addr(int n);
bool pop_services_is_legacy(void);
/* The default authentication server (network byte order); a setting. */
void set_pop_services_default_auth_addr(uint32_t addr);

#ifdef __cplusplus
}
#endif
#endif
