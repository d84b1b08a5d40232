// A module of the tests' own for kbx-host, built against the same table
// contract as the real one: its handlers echo the parameters they read,
// answer an error with a detail object, set no outcome or two, raise, report
// a variable of the environment that the host gives them (the hosts file it
// chose, for one), wait until several calls run at once (and say how many
// have arrived), take their time, answer at length, or use much memory for
// a short answer.
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/qaro_webapi.h"

namespace {

// The parameters that "echo" reads; it answers each one that the request has.
const char* const kEchoNames[] = {"s", "n", "b", "x", "o", "a", "empty", "text"};

void Echo(QARO::APIRequest* request, QARO::APIResponse* response) {
  const Json::Value absent("(absent)");
  Json::Value data(Json::objectValue);
  for (const char* name : kEchoNames) {
    Json::Value value = request->GetParam(name, absent);
    if (value != absent) data[name] = value;
  }
  response->SetSuccess(data);
}

void EchoVersion2(QARO::APIRequest*, QARO::APIResponse* response) {
  Json::Value data;
  data["version"] = 2;
  response->SetSuccess(data);
}

// A detail object, including a member "code" that must not hide the code.
void Fail(QARO::APIRequest*, QARO::APIResponse* response) {
  Json::Value detail;
  detail["code"] = 99;
  detail["line"] = 12;
  detail["sec"] = "kbx";
  detail["key"] = "err_connection_testing_fail";
  response->SetError(7, detail);
}

void Silent(QARO::APIRequest*, QARO::APIResponse*) {}

// Two outcomes for one call, either way round.
void SuccessThenError(QARO::APIRequest*, QARO::APIResponse* response) {
  response->SetSuccess(Json::Value());
  response->SetError(7, Json::Value());
}

void ErrorThenSuccess(QARO::APIRequest*, QARO::APIResponse* response) {
  response->SetError(7, Json::Value());
  response->SetSuccess(Json::Value());
}

void Raise(QARO::APIRequest*, QARO::APIResponse*) { throw std::runtime_error("boom"); }

// Answers the value of the environment variable "name", null when unset:
// the environment that the host gives its modules.
void Variable(QARO::APIRequest* request, QARO::APIResponse* response) {
  const char* value = std::getenv(request->GetParam("name", "").asCString());
  response->SetSuccess(value != nullptr ? Json::Value(value) : Json::Value());
}

// Answers {"met":true} once "n" calls of it are running at the same time,
// {"met":false} when that does not happen within a generous bound. Counts
// arrivals over the life of the process: one group per process.
std::atomic<int> gathered{0};

void Gather(QARO::APIRequest* request, QARO::APIResponse* response) {
  const int wanted = request->GetParam("n", 1).asInt();
  ++gathered;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (gathered < wanted && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Json::Value data;
  data["met"] = gathered >= wanted;
  response->SetSuccess(data);
}

// Answers {"gathered":N}: how many calls of "gather" have arrived so far.
void Gathered(QARO::APIRequest*, QARO::APIResponse* response) {
  Json::Value data;
  data["gathered"] = gathered.load();
  response->SetSuccess(data);
}

// Answers {"slept":MS} after sleeping "ms" milliseconds: a slow handler.
void Sleep(QARO::APIRequest* request, QARO::APIResponse* response) {
  const int ms = request->GetParam("ms", 0).asInt();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  Json::Value data;
  data["slept"] = ms;
  response->SetSuccess(data);
}

// Answers {"big":"xx...x"} with "n" x's: a long answer.
void Big(QARO::APIRequest* request, QARO::APIResponse* response) {
  const int n = request->GetParam("n", 0).asInt();
  Json::Value data;
  data["big"] = std::string(static_cast<std::size_t>(n > 0 ? n : 0), 'x');
  response->SetSuccess(data);
}

// Answers {"churned":N} after building and dropping a list of "n" small
// records, as a list call over a large table does: much working memory in
// small blocks, a short answer.
void Churn(QARO::APIRequest* request, QARO::APIResponse* response) {
  const int n = request->GetParam("n", 0).asInt();
  Json::Value records(Json::arrayValue);
  for (int i = 0; i < n; ++i) {
    Json::Value record;
    record["name"] = "host-" + std::to_string(i);
    record["ip"] = "10.0.0.1";
    records.append(std::move(record));
  }
  Json::Value data;
  data["churned"] = records.size();
  response->SetSuccess(data);
}

const QARO::APIEntry kTable[] = {
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 2, "echo", EchoVersion2},
    {"Test.Echo", 1, "fail", Fail},
    {"Test.Echo", 1, "silent", Silent},
    {"Test.Echo", 1, "raise", Raise},
    {"Test.Echo", 1, "gather", Gather},
    {"Test.Echo", 1, "gathered", Gathered},
    {"Test.Echo", 1, "success_then_error", SuccessThenError},
    {"Test.Echo", 1, "error_then_success", ErrorThenSuccess},
    {"Test.Echo", 1, "sleep", Sleep},
    {"Test.Echo", 1, "big", Big},
    {"Test.Echo", 1, "churn", Churn},
    {"Test.Echo", 1, "variable", Variable},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" const QARO::APIEntry* GetAPITable(void) { return kTable; }
