/* The buffer manager an application gives the status records it hands to
 * the libraries (size 0 frees the details, a larger size grows them), for the
 * programs of install_tree_test.sh. */
#ifndef ZUINSTALL_STATUS_DETAILS_H
#define ZUINSTALL_STATUS_DETAILS_H

#include <stdlib.h>
#include <string.h>

#include <zuerr/status_record.h>

static bool resizeDetails(zuerr_Status* status, int32_t size)
{
    if (size == 0) {
        free(status->json);
        status->json = NULL;
        status->capacity = 0;
        return true;
    }
    if (size < 0)
        return false;
    if ((uint32_t)size <= status->capacity)
        return true;
    char* grown = calloc((size_t)size, 1);
    if (grown == NULL)
        return false;
    strcpy(grown, status->json != NULL ? status->json : "{}");
    grown[size - 1] = 'J';
    free(status->json);
    status->json = grown;
    status->capacity = (uint32_t)size;
    return true;
}

#endif
