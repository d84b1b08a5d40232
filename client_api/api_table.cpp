#include "client_api/api_table.h"

#include "client_api/list_server.h"

// Constant-initialised: the loader's relocations fill in the addresses, so no
// code of the module runs at load time.
extern "C" const QARO::APIEntry gTable[2] = {
    {"QARO.KBX.Client", 1, "list_server", ListServerV1},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const QARO::APIEntry* GetAPITable(void) { return gTable; }
