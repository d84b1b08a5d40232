// A function that a later release of the toolkit adds, in a version node of
// its own (next_node.map).
#include "toolkit/export.h"

namespace QARO_KBX {

KBX_EXPORT int NextReleaseFunction(int value);

int NextReleaseFunction(int value) { return value + 1; }

}  // namespace QARO_KBX
