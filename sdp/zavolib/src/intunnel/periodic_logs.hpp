// Periodic log sender: the body of the "periodic logs" thread. It asks the host
// for its log folder, uploads every regular file in it (one at a time, see
// log_upload.hpp) and removes each file the service took.
//
// The folder comes from the host, while the library may run as root: the
// folder must not be writable by group or others and must belong to root or to
// this process's user; each entry is opened with O_NOFOLLOW and taken only
// when it is a regular file owned by the folder's owner. Everything else
// (symbolic links, FIFOs, devices, sub-folders, files of other users) is left
// alone and logged.
#pragma once

struct context;

namespace zavo::zavolib {

// One run over the folder (what the thread body does), on the caller's thread.
void sendPeriodicLogs(context* ctx);

}  // namespace zavo::zavolib

extern "C" {
// Thread body for zavo_start_thread: the record's argument is the context.
// Clears the record's running flag as its last step; returns NULL.
void* send_logs_proc(void* record);
}
