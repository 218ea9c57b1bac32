// Internal: throwing a status-carrying exception from a place record.
#pragma once

#include <cstdint>

#include "zuerr/status.h"

namespace zujsonlh {

// A zuerr::Exception whose status holds code and the place's location members.
[[noreturn]] void throwAt(int32_t code, const zuerr_Location& where);

} // namespace zujsonlh
