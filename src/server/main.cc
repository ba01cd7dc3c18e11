// parcelbeacon-server: the reference transfer server.
//
//   parcelbeacon-server serve [--listen ADDR] [--data DIR] [--cert F --key F]
//                             [--public-host H] [--fault-... ]
//   parcelbeacon-server key create [--data DIR] [--forbidden]
//   parcelbeacon-server link create-upload [--data DIR] [--listen ADDR] [--public-host H]
//   parcelbeacon-server fingerprint [--data DIR]
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/address.h"
#include "server/cert.h"
#include "server/files.h"
#include "server/key_store.h"
#include "server/secrets.h"
#include "server/server.h"

namespace {

using pb::server::Faults;

constexpr char kUsage[] =
    "usage:\n"
    "  parcelbeacon-server serve [--listen HOST:PORT] [--data DIR] [--cert FILE --key FILE]\n"
    "                            [--public-host HOST] [fault options]\n"
    "  parcelbeacon-server key create [--data DIR] [--forbidden]\n"
    "  parcelbeacon-server link create-upload [--data DIR] [--listen HOST:PORT]\n"
    "                                         [--public-host HOST]\n"
    "  parcelbeacon-server fingerprint [--data DIR]\n"
    "\n"
    "Defaults: --listen 0.0.0.0:8443, --data $XDG_DATA_HOME/parcelbeacon-server\n"
    "(or ~/.local/share/parcelbeacon-server).\n"
    "\n"
    "Fault options (for client tests; all off by default):\n"
    "  --fault-corrupt-chunk F/C         flip a byte of that chunk on the wire (once)\n"
    "  --fault-end-stream-before F/C     end the data stream just before that chunk (once)\n"
    "  --fault-error-instead-of TYPE     send Error in place of that message type (once)\n"
    "  --fault-close-after-bytes N       close a connection after N chunk bytes (once)\n"
    "  --fault-stall MS                  stall before a message (once) ...\n"
    "  --fault-stall-before TYPE         ... of this type (default: BeginData / Receipt)\n"
    "  --fault-streams-per-round N       announce and open N streams per download round\n"
    "  --fault-nak-chunk F/C             upload: ask for that chunk again once (repeatable)\n"
    "  --fault-max-chunks-per-stream N   download: at most N chunks per data stream\n"
    "TYPE is a message number (1-13) or name (HelloOK, OfferAccepted, ChunkAck, ChunkNak,\n"
    "Receipt, TransferInfo, BeginData).\n";

// Exit status 2 marks a usage error, matching the returns after failed flag parsing.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// XDG_DATA_HOME is used only when it is an absolute path; with HOME unset too, the folder is
// relative to the working directory ("./.local/share/parcelbeacon-server").
std::string DefaultDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x) + "/parcelbeacon-server";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/parcelbeacon-server";
}

