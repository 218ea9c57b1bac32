#include "service.h"

#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "zuapal/HeapText.h"
#include "zuerr/details.h"
#include "zuerr/status.h"
#include "zuerr/status_log.h"
#include "zukron/zukron_json.h"
#include "zukron/zukron_rpc.h"
#include "zusysq/zusysq.h"

namespace zukrond {

namespace {

// The standard-directory table first, then the paths built from it (both at
// load time, before any thread runs).
const bool g_stdPathsReady = (stdPathsStaticInit(), true);
// Has to stay below g_stdPathsReady, because objects in one source file are initialised in the
// order of their definitions.
const ProductPaths g_productPaths(false);

KRONSessionStruct* g_session = nullptr;

void logSummary(const KRONSessionStruct* session)
{
    const zuapal::HeapText summary(formatSettingsSummary(session));
    if (!summary)
        return;
    const char* line = summary.get();
    // Logs each line as an entry of its own and drops empty ones: "\nServo:\n" gives the single
    // entry "Servo:". A last line without a newline is logged too, as its length then runs to the
    // terminator.
    while (*line) {
        const char* end = std::strchr(line, '\n');
        const size_t length = end ? size_t(end - line) : std::strlen(line);
        // The precision of %.*s is read as an int, so the size_t must be cast.
        if (length > 0)
            syslog(LOG_INFO, "   %.*s", int(length), line);
        line += length;
        if (*line == '\n')
            ++line;
    }
}

void releaseSession()
{
    if (!g_session)
        return;
    // The release finalises the servo and the time keeper once more, as the
    // engine does for every release (plug-ins accept it).
    zukron_finalizeSession(g_session);
    zukron_deleteSession(g_session);
    // Cleared so that a second release finds nothing to do and session() does not return a deleted
    // object.
    g_session = nullptr;
}

} // namespace

const ProductPaths& productPaths()
{
    (void)g_stdPathsReady;
    return g_productPaths;
}

KRONSessionStruct* session() { return g_session; }

void openServiceLog() { openlog("zukrond", LOG_PID, LOG_DAEMON); }

void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur == limit.rlim_max)
            return;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
            return;
    }
    // Whichever of the two calls failed, its errno is saved before openlog can change it.
    const int why = errno;
    openServiceLog();
    syslog(LOG_WARNING, "Could not raise the descriptor limit: %s", std::strerror(why));
}

bool holdServiceName()
{
    zuerr::ScopedStatus status;
    // Opened first: taking the name may log why there is no private entrance.
    openServiceLog();
    zukronrpcs_listen(status);
    if (status.code() >= 0)
        return true;
    zuerr::logFailedStatus(LOG_ERR, *status, "Failed to start Tempora daemon, got status: ");
    return false;
}

void releaseServiceName() { zukronrpcs_removeEntrance(); }

KRONSessionStruct* loadSettingsFile(const char* path, char** message, zuerr_Status* status)
{
    if (status->code < 0)
        return nullptr;
    // Tested ahead of the reader so that a missing file gets its own code and a message that names
    // the path.
    if (::access(path, F_OK) != 0) {
        setCode(status, zuerr::kResourceNotFound);
        createErrorMsgFromString("Could not find config file ", message);
        appendString(message, path);
        return nullptr;
    }
    zuapal::HeapText text;
    zukronjson_readJsonFile(path, zuapal::slot(text), message, status);
    return zukronjson_createKRONSessionFromJSON(text.get(), message, status);
}

int startDaemon()
{
    zuerr::ScopedStatus status;
    openServiceLog();
    syslog(LOG_INFO, "Starting Tempora daemon...");

    zuapal::HeapText message;
    g_session = loadSettingsFile(g_productPaths.runtimeSettingsPath().c_str(), zuapal::slot(message), status);
    if (status.code() < 0) {
        zuerr::logFailedStatus(LOG_ERR, *status, "Failed to load Tempora daemon, got status: ");
        if (message)
            syslog(LOG_ERR, "%s", message.get());
        return -1;
    }
    // Loading can succeed and still leave a message, which is then logged as information rather
    // than as an error.
    if (message)
        syslog(LOG_INFO, "%s", message.get());
    syslog(LOG_INFO, "Successfully loaded the following Tempora settings:");
    logSummary(g_session);

    zukron_start(g_session, status);
    syslog(LOG_INFO, "Starting Tempora RPC server...");
    zukronrpcs_start(g_session, status);
    // One status serves both starts and is tested once, after the second.
    if (status.code() < 0) {
        zuerr::logFailedStatus(LOG_ERR, *status, "Failed to start Tempora daemon, got status: ");
        return -1;
    }
    syslog(LOG_INFO, "Successfully started Tempora RPC server.");
    syslog(LOG_INFO, "Tempora daemon running.");
    return 0;
}

void stopDaemon()
{
    zukronrpcs_stop();
    // A fresh status, so the test below sees only what zukron_stop reports.
    zuerr::ScopedStatus status;
    zukron_stop(g_session, status);
    if (status.code() < 0)
        zuerr::logFailedStatus(LOG_INFO, *status, "zukron_stop() set an error code: ");
}

void cleanupDaemon()
{
    syslog(LOG_INFO, "Tempora daemon cleaning up.");
    releaseSession();
}

void releaseAfterFailedStart()
{
    stopDaemon();
    releaseSession();
}

std::string correctionToText(int64_t nanoseconds)
{
    std::ostringstream out;
    // The stream's default precision keeps six significant digits, so 1234567890 becomes "1.23457
    // seconds".
    out << double(nanoseconds) / 1e9 << " seconds";
    return out.str();
}

char* formatSettingsSummary(const KRONSessionStruct* session)
{
    char* text = nullptr;
    // appendString leaves the pointer null once an allocation fails, and a
    // null text starts afresh: stop at the first failure instead.
    bool ok = true;
    auto add = [&](const char* piece) {
        if (ok)
            ok = appendString(&text, piece) != 0;
    };
    // The newlines here and between the sections only space the text out; logSummary skips the
    // empty lines they make.
    add("\n");
    add("Time Keeper:\n");
    add("   Library:          ");
    add(session->tkLibraryPath);
    add("\n");
    if (session->servo) {
        add("Servo:\n");
        add("   Library:          ");
        add(session->servo->libraryPath);
    } else {
        add("Servo:               ");
        add(nullptr);
    }
    add("\n");
    add("Time References:\n");
    for (uint32_t i = 0; i < session->trInstanceCount; ++i) {
        const TRInstanceStruct* instance = session->trInstances[i];
        const TRPluginStruct* plugin = instance->plugin;
        add("   '");
        add(instance->name);
        add("':\n");
        add("      Defaults File: ");
        add(instance->defaultsPath);
        add("\n");
        add("      Type:          ");
        add(plugin ? plugin->typeName : nullptr);
        add("\n");
        add("      Library:       ");
        add(plugin ? plugin->libraryPath : nullptr);
        add("\n");
        add("      Priority:      ");
        // The temporary string lives until the end of the full expression, so its c_str() is still
        // valid while add copies it.
        add(priorityToText(instance->priority).c_str());
        add("\n");
        add("      Correction:    ");
        add(correctionToText(instance->correctionNanos).c_str());
        add("\n");
    }
    if (session->trInstanceCount == 0)
        add("   (no time references loaded)\n");
    add("\n");
    // The caller gets the whole summary or null, never a part; on null logSummary logs nothing.
    if (!ok) {
        std::free(text);
        return nullptr;
    }
    return text;
}

} // namespace zukrond
