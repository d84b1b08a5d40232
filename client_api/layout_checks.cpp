// Compile-time checks of the layout and the constants that compiled code
// outside the module relies on: the host reads the API table entry by entry
// and field by field, the handler reads the count field of the core
// library's list directly, and the service's other modules derive from
// JsonCompare, hold JsonSorter objects and test the readers' results, so
// their code has these sizes, offsets and values built in. A change that
// moves any of them fails the build, the appliance's build included.
//
// The appliance is 32-bit big-endian PowerPC (ILP32); development machines
// are LP64.
#include <cstddef>
#include <string>

#include "client_api/api_table.h"
#include "host/qaro_libc.h"
#include "host/qaro_webapi.h"
#include "toolkit/json_compare.h"
#include "toolkit/json_sorter.h"
#include "toolkit/params.h"

namespace {

struct Layout {
  size_t entry_size;
  size_t entry_api;
  size_t entry_version;
  size_t entry_method;
  size_t entry_handler;
  size_t table_size;
  size_t list_capacity;
  size_t list_count;
  size_t list_items;
  size_t string_size;
  size_t compare_size;
  size_t compare_data_size;
  size_t sorter_size;
};

// The appliance: every field of the entry one 32-bit word, the table eight
// of them; JsonCompare is its vtable pointer, the sort key (a std::string of
// two words and a 16-byte buffer) and the flag, 29 bytes of data padded to 32.
constexpr Layout kIlp32 = {16, 0, 4, 8, 12, 32, 0, 4, 8, 24, 32, 29, 4};
constexpr Layout kLp64 = {32, 0, 8, 16, 24, 64, 0, 4, 8, 32, 48, 41, 8};

#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "the appliance is big-endian");
static_assert(sizeof(void*) == 4 && sizeof(long) == 4, "the appliance is ILP32");
#endif
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "an ILP32 or LP64 target");
constexpr Layout kWant = sizeof(void*) == 4 ? kIlp32 : kLp64;

static_assert(sizeof(QARO::APIEntry) == kWant.entry_size, "table entry size");
static_assert(offsetof(QARO::APIEntry, api) == kWant.entry_api, "entry: API name");
static_assert(offsetof(QARO::APIEntry, version) == kWant.entry_version, "entry: version");
static_assert(offsetof(QARO::APIEntry, method) == kWant.entry_method, "entry: method name");
static_assert(offsetof(QARO::APIEntry, handler) == kWant.entry_handler, "entry: handler");
static_assert(sizeof(gTable) == kWant.table_size, "table: the entry and the empty one");

static_assert(offsetof(QLIBC_SZLIST, capacity) == kWant.list_capacity, "list: capacity");
static_assert(offsetof(QLIBC_SZLIST, count) == kWant.list_count, "list: count");
static_assert(offsetof(QLIBC_SZLIST, items) == kWant.list_items, "list: items");

// The readers' results, compiled into every module that tests them. The ABI
// baselines describe types and exported names only, not the values of
// constants.
static_assert(QARO_KBX::kParamOk == 0, "reader result: ok");
static_assert(QARO_KBX::kParamMissing == 114, "reader result: missing");
static_assert(QARO_KBX::kParamWrongType == 401, "reader result: wrong type");

static_assert(sizeof(std::string) == kWant.string_size, "the C++11 library string");
static_assert(sizeof(QARO_KBX::JsonCompare) == kWant.compare_size, "JsonCompare size");
static_assert(sizeof(QARO_KBX::JsonSorter) == kWant.sorter_size, "JsonSorter size");

// A derived class places its first members in JsonCompare's tail padding, so
// the size of its data counts as much as its size: a class with exactly the
// padding's bytes after the base keeps the base's size, one with a byte more
// does not.
template <size_t kBytes>
struct DerivedWithTail : QARO_KBX::JsonCompare {
  char tail[kBytes];
};
constexpr size_t kTailPadding = kWant.compare_size - kWant.compare_data_size;
static_assert(sizeof(DerivedWithTail<kTailPadding>) == kWant.compare_size, "JsonCompare data size");
static_assert(sizeof(DerivedWithTail<kTailPadding + 1>) > kWant.compare_size,
              "JsonCompare data size");

}  // namespace
