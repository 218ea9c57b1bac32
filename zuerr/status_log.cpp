/*
 * Formats the caller's message into a fixed buffer, cutting it at 1023 characters, and sends it to
 * syslog followed by the status code and JSON details.
 */
#include "zuerr/status_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace zuerr {

void logFailedStatus(int priority, const zuerr_Status& status, const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(text, sizeof text, format, arguments) < 0)
        text[0] = '\0';
    va_end(arguments);
    syslog(priority, "%s%s(%i,%s)", text, "FAIL", status.code, status.json != nullptr ? status.json : "null");
}

} // namespace zuerr
