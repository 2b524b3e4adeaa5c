#include "https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vedur_peers {

namespace {

// How often blocked waits wake to look at the stop flag.
constexpr int kHttpsPeerPollMs = 20;

std::string https_peer_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view https_peer_trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

const char* https_peer_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Runs a shell command line; answers whether it exited with 0.
bool https_peer_run(const std::string& command) {
  const int rc = std::system(("exec </dev/null; " + command).c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool https_peer_write_file(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A key and a certificate request, then the certificate signed by `ca`, for `names`
// ("IP:127.0.0.1,DNS:localhost").
bool https_peer_issue(const std::string& dir, const std::string& stem, const std::string& ca,
                      const std::string& names) {
  const std::string key = dir + "/" + stem + ".key";
  const std::string csr = dir + "/" + stem + ".csr";
  const std::string ext = dir + "/" + stem + ".ext";
  const std::string pem = dir + "/" + stem + ".pem";
  if (!https_peer_write_file(ext, "subjectAltName=" + names +
                                      "\nbasicConstraints=critical,CA:FALSE"
                                      "\nkeyUsage=critical,digitalSignature"
                                      "\nextendedKeyUsage=serverAuth\n")) {
    return false;
  }
  return https_peer_run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                        " -keyout '" + key + "' -out '" + csr + "' -subj '/CN=" + stem +
                        "' 2>/dev/null") &&
         https_peer_run("openssl x509 -req -in '" + csr + "' -CA '" + dir + "/" + ca +
                        ".pem' -CAkey '" + dir + "/" + ca + ".key' -set_serial 0x" +
                        std::to_string(1000 + stem.size()) + " -days 2 -extfile '" + ext +
                        "' -out '" + pem + "' 2>/dev/null");
}

bool https_peer_make_ca(const std::string& dir, const std::string& stem, const std::string& name) {
  return https_peer_run(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -keyout '" + dir + "/" + stem + ".key' -out '" + dir + "/" + stem + ".pem' -subj '/CN=" +
      name + "' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null");
}

// Waits until `fd` is readable (or writable), the peer hung up, or the stop flag rose.
bool https_peer_wait(int fd, bool for_write, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, kHttpsPeerPollMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Sleeps up to `duration`, waking early when the stop flag rises; answers whether not stopped.
bool https_peer_sleep(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        until - now, std::chrono::milliseconds(kHttpsPeerPollMs)));
  }
  return false;
}

// One TLS connection over a non-blocking socket, every wait bounded by the stop flag.
class HttpsPeerConn {
 public:
  HttpsPeerConn(SSL* ssl, int fd, const std::atomic<bool>& stop) : ssl_(ssl), fd_(fd), stop_(stop) {}

  bool handshake() {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!wait_for(SSL_get_error(ssl_, r))) return false;
    }
  }

  // Reads some bytes; 0: the peer closed; -1: an error or stop.
  int read_some(char* buffer, int size) {
    for (;;) {
      ERR_clear_error();
      const int r = SSL_read(ssl_, buffer, size);
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (!wait_for(err)) return err == SSL_ERROR_SYSCALL ? 0 : -1;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ERR_clear_error();
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 16));
      const int r = SSL_write(ssl_, data.data(), chunk);
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (!wait_for(SSL_get_error(ssl_, r))) return false;
    }
    return true;
  }

  // Holds the connection without sending until the client leaves or the server stops.
  void hold() {
    char sink[512];
    while (read_some(sink, sizeof sink) > 0) {
    }
  }

  void close_notify() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }

 private:
  bool wait_for(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return https_peer_wait(fd_, false, stop_);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return https_peer_wait(fd_, true, stop_);
    return false;
  }

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stop_;
};

// Parses "GET /path HTTP/1.1" and its header lines; answers false for a malformed head.
bool https_peer_parse_head(std::string_view head, HttpsLoggedRequest& out) {
  const size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t s1 = line.find(' ');
  const size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return false;
  out.method = std::string(line.substr(0, s1));
  out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    const size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      out.headers.emplace_back(https_peer_lower(https_peer_trim(h.substr(0, colon))),
                               std::string(https_peer_trim(h.substr(colon + 1))));
    }
    pos = end + 2;
  }
  return true;
}

