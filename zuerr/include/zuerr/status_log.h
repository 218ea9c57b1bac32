// The system-log line of a failed status. Every deliverable that logs a
// status writes it in this one form, which monitoring reads:
//
//   <the caller's text>FAIL(<code>,<details JSON, or null when there are none>)
#pragma once

#include "zuerr/status_record.h"

namespace zuerr {

// syslog at priority: the text that format and its arguments make (cut after
// 1023 bytes; the callers' texts are a sentence and at most an instance name
// of 255), then the status in the form above.
void logFailedStatus(int priority, const zuerr_Status& status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

} // namespace zuerr
