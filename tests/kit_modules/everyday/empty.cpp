// Nothing of the runtime beyond what every module has: the baseline of the
// sizes of the others (bench/floor_sizes.sh).
#include "row.h"

namespace {

void Run(QARO::APIRequest*, QARO::APIResponse* response) { Report(response, true, "empty"); }

}  // namespace

EVERYDAY_MODULE("run", Run)
