// mhd_endpoint: the floors of `kbx-host serve`, minimal JSON endpoints on
// the same HTTP library (libmicrohttpd) with the same network threads, that
// answer every GET straight from the library's callback, for
// bench/serve_vs_floor.py:
//
//   mhd_endpoint BODY_FILE   answers with the bytes of the file
//   mhd_endpoint --handler   answers with the line of the built module's
//                            list_server handler, called for each request
//                            with sort_by=name (the work itself, without
//                            kbx-host's decoding, worker pool and log)
//
// Listens on a free loopback port, prints "listening on PORT" on stdout and
// serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "client_api/api_table.h"
#include "devhost/webapi/dev_webapi.h"

namespace {

// As many network threads as kbx-host serve runs.
unsigned NetworkThreads() { return std::max(4u, std::thread::hardware_concurrency()); }

// Returns the answer line of one list_server call with sort_by=name.
std::string HandlerLine() {
  Json::Value params(Json::objectValue);
  params["sort_by"] = "name";
  devhost::Request request(params);
  devhost::Response response;
  GetAPITable()[0].handler(&request, &response);
  // One writer per thread, as kbx-host keeps.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream data;
  writer->write(response.data(), &data);
  return "{\"success\":true,\"data\":" + data.str() + "}\n";
}

enum MHD_Result Answer(void* cls, MHD_Connection* connection, const char*, const char* method,
                       const char*, const char*, std::size_t*, void** con_cls) {
  if (*con_cls == nullptr) {  // the head is in; answer on the next call
    *con_cls = connection;
    return MHD_YES;
  }
  if (std::strcmp(method, "GET") != 0) return MHD_NO;
  MHD_Response* response = nullptr;
  if (cls != nullptr) {
    const auto* body = static_cast<const std::string*>(cls);
    response = MHD_create_response_from_buffer(body->size(), const_cast<char*>(body->data()),
                                               MHD_RESPMEM_PERSISTENT);
  } else {
    const std::string line = HandlerLine();
    response = MHD_create_response_from_buffer(line.size(), const_cast<char*>(line.data()),
                                               MHD_RESPMEM_MUST_COPY);
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  const enum MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mhd_endpoint BODY_FILE | --handler\n");
    return 2;
  }
  const bool handler = std::strcmp(argv[1], "--handler") == 0;
  std::ostringstream text;
  if (!handler) text << std::ifstream(argv[1], std::ios::binary).rdbuf();
  const std::string body = text.str();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr,
                       &Answer, handler ? nullptr : const_cast<std::string*>(&body),
                       MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE,
                       NetworkThreads(), MHD_OPTION_CONNECTION_LIMIT, 1024u, MHD_OPTION_END);
  if (daemon == nullptr) return 2;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  std::printf("listening on %u\n", info != nullptr ? info->port : 0u);
  std::fflush(stdout);
  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  MHD_stop_daemon(daemon);
  return 0;
}
