/* Flat interface of the connect-time measure (zavo::rt::TimeMeasure behind an
 * opaque pointer). Every function does nothing for a NULL measure. */
#ifndef ZAVOLIB_TIME_MEASURE_H
#define ZAVOLIB_TIME_MEASURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new, empty measure without names; NULL (logged) when it cannot be made. */
void* time_measure_create_context(void);
/* Names the entries with connect_time_event_name_fn. */
void time_measure_init_context(void* measure);
void time_measure_destroy_context(void* measure);
void time_measure_add_timepoint(void* measure, uint32_t id);
/* Logs the measure's text on "zavoapi", one line per text line. */
void time_measure_print(void* measure);
/* The ConnectTimeIds name of an id, or NULL for ids outside the enumeration. */
const char* connect_time_event_name_fn(uint32_t id);

#ifdef __cplusplus
}
#endif

#endif /* ZAVOLIB_TIME_MEASURE_H */
