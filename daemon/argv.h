// The argument vector with which zukrond re-executes itself in the
// background after -d: the options are gone, the operands stay.
#pragma once

#include <vector>

namespace zukrond {

// argv[0], then argv[firstOperand] onwards (getopt's optind after the
// options), then a null pointer. With daemonize, an operand list that starts
// with an option-like word ("-x", not "-") keeps the "--" that ended the
// options in front of it, so the re-executed program reads the same operands
// instead of taking that word for an option. The pointers are argv's own.
std::vector<char*> argvWithoutOptions(int argc, char** argv, int firstOperand, bool daemonize);

} // namespace zukrond