std::string https_peer_encode(std::string_view data, int window_bits, uint64_t zeros) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  std::string piece(1 << 20, '\0');
  std::string zero_block(zeros > 0 ? (1 << 20) : 0, '\0');
  auto pump = [&](const char* in, size_t len, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(len);
    do {
      z.next_out = reinterpret_cast<Bytef*>(piece.data());
      z.avail_out = static_cast<uInt>(piece.size());
      deflate(&z, flush);
      out.append(piece.data(), piece.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  if (zeros > 0) {
    for (uint64_t left = zeros; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zero_block.size()));
      pump(zero_block.data(), n, Z_NO_FLUSH);
      left -= n;
    }
  } else {
    pump(data.data(), data.size(), Z_NO_FLUSH);
  }
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace

const std::string& https_generated_run() {
  static const std::string run = [] {
    std::string r((size_t{1} << 16) + 26, '\0');
    for (size_t i = 0; i < r.size(); ++i) r[i] = https_generated_byte(i);
    return r;
  }();
  return run;
}

bool https_is_generated(std::string_view data, uint64_t offset) {
  const std::string& run = https_generated_run();
  const size_t window = size_t{1} << 16;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), window);
    if (data.substr(0, n) != std::string_view(run).substr(static_cast<size_t>(offset % 26), n)) {
      return false;
    }
    data.remove_prefix(n);
    offset += n;
  }
  return true;
}

// --- certificates -------------------------------------------------------------------------------

TestPki::TestPki(TestPki&& other) noexcept
    : dir(std::move(other.dir)),
      ca_file(std::move(other.ca_file)),
      server_cert(std::move(other.server_cert)),
      server_key(std::move(other.server_key)),
      other_host_cert(std::move(other.other_host_cert)),
      other_host_key(std::move(other.other_host_key)),
      rogue_ca_file(std::move(other.rogue_ca_file)),
      rogue_cert(std::move(other.rogue_cert)),
      rogue_key(std::move(other.rogue_key)) {
  other.dir.clear();
}

TestPki::~TestPki() {
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

std::unique_ptr<TestPki> TestPki::make(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/vedur-test-pki-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = "mkdtemp failed for " + pattern;
    return nullptr;
  }
  auto pki = std::make_unique<TestPki>();
  pki->dir = pattern;
  const std::string& d = pki->dir;
  const bool ok = https_peer_make_ca(d, "ca", "Vedur Test CA") &&
                  https_peer_make_ca(d, "rogue-ca", "Vedur Rogue CA") &&
                  https_peer_issue(d, "server", "ca", "IP:127.0.0.1,DNS:localhost") &&
                  https_peer_issue(d, "other-host", "ca", "DNS:other.invalid") &&
                  https_peer_issue(d, "rogue", "rogue-ca", "IP:127.0.0.1,DNS:localhost");
  if (!ok) {
    if (error) *error = "the openssl command failed to make the test certificates in " + d;
    return nullptr;
  }
  pki->ca_file = d + "/ca.pem";
  pki->server_cert = d + "/server.pem";
  pki->server_key = d + "/server.key";
  pki->other_host_cert = d + "/other-host.pem";
  pki->other_host_key = d + "/other-host.key";
  pki->rogue_ca_file = d + "/rogue-ca.pem";
  pki->rogue_cert = d + "/rogue.pem";
  pki->rogue_key = d + "/rogue.key";
  return pki;
}

const TestPki& TestPki::shared() {
  static const std::unique_ptr<TestPki> pki = [] {
    std::string error;
    auto made = make(&error);
    if (!made) throw std::runtime_error(error);
    return made;
  }();
  return *pki;
}

// --- server -------------------------------------------------------------------------------------

struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::optional<std::string> HttpsLoggedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

HttpsServer::HttpsServer(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), impl_(new Impl) {}

HttpsServer::~HttpsServer() { stop(); }

std::string HttpsServer::start() {
  // A client that leaves mid-response must not kill the test program with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr) return "SSL_CTX_new failed";
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, cert_file_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key_file_.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "cannot load the server certificate " + cert_file_;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return "socket failed";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return "bind/listen on 127.0.0.1 failed";
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return "";
}

