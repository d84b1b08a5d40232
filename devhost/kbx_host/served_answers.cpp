/*
 * Decodes a query into a request, has the modules answer it and maps their JSON to a status and
 * body.
 */
#include "devhost/kbx_host/served_answers.h"

#include "devhost/kbx_host/request_decoding.h"

namespace kbx_host {

ServedAnswer ServedAnswers::Answer(const std::string& query) const {
  ServedAnswer served;
  CallRequest request;
  std::string error;
  if (!DecodeQuery(ParseQuery(query), &request, &error)) {
    served.status = 400;
    served.json = false;
    served.body = error;
    return served;
  }
  // Reached only with a fully decoded request; served.json keeps its default of true.
  const Json::Value answer = modules_.Call(request);
  served.status = HttpStatus(answer);
  served.body = AnswerLine(answer);
  return served;
}

}  // namespace kbx_host
