// "list_server" end to end: the built module loaded as the host loads it,
// called through its table, with the stand-in platform libraries reading a
// hosts file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "devhost/webapi/dev_webapi.h"
#include "host/qaro_webapi.h"

namespace {

using GetAPITableFn = const QARO::APIEntry* (*)();

struct DlCloser {
  void operator()(void* handle) const { dlclose(handle); }
};

// Returns `value` as compact JSON text with its members in name order.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class ListServerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_.reset(dlopen(KBX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(module_, nullptr) << dlerror();
    auto get_table = reinterpret_cast<GetAPITableFn>(dlsym(module_.get(), "GetAPITable"));
    ASSERT_NE(get_table, nullptr);
    handler_ = get_table()[0].handler;
    ASSERT_NE(handler_, nullptr);
  }

  // Points the discovery stand-in at a file of this test holding `hosts`.
  void UseHosts(const std::string& hosts) {
    const std::string path = ::testing::TempDir() + "kbx_hosts_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ".json";
    std::ofstream(path) << hosts;
    ASSERT_EQ(setenv("QARO_FHOST_FILE", path.c_str(), 1), 0);
  }

  // Calls the handler with `params` and returns the answer as it goes on the
  // wire.
  std::string Call(const Json::Value& params) {
    devhost::Request request(params);
    devhost::Response response;
    handler_(&request, &response);
    EXPECT_EQ(response.refused(), 0);
    return Text(response.ToWire());
  }

  std::unique_ptr<void, DlCloser> module_;
  QARO::APIHandler handler_ = nullptr;
};

TEST_F(ListServerModuleTest, AnswersTheSortedPage) {
  UseHosts(R"json({"beta(vm)": "10.0.0.2", "Alpha": "10.0.0.1", "gamma (lab)": "10.0.0.3",
               "Delta": "10.0.0.4"})json");
  Json::Value params;
  params["sort_by"] = "name";
  params["sort_direction"] = "desc";
  params["offset"] = 1;
  params["limit"] = 2;
  EXPECT_EQ(Call(params), R"({"data":{"offset":1,"servers":[{"ip":"10.0.0.4","name":"Delta"},)"
                          R"({"ip":"10.0.0.2","name":"beta"}],"total":2},"success":true})");
}

TEST_F(ListServerModuleTest, ListsTheSampleHosts) {
  ASSERT_EQ(setenv("QARO_FHOST_FILE", KBX_SAMPLE_HOSTS, 1), 0);
  Json::Value params;
  params["sort_by"] = "ip";
  devhost::Request request(params);
  devhost::Response response;
  handler_(&request, &response);
  ASSERT_EQ(response.outcome(), devhost::Response::Outcome::kSuccess);
  std::string names;
  for (const Json::Value& server : response.data()["servers"]) {
    names += server["name"].asString() + ";";
  }
  EXPECT_EQ(names,
            "Alpha;beta;gamma;Delta;epsilon ;zeta-server;nas-backup;Archive01;Archive01;media ;"
            "Office-PC;Office-PC;");
  EXPECT_EQ(response.data()["total"].asUInt(), 12u);
}

TEST_F(ListServerModuleTest, MissingHostsFileIsADiscoveryFailure) {
  ASSERT_EQ(setenv("QARO_FHOST_FILE", "/nonexistent/kbx_hosts.json", 1), 0);
  EXPECT_EQ(Call(Json::Value()), R"({"error":{"code":600},"success":false})");
}

}  // namespace
