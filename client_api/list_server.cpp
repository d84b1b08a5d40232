// ListServerV1: asks the host discovery library for the known hosts, and
// answers with the page of server records {"name", "ip"} that the request
// asks for, sorted by its "sort_by" member, as the toolkit's sorter would
// cut it from the records of all hosts (client_api/server_page.h builds only
// the records of the page).
//
// Reentrant: a call owns everything it uses (parameters, the two platform
// containers, the page being built, result) and keeps nothing afterwards.
#include "client_api/list_server.h"

#include <json/value.h>
#include <syslog.h>

#include <optional>
#include <string>

#include "client_api/server_page.h"
#include "host/qaro_fhost.h"
#include "host/qaro_libc.h"
#include "toolkit/params.h"

namespace {

// Error codes of "list_server".
constexpr int kErrNoArgument = 101;  // request or response missing
constexpr int kErrBadPage = 402;     // offset or limit refused by the sorter
constexpr int kErrNoMemory = 403;    // a platform container could not be allocated
constexpr int kErrDiscovery = 600;   // host discovery or key listing failed

// Size hint for the hash and the list of the core utility library.
constexpr int kContainerSize = 1024;

// Line values of the log lines. They are fixed, whatever the layout of this
// file, so that readers of the system log can tell the failure points apart
// across releases.
constexpr int kLineHashAlloc = 58;
constexpr int kLineListAlloc = 65;
constexpr int kLineDumpHost = 72;
constexpr int kLineGet2Hash = 77;
constexpr int kLineEnumKey = 83;

// Returns the part of `path` after its last '/'.
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// This file's name without its directories, as the log lines give it.
constexpr const char* kSourceFile = BaseName(__FILE__);

// Owns the call's hash and list. The platform calls that may replace a handle
// are given the address of the member, so the handle freed at the end is
// always the one the call holds by then; the list goes first, then the hash,
// on every way out, an exception passing through included.
class PlatformContainers {
 public:
  PlatformContainers() = default;
  PlatformContainers(const PlatformContainers&) = delete;
  PlatformContainers& operator=(const PlatformContainers&) = delete;
  ~PlatformContainers() {
    if (list_ != nullptr) QLIBCSzListFree(list_);
    if (hash_ != nullptr) QLIBCSzHashFree(hash_);
  }

  QLIBC_SZHASH*& hash() { return hash_; }
  QLIBC_SZLIST*& list() { return list_; }

 private:
  QLIBC_SZHASH* hash_ = nullptr;
  QLIBC_SZLIST* list_ = nullptr;
};

// Returns true when `direction` asks for decreasing order: exactly the text
// "desc". Values that JsonCpp cannot turn into text (arrays and objects) mean
// increasing order, like every other text.
bool IsDecreasing(const Json::Value& direction) {
  return direction.isConvertibleTo(Json::stringValue) && direction.asString() == "desc";
}

// Hands `page` one host per item of `list`, in list order. The count is read
// again after each item. Each item's text is copied into the key string at
// once (the platform promises nothing of how long its pointer stays good),
// the value is looked up under that full key and copied into the value
// string, and only then is the key cut before its first "(" for the name.
// The two strings are reused from item to item, so they allocate only while
// they grow. An item without text names no host and is passed over; a key
// without a value in the hash gets the empty "ip".
void ReadHosts(QLIBC_SZHASH* hash, QLIBC_SZLIST* list, kbx_internal::ServerPage& page) {
  if (list == nullptr) return;
  std::string key;
  std::string value;
  for (int index = 0; index < list->count; ++index) {
    const char* item = QLIBCSzListGet(list, index);
    if (item == nullptr) continue;
    key.assign(item);
    const char* ip = QLIBCSzHashGetValue(hash, key.c_str());
    if (ip == nullptr) ip = "";
    value.assign(ip);
    const std::string::size_type cut = key.find('(');
    if (cut != std::string::npos) key.resize(cut);
    page.Add(key, value);
  }
}

}  // namespace

void ListServerV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  if (response == nullptr) return;
  if (request == nullptr) {
    response->SetError(kErrNoArgument, Json::Value());
    return;
  }

  Json::Value result;
  // Made once the list's count is known.
  std::optional<kbx_internal::ServerPage> page;

  const bool decreasing = IsDecreasing(request->GetParam("sort_direction", Json::Value("asc")));
  std::string sort_by;
  QARO_KBX::GetParam(sort_by, request->GetParam("sort_by", Json::Value()));
  int offset = 0;
  QARO_KBX::GetParam(offset, request->GetParam("offset", Json::Value()));
  int limit = -1;
  QARO_KBX::GetParam(limit, request->GetParam("limit", Json::Value()));

  // Declared after the call's own objects, so that the handles are freed
  // before those are released.
  PlatformContainers platform;

  platform.hash() = QLIBCSzHashAlloc(kContainerSize);
  if (platform.hash() == nullptr) {
    syslog(LOG_ERR, "%s:%d Out of memory", kSourceFile, kLineHashAlloc);
    response->SetError(kErrNoMemory, Json::Value());
    return;
  }
  platform.list() = QLIBCSzListAlloc(kContainerSize);
  if (platform.list() == nullptr) {
    syslog(LOG_ERR, "%s:%d Out of memory", kSourceFile, kLineListAlloc);
    response->SetError(kErrNoMemory, Json::Value());
    return;
  }
  if (QAROFHOSTDumpHost() < 0) {
    const auto code = static_cast<unsigned int>(QLIBCErrGet());
    syslog(LOG_DEBUG, "%s:%d QAROFHOSTDumpHost() failed!! qaroerr=[0x%04X]", kSourceFile,
           kLineDumpHost, code);
    response->SetError(kErrDiscovery, Json::Value());
    return;
  }
  if (QAROFHOSTGet2Hash(&platform.hash()) < 0) {
    const auto code = static_cast<unsigned int>(QLIBCErrGet());
    syslog(LOG_DEBUG, "%s:%d QAROFHOSTGet2Hash() failed!! qaroerr=[0x%04X]", kSourceFile,
           kLineGet2Hash, code);
    response->SetError(kErrDiscovery, Json::Value());
    return;
  }
  if (QLIBCSzHashEnumKey(platform.hash(), &platform.list()) < 0) {
    const auto code = static_cast<unsigned int>(QLIBCErrGet());
    syslog(LOG_DEBUG, "%s:%d QLIBCSzHashEnumKey() failed!! qaroerr=[0x%04X]", kSourceFile,
           kLineEnumKey, code);
    response->SetError(kErrDiscovery, Json::Value());
    return;
  }

  // The page is built as the sorter would cut it from the records of all
  // hosts, with records for the hosts of the page alone.
  const size_t expected = platform.list() != nullptr && platform.list()->count > 0
                              ? static_cast<size_t>(platform.list()->count)
                              : 0;
  page.emplace(sort_by, decreasing, offset, limit, expected);
  ReadHosts(platform.hash(), platform.list(), *page);
  if (page->Write(result) == -1) {
    response->SetError(kErrBadPage, Json::Value());
    return;
  }
  response->SetSuccess(result);
}
