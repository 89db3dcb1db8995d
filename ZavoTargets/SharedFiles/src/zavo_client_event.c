/* Client telemetry event packers (protobuf-c). Every message record lives on
 * the stack for the call; only the returned buffer outlives it. */
#include "SharedFiles/zavo_client_event.h"

#include <stdlib.h>

#include "client_notifications.pb-c.h"

static char* text_or_empty(const char* s) { return (char*)(s ? s : ""); }

/* Absent for NULL and for the empty text. */
static char* text_or_absent(const char* s) { return (char*)(s && s[0] ? s : NULL); }

static void clear_outputs(uint8_t** out_buffer, size_t* out_size) {
  *out_buffer = NULL;
  *out_size = 0;
}

bool zavo_client_event_pack(const zavo_client_event_record* record, int32_t event_type,
                            Proto__ClientNotifications__ClientEventExtraData* extra_data, uint8_t** out_buffer,
                            size_t* out_size) {
  if (!record || !extra_data || !out_buffer || !out_size) return false;
  clear_outputs(out_buffer, out_size);

  Proto__ClientNotifications__ClientEvent event = PROTO__CLIENT_NOTIFICATIONS__CLIENT_EVENT__INIT;
  Proto__ClientNotifications__ClientEventExtraData* extras[1] = {extra_data};
  event.has_current_state = 1;
  event.current_state = (Proto__ClientNotifications__ClientState)record->current_state;
  event.has_event_type = 1;
  event.event_type = (Proto__ClientNotifications__EventType)event_type;
  event.has_epoch_time_ms = 1;
  event.epoch_time_ms = record->epoch_time_ms;
  event.n_extra_data = 1;
  event.extra_data = extras;

  Proto__ClientNotifications__ClientNotifications msg = PROTO__CLIENT_NOTIFICATIONS__CLIENT_NOTIFICATIONS__INIT;
  Proto__ClientNotifications__ClientEvent* events[1] = {&event};
  msg.has_account_id = 1;
  msg.account_id = record->account_id;
  msg.has_user_id = 1;
  msg.user_id = record->user_id;
  msg.has_device_id = 1;
  msg.device_id = record->device_id;
  msg.os_type = text_or_empty(record->os_type);
  msg.os_version = text_or_empty(record->os_version);
  msg.client_build_num_str = text_or_empty(record->client_build_num_str);
  msg.has_client_build_number_major = 1;
  msg.client_build_number_major = record->client_build_number_major;
  msg.has_client_build_number_minor = 1;
  msg.client_build_number_minor = record->client_build_number_minor;
  msg.has_client_build_number_patch = 1;
  msg.client_build_number_patch = record->client_build_number_patch;
  msg.has_client_build_number_build = 1;
  msg.client_build_number_build = record->client_build_number_build;
  msg.n_events = 1;
  msg.events = events;

  size_t size = proto__client_notifications__client_notifications__get_packed_size(&msg);
  if (size == 0) return false;
  uint8_t* buffer = malloc(size);
  if (!buffer) return false;
  if (proto__client_notifications__client_notifications__pack(&msg, buffer) != size) {
    free(buffer);
    return false;
  }
  *out_buffer = buffer;
  *out_size = size;
  return true;
}

bool zavo_client_event_pack_upload_logs_status(const zavo_client_event_record* record, uint8_t** out_buffer,
                                               size_t* out_size) {
  if (!record || !out_buffer || !out_size) return false;
  clear_outputs(out_buffer, out_size);

  Proto__ClientNotifications__UploadLogsEventData data = PROTO__CLIENT_NOTIFICATIONS__UPLOAD_LOGS_EVENT_DATA__INIT;
  data.has_source = 1;
  data.source = (Proto__ClientNotifications__UploadLogsSource)record->upload_source;
  data.has_state = 1;
  data.state = (Proto__ClientNotifications__UploadLogsStateType)record->upload_state;
  data.has_error_code = 1;
  data.error_code = (Proto__ClientNotifications__UploadLogsErrorCode)record->upload_error_code;
  data.has_reference_id = 1;
  data.reference_id = record->upload_reference_id;
  data.upload_url = text_or_empty(record->upload_url);
  data.curl_error = text_or_empty(record->curl_error);

  Proto__ClientNotifications__ClientEventExtraData extra = PROTO__CLIENT_NOTIFICATIONS__CLIENT_EVENT_EXTRA_DATA__INIT;
  extra.upload_logs_event_data = &data;
  return zavo_client_event_pack(record, ZAVO_CLIENT_EVENT_UPLOAD_LOGS_STATUS, &extra, out_buffer, out_size);
}

bool zavo_client_event_pack_upgrade(const zavo_client_event_record* record, uint8_t** out_buffer, size_t* out_size) {
  if (!out_buffer || !record || !out_size) return false;
  clear_outputs(out_buffer, out_size);

  Proto__ClientNotifications__UpgradeEventData data = PROTO__CLIENT_NOTIFICATIONS__UPGRADE_EVENT_DATA__INIT;
  data.has_upgrade_event_type = 1;
  data.upgrade_event_type = (Proto__ClientNotifications__UpgradeEventType)record->upgrade_event_type;
  if (record->upgrade_event_type == ZAVO_CLIENT_EVENT_UPGRADE_EVENT_FAILURE) {
    data.has_upgrade_failure_type = 1;
    data.upgrade_failure_type = (Proto__ClientNotifications__UpgradeFailureType)record->upgrade_failure_type;
  }
  data.upgrade_details = text_or_absent(record->upgrade_details);
  data.upgrade_download_url = text_or_absent(record->upgrade_download_url);
  data.upgrade_version = text_or_absent(record->upgrade_version);
  data.upgrade_mode_old = text_or_absent(record->upgrade_mode_old);
  data.upgrade_mode_new = text_or_absent(record->upgrade_mode_new);

  Proto__ClientNotifications__ClientEventExtraData extra = PROTO__CLIENT_NOTIFICATIONS__CLIENT_EVENT_EXTRA_DATA__INIT;
  extra.upgrade_event_data = &data;
  return zavo_client_event_pack(record, ZAVO_CLIENT_EVENT_UPGRADE_EVENT, &extra, out_buffer, out_size);
}

void zavo_client_event_free(uint8_t* buffer) { free(buffer); }
