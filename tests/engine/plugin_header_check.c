/* The plug-in header compiled as plain C11 on its own, as a plug-in author's
 * compiler sees it: its layout assertions run here as well. */
/* The project's own status record first: the header's copy must step aside. */
#include "zuerr/status_record.h"
#include "zukron/zukron_plugin.h"

int engine_plugin_header_check(void);
int engine_plugin_header_check(void)
{
    TRInstanceStruct instance = {0};
    TRQuality quality = {-1.0, -1.0, -1.0};
    (void)quality;
    return (int)sizeof(instance.name);
}
