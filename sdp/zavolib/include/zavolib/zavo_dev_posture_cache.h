/* Device-posture cache: the last packed posture report, kept in a signed
 * file ("dp_cache") so that a later connection can send it without
 * collecting again. Two locations: 0 System, 1 User; writes and clears go to
 * both, reads come from the one set last. Log module "dpCache".
 *
 * The digest key is a random per-installation key in a root-only file
 * (zavo_dp_cache_key_path()); a process that cannot read it neither writes
 * nor trusts the cache. */
#ifndef ZAVOLIB_ZAVO_DEV_POSTURE_CACHE_H
#define ZAVOLIB_ZAVO_DEV_POSTURE_CACHE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DP_CACHE_LOCATION_SYSTEM 0
#define DP_CACHE_LOCATION_USER 1

void set_dp_cache_location(const char* folder, int type);
void set_dp_cache_device_id(const char* device_id);
void write_dp_to_cache(const uint8_t* pb, int32_t pb_len, uint32_t version, uint64_t products);
/* Copies the cached report into pb_data (capacity bytes) and sets *pb_len
 * when the current location holds a valid entry for the request; otherwise
 * leaves both untouched. A stored report larger than the capacity counts as
 * invalid (the cache is cleared). */
void read_dp_from_cache(uint8_t* pb_data, size_t capacity, int32_t* pb_len, uint32_t version, uint64_t products);
void clear_dp_cache(void);

#ifdef __cplusplus
}
#endif
#endif
