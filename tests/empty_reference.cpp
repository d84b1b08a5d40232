// An empty shared library: the baseline of load-time initialisers that the
// toolchain itself puts into every shared object.
extern "C" int kbx_empty_reference(void) { return 0; }
