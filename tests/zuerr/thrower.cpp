// A separate shared library, built like a deliverable with its own foundation
// copy and component name, that throws and catches the status exception across
// the library boundary.
#include <cstdint>

#include "zuerr/details.h"
#include "zuerr/exception.h"

ZU_EXPORT_C void zuerrTestThrow(int32_t code)
{
    zuerr::Exception e;
    zuerr::Details::fail(&e.status, code, ZU_LOCATION(10, "zuapalerr_osFault")).str("where", "thrower");
    throw e;
}

ZU_EXPORT_C void zuerrTestThrowFromStatus(int32_t code)
{
    zuerr::ThrowingStatus status;
    zuerr::Details::fail(status, code, ZU_LOCATION(20, "zuapalerr_resourceNotFound"));
}

// Runs fn and maps whatever it throws onto *status, as an export would.
ZU_EXPORT_C void zuerrTestCatch(void (*fn)(), zuerr_Status* status)
{
    try {
        fn();
    } catch (...) {
        statusFromCurrentException(status);
    }
}
