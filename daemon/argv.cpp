/*
 * Builds the new argument vector from argv's pointers alone, without copying any text.
 */
#include "argv.h"

namespace zukrond {

std::vector<char*> argvWithoutOptions(int argc, char** argv, int firstOperand, bool daemonize)
{
    std::vector<char*> result;
    if (argc > 0)
        result.push_back(argv[0]);
    if (firstOperand < 1)
        firstOperand = 1;
    if (daemonize && firstOperand > 1 && firstOperand < argc) {
        // For "zukrond -d -- -x" firstOperand is 3, so argv[2], the "--", goes back in front of
        // "-x".
        const char* first = argv[firstOperand];
        if (first[0] == '-' && first[1] != '\0')
            result.push_back(argv[firstOperand - 1]);
    }
    for (int i = firstOperand; i < argc; ++i)
        result.push_back(argv[i]);
    result.push_back(nullptr);
    return result;
}

} // namespace zukrond
