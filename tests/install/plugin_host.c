/* Runs the plug-in of plugin.c in an engine session of the installed engine
 * library: the plug-in as time keeper, servo and time reference, one
 * instance, started; its measurement must reach the servo and the answers. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zukron/zukron_engine.h>

#include "status_details.h"

/* Size 0 is handled apart because C libraries differ in what realloc does with it; here it frees
   the block and returns null. */
static void* reallocator(void* block, size_t size)
{
    if (size == 0) {
        free(block);
        return NULL;
    }
    return realloc(block, size);
}

static int failed(const char* step, zuerr_Status* status)
{
    /* Stricter than the plug-in's own checks: a warning, that is a positive code, also fails the
       step. */
    if (status->code == 0)
        return 0;
    fprintf(stderr, "%s: %d %s\n", step, (int)status->code, status->json != NULL ? status->json : "null");
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <plug-in>\n", argv[0]);
        return 2;
    }
    const char* plugin = argv[1];
    zuerr_Status status = {0, 0, resizeDetails, NULL};
    KRONSessionStruct* session = zukron_createSession(plugin, plugin, NULL, &status);
    if (failed("createSession", &status))
        return 1;
    /* The type name must equal what zukrontr_getName writes. These three calls share one status,
       which is checked once after the last of them. */
    zukron_loadTRPlugin(session, plugin, NULL, &status);
    zukron_createTR(session, "installed", "one", 0, true, 0, NULL, &status);
    zukron_start(session, &status);
    if (failed("loading and starting the time reference", &status))
        return 1;

    char* answer = NULL;
    zukron_getKronAttrJson(session, "selectedTrOffsetNanos", reallocator, &answer, &status);
    if (failed("getKronAttrJson", &status))
        return 1;
    /* RTLD_NOLOAD yields a handle only if the library is already in the process, so the counters
       read are the ones the servo wrote. Without a handle or symbol the count becomes -1 and the
       check fails. */
    void* handle = dlopen(plugin, RTLD_NOW | RTLD_NOLOAD);
    int (*adjustments)(uint64_t*, uint64_t*) =
        handle != NULL ? (int (*)(uint64_t*, uint64_t*))dlsym(handle, "zuinstall_adjustments") : NULL;
    uint64_t tr = 0;
    uint64_t tk = 0;
    const int count = adjustments != NULL ? adjustments(&tr, &tk) : -1;
    printf("plug-in: %s, servo adjustments %d (%llu, %llu)\n", answer != NULL ? answer : "null", count,
           (unsigned long long)tr, (unsigned long long)tk);
    /* The offset arrives as a JSON string, not a number: 1250 - 1000 gives "250". */
    const int right = answer != NULL && strcmp(answer, "{\"selectedTrOffsetNanos\":\"250\"}") == 0 &&
                      count == 1 && tr == 1000 && tk == 1250;
    free(answer);
    if (handle != NULL)
        dlclose(handle);

    /* The verdict is already taken, so errors while stopping don't change the exit code. The
       details buffer goes last because zukron_stop still gets the status. */
    zukron_stop(session, &status);
    zukron_finalizeSession(session);
    zukron_deleteSession(session);
    resizeDetails(&status, 0);
    return right ? 0 : 1;
}
