// kbx-check-table-reader MODULE [LIBRARY...]: the target's build of
// kbx-check's table-reading child (tools/kbx_check/table_child.h), run by
// kbx-check under the emulator for files of the appliance.
#include "tools/kbx_check/table_child.h"

int main(int argc, char** argv) { return kbx_check::RunTableChild(argc - 1, argv + 1); }
