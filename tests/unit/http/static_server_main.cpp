// http_static_server PORT DIR [CERT KEY]: serves the files of DIR from memory
// over HTTP/1.1, or with CERT and KEY over TLS with HTTP/2. For benchmarks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "web/http/server.hpp"
#include "web/http/static_content.hpp"

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Listens on loopback only, with a backlog of 4096. Returns -1 if bind or listen fails.
int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0)
    return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: http_static_server PORT DIR [CERT KEY]\n");
    return 2;
  }
  web::http::StaticContent files;
  std::filesystem::path root(argv[2]);
  // Every regular file under DIR is served at "/" plus its path relative to DIR, as
  // application/octet-stream.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      files.add("/" + e.path().lexically_relative(root).string(), slurp(e.path()),
                "application/octet-stream");
  web::http::ServerOptions opts;
  // The certificate and the key are both read into memory before the server is created.
  if (argc == 5) opts.tls = web::http::TlsOptions{slurp(argv[3]), slurp(argv[4])};
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  // The hint of 1 matches the single thread that calls io.run() below.
  boost::asio::io_context io(1);
  auto server = web::http::Server::create(
      io, std::move(opts), [&files](web::http::Request& req, web::http::Response& resp) {
        return files.serve(req, resp);
      });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  int fd = listen_on(std::atoi(argv[1]));
  if (fd < 0 || !(*server)->serve(fd)) {
    std::perror("listen");
    return 1;
  }
  boost::asio::signal_set stop(io, SIGINT, SIGTERM);
  // SIGINT or SIGTERM stops the loop, and main then returns 0.
  stop.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
