/*
 * Puts one Explorer behind an httplib server: the constructor installs every header, check and
 * route, `bind` then takes the port, and `run` serves until `stop`. A request first meets the
 * pre-routing handler, which ends it with 405 or 403 or lets it go on to an embedded page or an
 * /api/ route. An API route passes the query parameters to the Explorer, and `send` turns the
 * resulting Answer into the response. `bind` has to come before `run`, because it also records the
 * host and port that the Host check compares with.
 */
#include "sandbox/explorer/server.hpp"

#include <httplib.h>

namespace tarvik::explorer {
namespace {

// The JSON answers, each at /api/NAME.
struct ApiRoute {
  const char* name;
  Answer (*answer)(Explorer&, const Params&);
};

// The lambdas capture nothing, so each converts to the plain function pointer that ApiRoute holds.
const ApiRoute kRoutes[] = {
    {"version", [](Explorer& e, const Params&) { return e.version(); }},
    {"overview", [](Explorer& e, const Params&) { return e.overview(); }},
    {"exports", [](Explorer& e, const Params&) { return e.exports(); }},
    {"operators", [](Explorer& e, const Params& p) { return e.operators(p); }},
    {"operator", [](Explorer& e, const Params& p) { return e.operator_record(p); }},
    {"operator/provisioners", [](Explorer& e, const Params& p) { return e.operator_provisioners(p); }},
    {"provisioners", [](Explorer& e, const Params& p) { return e.provisioners(p); }},
    {"events", [](Explorer& e, const Params& p) { return e.events(p); }},
    {"log", [](Explorer& e, const Params& p) { return e.log(p); }},
    {"call", [](Explorer& e, const Params& p) { return e.call(p); }},
    {"gas", [](Explorer& e, const Params& p) { return e.gas(p); }},
    {"profile", [](Explorer& e, const Params& p) { return e.profile(p); }},
};

void send(httplib::Response& response, const Answer& answer) {
  response.status = answer.status;
  // An empty body means the answer is its JSON. Invalid UTF-8 in it is replaced, since dump's
  // default is to throw.
  if (answer.body.empty())
    response.set_content(answer.json.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  else
    response.set_content(answer.body, answer.type.c_str());
  response.set_header("Cache-Control", "no-store");
}

}  // namespace

ExplorerServer::ExplorerServer(Explorer& explorer) : explorer_(explorer), server_(std::make_unique<httplib::Server>()) {
  httplib::Server& server = *server_;
  server.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cross-Origin-Resource-Policy", "same-origin"},
                              {"X-Frame-Options", "DENY"}});
  // The explorer only reads: every other method is refused before any route is looked at.
  server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (request.method != "GET" && request.method != "HEAD") {
      response.status = 405;
      response.set_header("Allow", "GET, HEAD");
      response.set_content("{\"error\":\"the explorer is read-only: only GET and HEAD\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without a Host header yields an empty string here, which matches no name and is
    // refused unless the server is bound to every address.
    if (!allowed_host(request.get_header_value("Host"))) {
      response.status = 403;
      response.set_content("{\"error\":\"this server answers only requests to the address it serves\"}",
                           "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (std::size_t i = 0; i < kEmbeddedPageCount; ++i) {
    const EmbeddedPage& page = kEmbeddedPages[i];
    // Capturing by reference is sound because `page` refers to an element of a global array, not
    // to a loop-local copy.
    server.Get(page.path, [&page](const httplib::Request&, httplib::Response& response) {
      response.set_content(reinterpret_cast<const char*>(page.bytes), page.size, page.type);
      // Unlike no-store, this lets the browser keep the page but makes it ask again before each
      // use.
      response.set_header("Cache-Control", "no-cache");
    });
  }
  for (const ApiRoute& route : kRoutes) {
    server.Get(std::string("/api/") + route.name,
               [this, answer = route.answer](const httplib::Request& request, httplib::Response& response) {
                 send(response, answer(explorer_, request.params));
               });
  }
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // httplib also calls this for the 403 and 405 above and for error answers from the routes;
    // their bodies are kept, and only an empty one, such as an unmatched path's, is filled in.
    if (response.body.empty())
      response.set_content("{\"error\":\"no such page (the explorer's pages start at /)\"}", "application/json");
  });
}

// Defined here, where httplib::Server is a complete type, as the unique_ptr needs to delete it.
ExplorerServer::~ExplorerServer() = default;

bool ExplorerServer::allowed_host(const std::string& header) const {
  // Bound to every address on purpose (--host 0.0.0.0): the names it is reached by are unknown.
  if (host_ == "0.0.0.0" || host_ == "::") return true;
  const std::string port = ":" + std::to_string(port_);
  for (const std::string& name : {host_, std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]")})
    if (header == name + port || (port_ == 80 && header == name)) return true;
  return false;
}

bool ExplorerServer::bind(const std::string& host, int port, std::string& error) {
  host_ = host;
  // For port 0 this stores the port the system picked, which `port()` reports and `allowed_host`
  // expects; either way of failing leaves -1.
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ < 0) {
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno) +
            (errno == EADDRINUSE ? " (another server has that port: give --port N, or --port 0 for any free one)" : "");
    return false;
  }
  return true;
}

// Blocks the calling thread, so `stop` has to come from another one.
bool ExplorerServer::run() { return server_->listen_after_bind(); }

void ExplorerServer::stop() { server_->stop(); }

}  // namespace tarvik::explorer
