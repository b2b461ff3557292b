// The explorer over HTTP: its pages (embedded in the tool, no other assets) and its JSON
// answers under /api/, for GET and HEAD only. Every response carries a strict
// Content-Security-Policy, and a request naming another host than the one served (a page
// elsewhere reaching this one through DNS rebinding) is refused.
#pragma once

#include <memory>
#include <string>

#include "sandbox/explorer/explorer.hpp"

namespace httplib {
class Server;
}

namespace tarvik::explorer {

// The pages, as the build embedded them from sandbox/explorer/pages/.
struct EmbeddedPage {
  const char* path;  // "/", "/explorer.js", ...
  const char* type;  // its Content-Type
  const unsigned char* bytes;
  std::size_t size;
};
extern const EmbeddedPage kEmbeddedPages[];
extern const std::size_t kEmbeddedPageCount;

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

class ExplorerServer {
 public:
  explicit ExplorerServer(Explorer& explorer);
  ~ExplorerServer();
  // Binds `host` at `port` (0: any free port); false with `error` when it cannot.
  bool bind(const std::string& host, int port, std::string& error);
  int port() const { return port_; }
  // Serves until `stop` is called (from another thread or a signal handler's thread).
  bool run();
  void stop();

 private:
  bool allowed_host(const std::string& header) const;
  Explorer& explorer_;
  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  int port_ = 0;
};

}  // namespace tarvik::explorer
