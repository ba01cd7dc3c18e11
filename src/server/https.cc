/*
 * Serves one HTTPS endpoint with libmicrohttpd: GET /api/v1/recipients, authorised by a Bearer
 * key. Start reads the certificate and key PEM, builds the listen address from an IP literal or a
 * name lookup, and starts a daemon with its own polling thread. The Daemon struct owns the PEM
 * strings the daemon was given and serves as the callback context. Its destructor stops the daemon
 * before wiping the key.
 */
#include "server/https.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <sodium.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

#include "server/files.h"

namespace pb::server {

// Daemon is heap-held and owns the strings whose pointers MHD keeps, so it must outlive the MHD
// daemon; the destructor stops the daemon before wiping key_pem.
struct HTTPSServer::Daemon {
  MHD_Daemon* d = nullptr;
  KeyChecker check;
  std::string cert_pem;
  std::string key_pem;
  ~Daemon() {
    if (d != nullptr) MHD_stop_daemon(d);
    sodium_memzero(key_pem.data(), key_pem.size());
  }
};

namespace {

// MUST_COPY lets body refer to a literal or a temporary. If no response can be made, MHD_NO is
// returned.
MHD_Result Reply(MHD_Connection* c, unsigned status, std::string_view body) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", "application/json");
  if (status == MHD_HTTP_UNAUTHORIZED) MHD_add_response_header(r, "WWW-Authenticate", "Bearer");
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result Handle(void* cls, MHD_Connection* c, const char* url, const char* method,
                  const char* /*version*/, const char* /*upload_data*/,
                  std::size_t* upload_data_size, void** con_cls) {
  auto* daemon = static_cast<HTTPSServer::Daemon*>(cls);
  // The first call only announces the request; answer on the second.
  static int marker;
  if (*con_cls == nullptr) {
    *con_cls = &marker;
    return MHD_YES;
  }
  // Body data is taken and discarded, and the reply is made only on a call with no pending data.
  if (*upload_data_size != 0) {
    *upload_data_size = 0;  // no body is expected; drop what came
    return MHD_YES;
  }
  if (std::strcmp(url, "/api/v1/recipients") != 0) {
    return Reply(c, MHD_HTTP_NOT_FOUND, "{\"error\":\"not found\"}\n");
  }
  if (std::strcmp(method, "GET") != 0) {
    return Reply(c, MHD_HTTP_METHOD_NOT_ALLOWED, "{\"error\":\"method not allowed\"}\n");
  }
  const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
  std::string_view key;
  // The scheme is matched case-insensitively. A missing header or another scheme passes an empty
  // key to check.
  if (auth != nullptr && strncasecmp(auth, "Bearer ", 7) == 0) key = std::string_view(auth + 7);
  switch (daemon->check(key)) {
    case KeyCheck::kValid:
      return Reply(c, MHD_HTTP_OK, "{\"recipients\":[]}\n");
    case KeyCheck::kForbidden:
      return Reply(c, MHD_HTTP_FORBIDDEN, "{\"error\":\"key not allowed\"}\n");
    case KeyCheck::kUnknown:
      break;
  }
  // kUnknown ends here with 401 and a Bearer challenge.
  return Reply(c, MHD_HTTP_UNAUTHORIZED, "{\"error\":\"invalid API key\"}\n");
}

}  // namespace

Result<std::unique_ptr<HTTPSServer>> HTTPSServer::Start(const std::string& host, std::uint16_t port,
                                                        const std::string& cert_file,
                                                        const std::string& key_file,
                                                        KeyChecker check) {
  auto cert = ReadWholeFile(cert_file);
  if (!cert) return Fail(std::move(cert.error()));
  auto key = ReadWholeFile(key_file);
  if (!key) return Fail(std::move(key.error()));

  sockaddr_storage ss{};
  socklen_t len = 0;
  unsigned flags = MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO;
  // An empty host listens on "::" with dual stack, so IPv4 clients connect too.
  std::string h = host.empty() ? "::" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    flags |= MHD_USE_IPv6;
    if (host.empty()) flags |= MHD_USE_DUAL_STACK;
  } else {
    // Names go through getaddrinfo, the first result is used, and the port is written into it
    // afterwards.
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      return Fail("https: cannot resolve " + Quote(h));
    }
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET6) {
      v6->sin6_port = htons(port);
      flags |= MHD_USE_IPv6;
    } else {
      v4->sin_port = htons(port);
    }
  }
  (void)len;

  std::unique_ptr<HTTPSServer> s(new HTTPSServer());
  s->daemon_ = std::make_unique<Daemon>();
  s->daemon_->check = std::move(check);
  s->daemon_->cert_pem = std::move(*cert);
  s->daemon_->key_pem = std::move(*key);
  // The daemon is given pointers into Daemon's strings and the address in ss, with a 15-second
  // connection timeout and at most 256 connections.
  s->daemon_->d = MHD_start_daemon(
      flags, port, nullptr, nullptr, &Handle, s->daemon_.get(), MHD_OPTION_HTTPS_MEM_CERT,
      s->daemon_->cert_pem.c_str(), MHD_OPTION_HTTPS_MEM_KEY, s->daemon_->key_pem.c_str(),
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&ss), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(15), MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(256),
      MHD_OPTION_END);
  if (s->daemon_->d == nullptr) {
    return Fail("https: cannot listen on " + h + ":" + std::to_string(port));
  }
  // With port 0, BIND_PORT gives the port actually chosen; without that information, the requested
  // port is kept.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s->daemon_->d, MHD_DAEMON_INFO_BIND_PORT);
  s->port_ = info != nullptr ? info->port : port;
  return s;
}

HTTPSServer::~HTTPSServer() = default;

}  // namespace pb::server
