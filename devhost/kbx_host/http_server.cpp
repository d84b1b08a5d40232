#include "devhost/kbx_host/http_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "devhost/kbx_host/request_decoding.h"

namespace kbx_host {

namespace {

constexpr char kPath[] = "/webapi";

void Answer(const ModuleSet& modules, const httplib::Request& http_request,
            httplib::Response& http_response) {
  CallRequest request;
  std::string error;
  if (!DecodeQuery(http_request.params, &request, &error)) {
    http_response.status = 400;
    http_response.set_content("kbx-host: " + error + "\n", "text/plain");
    return;
  }
  const Json::Value answer = modules.Call(request);
  http_response.status = HttpStatus(answer);
  http_response.set_content(AnswerLine(answer), "application/json");
}

// Answers every method but GET with 405, whatever the path.
httplib::Server::HandlerResponse RefuseOtherMethods(const httplib::Request& http_request,
                                                    httplib::Response& http_response) {
  if (http_request.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
  http_response.status = 405;
  http_response.set_header("Allow", "GET");
  http_response.set_content("kbx-host: method " + http_request.method + " not allowed: use GET\n",
                            "text/plain");
  return httplib::Server::HandlerResponse::Handled;
}

// Gives the library's bodiless error statuses (unknown path, unknown
// method, unreadable request) a line of text saying what went wrong.
httplib::Server::HandlerResponse DescribeError(const httplib::Request& http_request,
                                               httplib::Response& http_response) {
  if (!http_response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  const std::string text = http_response.status == 404
                               ? "no such path: " + http_request.path + " (try " + kPath + ")"
                               : "HTTP status " + std::to_string(http_response.status);
  http_response.set_content("kbx-host: " + text + "\n", "text/plain");
  return httplib::Server::HandlerResponse::Handled;
}

// One line per request; a single fprintf keeps lines of parallel requests
// whole.
void LogRequest(const httplib::Request& http_request, const httplib::Response& http_response) {
  const std::string& target = http_request.target.empty() ? http_request.path : http_request.target;
  std::fprintf(stderr, "kbx-host: %s:%d \"%s %s\" %d %zu\n", http_request.remote_addr.c_str(),
               http_request.remote_port, http_request.method.c_str(), target.c_str(),
               http_response.status, http_response.body.size());
}

std::string UrlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string parsed_host = text.substr(0, colon);
  if (parsed_host.front() == '[') {
    if (parsed_host.size() < 3 || parsed_host.back() != ']') return false;
    parsed_host = parsed_host.substr(1, parsed_host.size() - 2);
  } else if (parsed_host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  int parsed_port = 0;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    parsed_port = parsed_port * 10 + (text[i] - '0');
    if (parsed_port > 65535) return false;
  }
  *host = parsed_host;
  *port = parsed_port;
  return true;
}

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

int Serve(const ModuleSet& modules, const std::string& host, int port) {
  // The stop signals are blocked in every thread (the server's pool inherits
  // this mask) and taken by one watcher thread with sigtimedwait, so no work
  // runs in a signal handler.
  const sigset_t stop_signals = BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.Get(kPath,
             [&modules](const httplib::Request& http_request, httplib::Response& http_response) {
               Answer(modules, http_request, http_response);
             });
  server.set_pre_routing_handler(RefuseOtherMethods);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // server bind the same port and quietly take a share of the requests.
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = sock;
  });
  // An idle keep-alive connection holds its thread, and a stop, for this long.
  server.set_keep_alive_timeout(1);
  // The library writes the head and the body of an answer apart; with
  // Nagle's algorithm the body then waits for the client's delayed ACK,
  // about 40 ms per request.
  server.set_tcp_nodelay(true);
  server.set_error_handler(httplib::Server::HandlerWithResponse(DescribeError));
  server.set_logger(LogRequest);

  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "kbx-host: cannot listen on %s:%d\n", UrlHost(host).c_str(), port);
    return 2;
  }
  // The library listens with a backlog of 5; a burst of connections beyond
  // that waits a second for the client's retry. Listening again on the bound
  // socket raises the backlog.
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
  std::fprintf(stderr, "kbx-host: listening on http://%s:%d%s\n", UrlHost(host).c_str(), bound,
               kPath);

  std::atomic<bool> finished{false};
  std::thread watcher([&server, &finished, &stop_signals] {
    // Waits in slices, so that it also ends when the server ends by itself.
    int signal_number = -1;
    while (signal_number < 0) {
      if (finished) return;
      const timespec slice = {0, 100 * 1000 * 1000};
      signal_number = sigtimedwait(&stop_signals, nullptr, &slice);
    }
    std::fprintf(stderr, "kbx-host: stopping on signal %d\n", signal_number);
    // stop() is ignored until the accept loop runs; a signal that comes
    // right after binding waits for it.
    while (!finished && !server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.stop();
  });

  const bool stopped_cleanly = server.listen_after_bind();
  finished = true;
  watcher.join();
  if (!stopped_cleanly) {
    std::fprintf(stderr, "kbx-host: the server failed while accepting connections\n");
    return 2;
  }
  return 0;
}

}  // namespace kbx_host
