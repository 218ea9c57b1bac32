// Scratch folders of tests in the build tree. A folder belongs to the test
// that made it: when the test passes (or is skipped) it is removed, and when
// the test fails it is kept, and its path printed, so that the failure can be
// looked at. Folders made outside a test belong to the program and are removed
// when all of its tests passed.
#pragma once

#include <string>

namespace zutest {

// The running test's folder <base>/<Suite>.<Case><suffix>.<pid> ('/' of a
// parameterised name written '_'). The first call of a test makes it, with the
// folders above it, after removing what an earlier process of the same name
// (the same pid in another PID namespace) left there; later calls of the test
// return it as it is.
//
// A death test's child process (either style: a fork, or a new process that
// runs the test's body again) makes its folder inside that of the test's
// process, which removes it with its own; so a test whose death tests use
// scratch folders makes its own folder (calls this) first.
std::string scratchDir(const std::string& base, const std::string& suffix = "");

} // namespace zutest