// The whole text must be a decimal integer: "12" passes, while "12x", " 12" and "" fail because
// from_chars must stop exactly at the end.
bool ParseInt(const std::string& s, std::int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "3/7" gives file 3, chunk 7; "3", "3/", "-1/2" and parts above UINT32_MAX are all rejected.
bool ParseRef(const std::string& s, pb::wire::ChunkRef& out) {
  std::size_t slash = s.find('/');
  std::int64_t f = 0, c = 0;
  if (slash == std::string::npos || !ParseInt(s.substr(0, slash), f) ||
      !ParseInt(s.substr(slash + 1), c) || f < 0 || c < 0 || f > UINT32_MAX || c > UINT32_MAX) {
    return false;
  }
  out = {static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(c)};
  return true;
}

// Names are matched first and exactly, so "helloOK" is not accepted; anything else must be a
// number from 1 to 13.
bool ParseType(const std::string& s, pb::wire::MsgType& out) {
  static const std::pair<const char*, pb::wire::MsgType> kNames[] = {
      {"HelloOK", pb::wire::MsgType::kHelloOK},
      {"OfferAccepted", pb::wire::MsgType::kOfferAccepted},
      {"BeginData", pb::wire::MsgType::kBeginData},
      {"ChunkAck", pb::wire::MsgType::kChunkAck},
      {"ChunkNak", pb::wire::MsgType::kChunkNak},
      {"Receipt", pb::wire::MsgType::kReceipt},
      {"TransferInfo", pb::wire::MsgType::kTransferInfo},
  };
  for (const auto& [name, t] : kNames) {
    if (s == name) {
      out = t;
      return true;
    }
  }
  std::int64_t n = 0;
  if (!ParseInt(s, n) || n < 1 || n > 13) return false;
  // Any number in range is cast as is, including types without a name in the table above.
  out = static_cast<pb::wire::MsgType>(n);
  return true;
}

// The same Args serves every subcommand, so each accepts every flag, even those it does not use.
struct Args {
  std::string listen = "0.0.0.0:8443", data, cert, key, public_host;
  bool forbidden = false;
  Faults faults;
};

// ParseFlags reads --name value pairs; false (after a message) on a bad one.
bool ParseFlags(const std::vector<std::string>& v, Args& a) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string& f = v[i];
    // --forbidden is the only flag without a value.
    if (f == "--forbidden") {
      a.forbidden = true;
      continue;
    }
    static const char* const kValueFlags[] = {"--listen",
                                              "--data",
                                              "--cert",
                                              "--key",
                                              "--public-host",
                                              "--fault-corrupt-chunk",
                                              "--fault-end-stream-before",
                                              "--fault-nak-chunk",
                                              "--fault-error-instead-of",
                                              "--fault-stall-before",
                                              "--fault-close-after-bytes",
                                              "--fault-stall",
                                              "--fault-streams-per-round",
                                              "--fault-max-chunks-per-stream"};
    // A flag not in this list is rejected before its value is read, so a typo never consumes the
    // next word.
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), f) == std::end(kValueFlags)) {
      std::fprintf(stderr, "parcelbeacon-server: unknown option %s\n", f.c_str());
      return false;
    }
    if (i + 1 >= v.size()) {
      std::fprintf(stderr, "parcelbeacon-server: %s needs a value\n", f.c_str());
      return false;
    }
    // Advancing i here skips the value on the next loop turn.
    const std::string& val = v[++i];
    std::int64_t n = 0;
    pb::wire::ChunkRef ref;
    pb::wire::MsgType type{};
    bool ok = true;
    if (f == "--listen") {
      a.listen = val;
    } else if (f == "--data") {
      a.data = val;
    } else if (f == "--cert") {
      a.cert = val;
    } else if (f == "--key") {
      a.key = val;
    } else if (f == "--public-host") {
      a.public_host = val;
    } else if (f == "--fault-corrupt-chunk" && (ok = ParseRef(val, ref))) {
      a.faults.corrupt_chunk = ref;
    } else if (f == "--fault-end-stream-before" && (ok = ParseRef(val, ref))) {
      a.faults.end_stream_before = ref;
    } else if (f == "--fault-nak-chunk" && (ok = ParseRef(val, ref))) {
      // This is the only repeatable flag; other flags given twice keep their last value.
      a.faults.nak_chunks.push_back(ref);
    } else if (f == "--fault-error-instead-of" && (ok = ParseType(val, type))) {
      a.faults.error_instead_of = type;
    } else if (f == "--fault-stall-before" && (ok = ParseType(val, type))) {
      a.faults.stall_before = type;
    } else if (f == "--fault-close-after-bytes" && (ok = ParseInt(val, n) && n >= 0)) {
      a.faults.close_after_bytes = n;
    } else if (f == "--fault-stall" && (ok = ParseInt(val, n) && n >= 0)) {
      // A stall of 0 ms is accepted.
      a.faults.stall = std::chrono::milliseconds(n);
    } else if (f == "--fault-streams-per-round" &&
               (ok = ParseInt(val, n) && n >= 0 && n <= UINT32_MAX)) {
      a.faults.streams_per_round = static_cast<std::uint32_t>(n);
    } else if (f == "--fault-max-chunks-per-stream" &&
               (ok = ParseInt(val, n) && n >= 0 && n <= INT32_MAX)) {
      a.faults.max_chunks_per_stream = static_cast<int>(n);
    } else if (ok) {
      std::fprintf(stderr, "parcelbeacon-server: unknown option %s\n", f.c_str());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "parcelbeacon-server: bad value for %s: %s\n", f.c_str(), val.c_str());
      return false;
    }
  }
  // The default folder is filled in only after every flag has been read, so --data anywhere on the
  // line wins.
  if (a.data.empty()) a.data = DefaultDataDir();
  return true;
}

