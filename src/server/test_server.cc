/*
 * Wraps a Server for tests around a temporary data folder. Start makes the folder, launches a
 * server through Restart and creates an API key. Restart can later replace the server on the same
 * folder with the saved faults, and the destructor drops the server before deleting the folder.
 */
#include "server/test_server.h"

#include <filesystem>

#include "server/files.h"
#include "server/secrets.h"

namespace pb::server {

Result<std::unique_ptr<TestServer>> TestServer::Start(Faults faults) {
  if (auto st = InitCrypto(); !st) return Fail(st.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<TestServer> ts(new TestServer());
  ts->data_dir_ = std::filesystem::temp_directory_path() / ("pbserver-test-" + RandomToken(8));
  ts->faults_ = std::move(faults);
  // If a later step fails, ts is destroyed and its destructor removes this folder.
  if (auto st = MakeDirs(ts->data_dir_); !st) return Fail(st.error());
  if (auto st = ts->Restart(); !st) return Fail(st.error());
  auto key = ts->server_->CreateAPIKey();
  if (!key) return Fail(std::move(key.error()));
  ts->api_key_ = std::move(*key);
  return ts;
}

Status TestServer::Restart() {
  // The old server is stopped and released before the new one starts on the same data folder.
  if (server_) server_->Stop();
  server_.reset();
  Options o;
  // Port 0 lets the system pick a free port.
  o.listen_addr = "127.0.0.1:0";
  o.data_dir = data_dir_;
  o.faults = faults_;
  auto s = Server::Start(std::move(o));
  if (!s) return Fail(std::move(s.error()));
  server_ = std::move(*s);
  return {};
}

TestServer::~TestServer() {
  server_.reset();
  std::error_code ec;
  // Errors go into ec and are ignored.
  std::filesystem::remove_all(data_dir_, ec);
}

}  // namespace pb::server
