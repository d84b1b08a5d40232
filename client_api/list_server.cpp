#include "client_api/list_server.h"

#include <json/value.h>

// Placeholder body until the handler lands: it answers every call with the
// discovery failure code so that the table and the load path can be tested.
void ListServerV1(QARO::APIRequest* request, QARO::APIResponse* response) {
  if (response == nullptr) return;
  response->SetError(request == nullptr ? 101 : 600, Json::Value());
}
