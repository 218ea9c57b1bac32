// zukrond's one engine session: building it from the runtime settings file,
// starting the engine and the RPC server, stopping and releasing them.
// Everything here runs on the main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "priorityText.h"
#include "product_paths/ProductPaths.h"
#include "zukron/zukron_engine.h"

namespace zukrond {

// The product's paths, built when the program is loaded.
const ProductPaths& productPaths();

// The session of the process, null while there is none.
KRONSessionStruct* session();

// Takes the RPC service's name, first thing in the start-up: a restart of the
// process leaves the name free only from its start to here, and nothing is
// read or loaded while another process holds it. False, with the failure
// logged (it names the holder's uid), when the name cannot be had. The
// private entrance is made with it (or the log says why not).
bool holdServiceName();

// At the process's end, which comes by a raised signal (no destructor runs):
// removes the private entrance's file.
void releaseServiceName();

// Builds the session from the runtime settings, logs a summary of what was
// loaded, starts the engine and then the RPC server. 0, or -1 with the
// failure logged; a failed start leaves what it built in place.
int startDaemon();

// Stops the RPC server and then the engine (a failed engine stop is only
// logged); the session stays.
void stopDaemon();

// Logs the clean-up and finalises and deletes the session.
void cleanupDaemon();

// After a failed first start: stops and releases whatever was started, so
// no plug-in is left running while the process exits.
void releaseAfterFailedStart();

// Reads and builds a session from the settings file at path (nothing when
// the status already holds an error). A missing file is -52006 with the
// message "Could not find config file <path>".
KRONSessionStruct* loadSettingsFile(const char* path, char** message, zuerr_Status* status);

// The multi-line summary of a session (heap text, freed by the caller; null
// when memory ran out).
char* formatSettingsSummary(const KRONSessionStruct* session);

// A correction in seconds, six significant digits: 1500 -> "1.5e-06 seconds".
std::string correctionToText(int64_t nanoseconds);
using zukron::priorityToText;

// Opens the system log as the service ("zukrond", pid, daemon facility).
void openServiceLog();

// Raises the soft descriptor limit to the hard one: every RPC connection holds
// a descriptor, and the usual soft limit of 1024 is what lets local users
// exhaust them. A failure is logged and the service runs with what it has.
void raiseDescriptorLimit();

} // namespace zukrond
