// The one name that libkbx_host_serve.so exports (the rest of the object is
// built with hidden visibility). The object links the HTTP library and
// nothing of kbx-host: requests are answered through the AnswerSource that
// kbx-host passes to Serve (serve_entry.h).
#include "devhost/kbx_host/serve_entry.h"

#include "devhost/kbx_host/http_server.h"

extern "C" __attribute__((visibility("default"))) const kbx_host::ServeEntry* KbxHostServeEntry() {
  static constexpr kbx_host::ServeEntry kEntry = {&kbx_host::ParseListenAddress,
                                                  &kbx_host::BlockStopSignals, &kbx_host::Serve};
  return &kEntry;
}
