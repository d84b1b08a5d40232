// Development stand-in of the core utility library: a string hash kept in
// byte order of its keys, a string list, and a last error code per thread.
// Allocation failures are reported as results, never as exceptions, since
// the callers are C code.
#include "devhost/qlibc/dev_qlibc.h"

#include <map>
#include <new>
#include <string>
#include <vector>

struct QLIBC_SZHASH {
  std::map<std::string, std::string> entries;
};

namespace {

// Successful calls do not reset this, so it can still hold the code of an older failure on the
// same thread.
thread_local int t_last_error = QLIBC_ERR_NONE;

using Items = std::vector<std::string>;

// The list carries its vector as an untyped pointer, so only lists made by QLIBCSzListAlloc may be
// passed.
Items* ItemsOf(QLIBC_SZLIST* list) { return static_cast<Items*>(list->items); }

}  // namespace

extern "C" {

void QLIBCErrSet(int code) { t_last_error = code; }

int QLIBCErrGet(void) { return t_last_error; }

QLIBC_SZHASH* QLIBCSzHashAlloc(int /*size*/) {
  QLIBC_SZHASH* hash = new (std::nothrow) QLIBC_SZHASH;
  if (hash == nullptr) QLIBCErrSet(QLIBC_ERR_NOMEM);
  return hash;
}

void QLIBCSzHashFree(QLIBC_SZHASH* hash) { delete hash; }

int QLIBCSzHashSet(QLIBC_SZHASH* hash, const char* key, const char* value) {
  if (hash == nullptr || key == nullptr || value == nullptr) {
    QLIBCErrSet(QLIBC_ERR_INVALID);
    return -1;
  }
  try {
    // A key already present has its value replaced, and the count stays the same.
    hash->entries[key] = value;
  } catch (const std::bad_alloc&) {
    QLIBCErrSet(QLIBC_ERR_NOMEM);
    return -1;
  }
  return 0;
}

int QLIBCSzHashCount(QLIBC_SZHASH* hash) {
  return hash == nullptr ? 0 : static_cast<int>(hash->entries.size());
}

// Null means a missing key or a null argument, and the last error is not set for either. The text
// belongs to the hash: it holds until the same key is set again or the hash is freed.
const char* QLIBCSzHashGetValue(QLIBC_SZHASH* hash, const char* key) {
  if (hash == nullptr || key == nullptr) return nullptr;
  const auto found = hash->entries.find(key);
  return found == hash->entries.end() ? nullptr : found->second.c_str();
}

int QLIBCSzHashEnumKey(QLIBC_SZHASH* hash, QLIBC_SZLIST** list) {
  if (hash == nullptr || list == nullptr || *list == nullptr) {
    QLIBCErrSet(QLIBC_ERR_INVALID);
    return -1;
  }
  Items* items = ItemsOf(*list);
  try {
    items->clear();
    items->reserve(hash->entries.size());
    for (const auto& entry : hash->entries) items->push_back(entry.first);
  } catch (const std::bad_alloc&) {
    // A failure part-way leaves the list empty with a matching count, not with some of the keys;
    // what it held before is gone as well.
    items->clear();
    (*list)->count = 0;
    QLIBCErrSet(QLIBC_ERR_NOMEM);
    return -1;
  }
  (*list)->count = static_cast<int32_t>(items->size());
  return 0;
}

// The size is only stored in the list and reserves nothing; the vector grows when it is filled.
QLIBC_SZLIST* QLIBCSzListAlloc(int size) {
  QLIBC_SZLIST* list = new (std::nothrow) QLIBC_SZLIST{size, 0, nullptr};
  if (list != nullptr) list->items = new (std::nothrow) Items;
  if (list == nullptr || list->items == nullptr) {
    // Either allocation may have failed: deleting a null list does nothing, and a list without its
    // vector is released here.
    delete list;
    QLIBCErrSet(QLIBC_ERR_NOMEM);
    return nullptr;
  }
  return list;
}

void QLIBCSzListFree(QLIBC_SZLIST* list) {
  if (list == nullptr) return;
  // The vector goes first, because its only pointer is in the list.
  delete ItemsOf(list);
  delete list;
}

const char* QLIBCSzListGet(QLIBC_SZLIST* list, int index) {
  if (list == nullptr || index < 0) return nullptr;
  const Items* items = ItemsOf(list);
  // The bound is the vector's own size, not the count field that callers can see.
  if (static_cast<size_t>(index) >= items->size()) return nullptr;
  return (*items)[static_cast<size_t>(index)].c_str();
}

}  // extern "C"
