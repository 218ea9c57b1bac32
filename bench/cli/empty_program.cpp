// The baseline of starting a C++ program at all: nothing but the C++ runtime
// (libstdc++ and its stream initialisers, through <iostream>) is loaded and
// initialised before main, which does nothing.
#include <iostream>

int main() { return 0; }
