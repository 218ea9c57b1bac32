/* An application in C over the installed handle-free exports: built and run
 * by install_tree_test.sh against the installed tree alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zukron/zukronclientapi.h>

#include "status_details.h"

int main(void)
{
    if (zukronclientapi_getApiVersion() != 1) {
        fprintf(stderr, "unexpected API version %d\n", (int)zukronclientapi_getApiVersion());
        return 1;
    }
    /* A refused argument is reported in the status, with details, and never
     * reaches the service. */
    zuerr_Status status = {0, 0, resizeDetails, NULL};
    char buffer[64];
    zukronclientapi_getKronAttrJson(NULL, buffer, sizeof buffer, &status);
    const int refused = status.code == -52005 && status.json != NULL &&
                        strstr(status.json, "\"error_constant\":\"zuapalerr_invalidParameter\"") != NULL;
    printf("handle-free: version 1, null attribute name: %d %s\n", (int)status.code,
           status.json != NULL ? status.json : "null");
    resizeDetails(&status, 0);
    return refused ? 0 : 1;
}
