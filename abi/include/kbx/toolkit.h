// The whole QARO_KBX toolkit for a module of the web API service, with the
// platform's web framework interface and the toolkit's version:
//   #include <kbx/toolkit.h>
// Each piece can also be included alone, e.g. <kbx/toolkit/params.h>.
#ifndef KBX_TOOLKIT_H_
#define KBX_TOOLKIT_H_

#include "host/qaro_webapi.h"
#include "toolkit/attr_writer.h"
#include "toolkit/error_detail.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"
#include "toolkit/params.h"
#include "version.h"

#endif  // KBX_TOOLKIT_H_
