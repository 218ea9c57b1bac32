// A library with one C export, one C++ export and a hidden helper: the
// exported-symbol check must see exactly the two exports.
#include "zuerr/export.h"

namespace zutest_exports {

int hiddenHelper(int x) { return 2 * x; }

ZU_EXPORT int visibleCpp(int x) { return hiddenHelper(x) + 1; }

} // namespace zutest_exports

ZU_EXPORT_C int zutest_exports_visible(int x) { return zutest_exports::hiddenHelper(x); }