void HttpsServer::stop() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::set_route(std::string target, HttpsRoute route) {
  std::lock_guard lock(mutex_);
  routes_[std::move(target)] = std::move(route);
}

void HttpsServer::set_handler(std::function<HttpsRoute(const HttpsLoggedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpsLoggedRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

size_t HttpsServer::request_count(std::string_view target) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(log_.begin(), log_.end(),
                                            [&](const auto& r) { return r.target == target; }));
}

std::optional<HttpsRoute> HttpsServer::route_for(const HttpsLoggedRequest& request) const {
  std::function<HttpsRoute(const HttpsLoggedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = routes_.find(request.target); it != routes_.end()) return it->second;
    const std::string_view path =
        std::string_view(request.target).substr(0, request.target.find('?'));
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    handler = handler_;
  }
  // Called without the lock, so a handler may look at the server's log or set routes.
  if (handler) return handler(request);
  return std::nullopt;
}

void HttpsServer::accept_loop() {
  while (!stop_.load()) {
    if (!https_peer_wait(listen_fd_, false, stop_)) break;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.fetch_add(1);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  HttpsPeerConn conn(ssl, fd, stop_);
  auto finish = [&](bool clean) {
    if (clean) conn.close_notify();
    SSL_free(ssl);
    ::close(fd);
  };
  if (!conn.handshake()) return finish(false);

  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = conn.read_some(buffer, sizeof buffer);
    if (n <= 0 || head.size() > (1 << 16)) return finish(false);
    head.append(buffer, static_cast<size_t>(n));
  }
  HttpsLoggedRequest request;
  if (!https_peer_parse_head(head.substr(0, head.find("\r\n\r\n")), request)) {
    conn.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return finish(true);
  }
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
  }
  HttpsRoute route;
  if (auto found = route_for(request)) {
    route = std::move(*found);
  } else {
    route.status = 404;
  }

  if (route.interim_interval.count() > 0) {
    while (https_peer_sleep(route.interim_interval, stop_) && conn.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      interims_.fetch_add(1);
    }
    return finish(false);
  }
  if (route.stall_after && *route.stall_after == 0) {
    conn.hold();
    return finish(false);
  }
  int status = route.status;
  if (!route.redirect_to.empty() && (status < 300 || status > 399)) status = 302;
  const bool no_body = status == 204 || status == 304 || request.method == "HEAD";
  const uint64_t size = no_body ? 0 : route.generated_size.value_or(route.body.size());

  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + https_peer_reason(status) + "\r\n";
  if (!route.redirect_to.empty()) out += "Location: " + route.redirect_to + "\r\n";
  for (const auto& [name, value] : route.headers) out += name + ": " + value + "\r\n";
  if (route.send_length && status != 204 && status != 304) {
    out += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!conn.write_all(out)) return finish(false);

  // The body, piece by piece, with the route's misbehaviour.
  const size_t piece = route.drip_interval.count() > 0
                           ? std::clamp<size_t>(route.drip_bytes, 1, size_t{1} << 16)
                           : size_t{1} << 16;
  std::string chunk;
  uint64_t sent = 0;
  while (sent < size) {
    if (route.close_after && sent >= *route.close_after) return finish(false);
    if (route.stall_after && sent >= *route.stall_after) {
      conn.hold();
      return finish(false);
    }
    uint64_t limit = size;
    if (route.close_after) limit = std::min(limit, *route.close_after);
    if (route.stall_after) limit = std::min(limit, *route.stall_after);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, limit - sent));
    if (route.generated_size) {
      chunk.assign(https_generated_run(), static_cast<size_t>(sent % 26), n);
    } else {
      chunk.assign(route.body, static_cast<size_t>(sent), n);
    }
    if (route.drip_interval.count() > 0 && !https_peer_sleep(route.drip_interval, stop_)) {
      return finish(false);
    }
    if (!conn.write_all(chunk)) return finish(false);
    sent += n;
  }
  finish(true);
}

// --- encodings ----------------------------------------------------------------------------------

std::string https_gzip(std::string_view data) { return https_peer_encode(data, 15 + 16, 0); }

std::string https_deflate(std::string_view data) { return https_peer_encode(data, 15, 0); }

std::string https_gzip_zeros(uint64_t size) { return https_peer_encode({}, 15 + 16, size); }

}  // namespace vedur_peers
