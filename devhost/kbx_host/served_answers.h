// kbx-host's side of `serve`: the answers of the loaded modules to the query
// strings that the serving half (serve_entry.h) hands over.
//
// Thread-safe as far as the modules' handlers are: the modules are never
// changed.
#ifndef KBX_DEVHOST_KBX_HOST_SERVED_ANSWERS_H_
#define KBX_DEVHOST_KBX_HOST_SERVED_ANSWERS_H_

#include <string>

#include "devhost/kbx_host/module.h"
#include "devhost/kbx_host/serve_entry.h"

namespace kbx_host {

class ServedAnswers final : public AnswerSource {
 public:
  explicit ServedAnswers(const ModuleSet& modules) : modules_(modules) {}

  // The body that `kbx-host call` prints for the request that `query`
  // decodes to, with HttpStatus of it; 400 with the reason as text when the
  // query is not a request (see DecodeQuery).
  ServedAnswer Answer(const std::string& query) const override;

 private:
  const ModuleSet& modules_;
};

}  // namespace kbx_host

#endif  // KBX_DEVHOST_KBX_HOST_SERVED_ANSWERS_H_
