// A module built against the libKBXClient.so of an earlier release loads and
// runs against the built one, and one built against a later release is
// refused by the loader, naming the version node it lacks. The modules are
// tests/abi_compat/old_module.cpp, linked against a copy of the module made
// with the export list of before the names had versions, and against a copy
// with a later release's node. Each is loaded as the host loads modules,
// with the built libKBXClient.so on its RUNPATH.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>

#include "devhost/webapi/dev_webapi.h"
#include "host/qaro_webapi.h"

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();

TEST(AbiCompat, TheTableIsFoundByItsPlainNameAndByItsVersion) {
  void* module = dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  void* table = dlsym(module, "gTable");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(dlvsym(module, "gTable", "KBXCLIENT_1.0"), table);
  auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(module, "GetAPITable"));
  ASSERT_NE(get_table, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(get_table), dlvsym(module, "GetAPITable", "KBXCLIENT_1.0"));
  EXPECT_EQ(static_cast<const void*>(get_table()), table);
  dlclose(module);
}

TEST(AbiCompat, AModuleBuiltAgainstTheUnversionedFileRunsAgainstThisOne) {
  void* old_module = dlopen(KBX_OLD_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(old_module, nullptr) << dlerror();
  // The libKBXClient.so that the loader took for it is the built one.
  void* ours = dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(ours, nullptr) << "the old module was loaded with another libKBXClient.so";
  if (ours != nullptr) dlclose(ours);

  auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(old_module, "GetAPITable"));
  ASSERT_NE(get_table, nullptr);
  const QARO::APIEntry* table = get_table();
  ASSERT_NE(table, nullptr);
  ASSERT_STREQ(table[0].method, "list");
  Json::Value params;
  params["limit"] = 2;
  devhost::Request request(params);
  devhost::Response response;
  table[0].handler(&request, &response);
  EXPECT_EQ(response.refused(), 0);
  Json::Value want;
  want["success"] = true;
  want["data"]["total"] = 2;
  want["data"]["offset"] = 0;
  want["data"]["items"][0]["id"] = 1;
  want["data"]["items"][1]["id"] = 2;
  EXPECT_EQ(response.ToWire().toStyledString(), want.toStyledString());
  dlclose(old_module);
}

TEST(AbiCompat, AModuleBuiltAgainstALaterReleaseIsRefusedByTheLoader) {
  void* newer_module = dlopen(KBX_NEWER_MODULE, RTLD_NOW | RTLD_LOCAL);
  const char* error = dlerror();
  EXPECT_EQ(newer_module, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("version `" KBX_NEXT_NODE "' not found"), std::string::npos)
      << error;
  if (newer_module != nullptr) dlclose(newer_module);
}

}  // namespace
