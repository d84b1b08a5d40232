// Development stand-in of the host discovery library. The known hosts come
// from a JSON file named by the environment variable QARO_FHOST_FILE: one
// object mapping each host key text to its IP address text.
#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "devhost/qlibc/dev_qlibc.h"
#include "host/qaro_fhost.h"

namespace {

constexpr char kHostsFileVariable[] = "QARO_FHOST_FILE";

// Reads and checks the hosts file into `hosts`. Returns 0, or -1 with the
// last error recorded.
int LoadHosts(Json::Value& hosts) {
  const char* path = std::getenv(kHostsFileVariable);
  if (path == nullptr || *path == '\0') {
    QLIBCErrSet(QLIBC_ERR_FHOST_NO_FILE);
    return -1;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    QLIBCErrSet(QLIBC_ERR_FHOST_READ);
    return -1;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &hosts, &errors) || !hosts.isObject()) {
    QLIBCErrSet(QLIBC_ERR_FHOST_FORMAT);
    return -1;
  }
  for (const Json::Value& ip : hosts) {
    if (!ip.isString()) {
      QLIBCErrSet(QLIBC_ERR_FHOST_FORMAT);
      return -1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int QAROFHOSTDumpHost(void) {
  try {
    Json::Value hosts;
    return LoadHosts(hosts);
  } catch (const std::bad_alloc&) {
    QLIBCErrSet(QLIBC_ERR_NOMEM);
    return -1;
  }
}

int QAROFHOSTGet2Hash(QLIBC_SZHASH** hash) {
  if (hash == nullptr || *hash == nullptr) {
    QLIBCErrSet(QLIBC_ERR_INVALID);
    return -1;
  }
  try {
    Json::Value hosts;
    if (LoadHosts(hosts) != 0) return -1;
    for (auto it = hosts.begin(); it != hosts.end(); ++it) {
      if (QLIBCSzHashSet(*hash, it.name().c_str(), it->asCString()) != 0) return -1;
    }
  } catch (const std::bad_alloc&) {
    QLIBCErrSet(QLIBC_ERR_NOMEM);
    return -1;
  }
  return 0;
}

}  // extern "C"
