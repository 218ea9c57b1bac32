/* A relocation library of the right name that lacks the relocation function. */
__attribute__((visibility("default"))) int zukron_other_function(void) { return 0; }
