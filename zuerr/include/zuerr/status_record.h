/* The status record that crosses every C boundary of zukron: library exports,
 * plug-in entry points and plug-in callbacks. Its layout is binary interface
 * with plug-ins built elsewhere; it is repeated, under the same guard, in the
 * plug-in header so that header stands alone. */
#ifndef ZUERR_STATUS_RECORD_DEFINED
#define ZUERR_STATUS_RECORD_DEFINED

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zuerr_Status zuerr_Status;

/* The record's buffer manager: size 0 frees the details, a larger size grows
 * them; false on failure. */
typedef bool (*zuerr_ResizeFn)(zuerr_Status* status, int32_t newSize);

struct zuerr_Status {
    int32_t code;          /* 0 success, negative error, positive warning */
    uint32_t capacity;     /* bytes in the details buffer, 0 when none */
    zuerr_ResizeFn resize; /* the buffer manager of this record */
    char* json;            /* details: one JSON object, NUL, zeros, 'J' in the last byte */
};

#ifdef __cplusplus
}
#endif

#endif /* ZUERR_STATUS_RECORD_DEFINED */
