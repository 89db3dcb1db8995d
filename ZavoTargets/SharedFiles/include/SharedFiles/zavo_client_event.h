/* Client telemetry events of the client application (log-upload progress and
 * upgrade steps), packed as one serialized ClientNotifications message of
 * package proto.client_notifications that carries exactly one ClientEvent
 * with exactly one extra-data record.
 *
 * The packers keep no state and may run on any thread at once. On success
 * *out_buffer holds *out_size bytes that the caller owns and releases with
 * zavo_client_event_free; on failure both outputs are 0 and nothing is
 * allocated. */
#ifndef SHAREDFILES_ZAVO_CLIENT_EVENT_H
#define SHAREDFILES_ZAVO_CLIENT_EVENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* EventType values of the two kinds. */
#define ZAVO_CLIENT_EVENT_UPGRADE_EVENT 33
#define ZAVO_CLIENT_EVENT_UPLOAD_LOGS_STATUS 35
/* UpgradeEventType value that carries a failure type. */
#define ZAVO_CLIENT_EVENT_UPGRADE_EVENT_FAILURE 3

/* Filled by the caller: the common part for every event and the part of its
 * event kind, the rest cleared. Texts are zero-terminated UTF-8 owned by the
 * caller for the duration of the call; NULL is allowed. */
typedef struct zavo_client_event_record {
  uint32_t account_id;
  uint32_t user_id;
  uint64_t device_id;
  const char* os_type;
  const char* os_version;
  const char* client_build_num_str;
  uint32_t client_build_number_major;
  uint32_t client_build_number_minor;
  uint32_t client_build_number_patch;
  uint32_t client_build_number_build;
  int32_t current_state; /* ClientState */
  uint64_t epoch_time_ms;
  int32_t reserved; /* not read by the packers */

  int32_t upload_source;     /* UploadLogsSource */
  int32_t upload_state;      /* UploadLogsStateType */
  int32_t upload_error_code; /* UploadLogsErrorCode */
  uint32_t upload_reference_id;
  const char* upload_url;
  const char* curl_error;

  int32_t upgrade_event_type;   /* UpgradeEventType */
  int32_t upgrade_failure_type; /* UpgradeFailureType, only with UPGRADE_EVENT_FAILURE */
  const char* upgrade_details;
  const char* upgrade_download_url;
  const char* upgrade_version;
  const char* upgrade_mode_old;
  const char* upgrade_mode_new;
} zavo_client_event_record;

/* Opaque here: a ClientEventExtraData record of the protobuf-c schema. */
struct Proto__ClientNotifications__ClientEventExtraData;

bool zavo_client_event_pack_upload_logs_status(const zavo_client_event_record* record, uint8_t** out_buffer,
                                               size_t* out_size);
bool zavo_client_event_pack_upgrade(const zavo_client_event_record* record, uint8_t** out_buffer, size_t* out_size);
/* The common packer: the header from the record and one event of event_type
 * holding extra_data as its only extra-data record. */
bool zavo_client_event_pack(const zavo_client_event_record* record, int32_t event_type,
                            struct Proto__ClientNotifications__ClientEventExtraData* extra_data, uint8_t** out_buffer,
                            size_t* out_size);
void zavo_client_event_free(uint8_t* buffer);

#ifdef __cplusplus
}
#endif
#endif
