// The client library's device lookup: the name of the one device whose clock
// the running service steers, derived afresh on every call from the service's
// runtime settings file and, for the timing module's time keeper, from the
// system-configuration library. The service itself is never contacted, so a
// stopped service whose runtime settings are still present still yields a name.
#pragma once

#include <string>

namespace zutempora {

// "" when the runtime settings are missing or empty (a LOG_NOTICE line says
// so); "system" when they name any time keeper but the timing module's
// plug-in; otherwise the module's device name as the system-configuration
// library reports it ("" when it reports none). Either file is read only
// when it is a regular file, and no more of it than its size when opened.
// Every failure is thrown: zuerr::Exception (unreadable settings JSON, no
// serial-number file, not exactly one module with that serial number, a file
// that is not a regular file (-52006) or whose read fails (-52008), both with
// the path and the reason), hwcfgkit::HResultException (the library), the
// text conversion's exceptions and std::bad_alloc.
std::string getDeviceName();

// The file name of the settings' "timeKeeper"."library" path without its
// directory and without every extension: /x/libtickwarden.so.1.2 gives
// "libtickwarden". Text before the first '{' is skipped, as the service does.
// Throws the JSON layer's exceptions.
std::string timeKeeperLibraryStem(const std::string& settingsText);

} // namespace zutempora