int Serve(Args a) {
  // Signals are taken by sigwait below, not by a handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking before Server::Start means every thread it creates inherits the mask, so SIGINT and
  // SIGTERM stay pending for sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Checked before Start, which may write a certificate, so the start-up message can tell whether
  // one was just created.
  bool had_cert = a.cert.empty() && pb::server::FileExists(a.data + "/cert.pem");
  pb::server::Options o;
  o.listen_addr = a.listen;
  o.data_dir = a.data;
  o.cert_file = a.cert;
  o.key_file = a.key;
  o.public_host = a.public_host;
  o.faults = a.faults;
  // Options are copied field by field from the parsed flags.
  auto s = pb::server::Server::Start(o);
  if (!s) {
    std::fprintf(stderr, "parcelbeacon-server: %s\n", s.error().message().c_str());
    return 1;
  }
  if (a.cert.empty() && !had_cert) {
    std::printf("created a self-signed certificate in %s\n", a.data.c_str());
  }
  // The port printed is the one actually bound, which differs from the --listen text when that
  // asked for port 0.
  std::printf("parcelbeacon-server listening on %s (QUIC/UDP and HTTPS/TCP), port %u\n",
              a.listen.c_str(), static_cast<unsigned>((*s)->Port()));
  std::printf("data folder: %s\n", a.data.c_str());
  std::printf("fingerprint: %s\n", (*s)->Fingerprint().c_str());
  // Output is flushed before the thread blocks, so a process reading a pipe sees these lines right
  // away.
  std::fflush(stdout);
  int sig = 0;
  // Returns on the first SIGINT or SIGTERM; Stop then joins every server thread before the process
  // exits with 0.
  sigwait(&set, &sig);
  (*s)->Stop();
  return 0;
}

}  // namespace

// The first word picks the subcommand and the rest are flags; exit codes are 2 for usage or flag
// errors, 1 for runtime failures and 0 for success.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  // Crypto is initialised before any subcommand, since each one uses random tokens, hashes or
  // certificates.
  if (auto st = pb::server::InitCrypto(); !st) {
    std::fprintf(stderr, "parcelbeacon-server: %s\n", st.error().message().c_str());
    return 1;
  }
  Args a;
  if (args[0] == "serve") {
    if (!ParseFlags({args.begin() + 1, args.end()}, a)) return 2;
    return Serve(std::move(a));
  }
  // "key" without "create", or with another word, falls through to the usage text.
  if (args[0] == "key" && args.size() >= 2 && args[1] == "create") {
    if (!ParseFlags({args.begin() + 2, args.end()}, a)) return 2;
    // The folder is created first so the key file can be written in a fresh data folder.
    if (auto st = pb::server::MakeDirs(a.data); !st) {
      std::fprintf(stderr, "parcelbeacon-server: %s\n", st.error().message().c_str());
      return 1;
    }
    // This store reads and writes the same keys.json that a running server re-reads on each check.
    auto key = pb::server::KeyStore(a.data).Create(a.forbidden);
    if (!key) {
      std::fprintf(stderr, "parcelbeacon-server: %s\n", key.error().message().c_str());
      return 1;
    }
    // Shown once: only its hash is kept.
    std::printf("%s\n", key->c_str());
    return 0;
  }
  if (args[0] == "link" && args.size() >= 2 && args[1] == "create-upload") {
    if (!ParseFlags({args.begin() + 2, args.end()}, a)) return 2;
    // Only the listen address's host and port are needed here, to build the printed link.
    auto hp = pb::server::SplitHostPort(a.listen);
    if (!hp) {
      std::fprintf(stderr, "parcelbeacon-server: %s\n", hp.error().message().c_str());
      // An unusable --listen value is a usage error, hence 2.
      return 2;
    }
    if (auto st = pb::server::MakeDirs(a.data); !st) {
      std::fprintf(stderr, "parcelbeacon-server: %s\n", st.error().message().c_str());
      return 1;
    }
    auto token = pb::server::KeyStore::UploadLinks(a.data).Create();
    if (!token) {
      std::fprintf(stderr, "parcelbeacon-server: %s\n", token.error().message().c_str());
      return 1;
    }
    std::string host = a.public_host.empty() ? pb::server::DialHost(hp->host) : a.public_host;
    std::printf("https://%s/t/%s\n", pb::server::JoinHostPort(host, hp->port).c_str(),
                token->c_str());
    return 0;
  }
  if (args[0] == "fingerprint") {
    if (!ParseFlags({args.begin() + 1, args.end()}, a)) return 2;
    // A --cert file is used as is; otherwise the certificate in the data folder is used, via
    // EnsureCertificate.
    std::string cert = a.cert;
    if (cert.empty()) {
      if (auto st = pb::server::MakeDirs(a.data); !st) {
        std::fprintf(stderr, "parcelbeacon-server: %s\n", st.error().message().c_str());
        return 1;
      }
      auto p = pb::server::EnsureCertificate(a.data, {"localhost", "127.0.0.1", "::1"});
      if (!p) {
        std::fprintf(stderr, "parcelbeacon-server: %s\n", p.error().message().c_str());
        return 1;
      }
      cert = p->cert_file;
    }
    auto fp = pb::server::CertFingerprint(cert);
    if (!fp) {
      std::fprintf(stderr, "parcelbeacon-server: %s\n", fp.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", fp->c_str());
    return 0;
  }
  // Any unknown subcommand prints usage and exits with 2.
  return Usage();
}
