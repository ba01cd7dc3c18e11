// TestServer: a reference server in the test's own process, on a free
// loopback port with a temporary data folder that is removed afterwards.
//
//   auto ts = pb::server::TestServer::Start();        // ASSERT_TRUE(ts)
//   (*ts)->Addr(), (*ts)->Fingerprint(), (*ts)->APIKey()
//   (*ts)->server().SetFaults({...}); (*ts)->server().stats().chunks_sent
//
// Link with the CMake target pb_server_testing.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "server/server.h"

namespace pb::server {

class TestServer {
 public:
  // Start makes a fresh data folder, starts a server on 127.0.0.1:0 with the
  // given faults and creates one API key.
  static Result<std::unique_ptr<TestServer>> Start(Faults faults = {});
  // Restart stops the server and starts a new one on the same data folder
  // (and a new free port); stored transfers and keys survive.
  Status Restart();
  ~TestServer();  // stops the server and removes the data folder

  Server& server() { return *server_; }
  std::string Addr() const { return server_->Addr(); }
  std::uint16_t Port() const { return server_->Port(); }
  std::string Fingerprint() const { return server_->Fingerprint(); }
  std::string CertFile() const { return server_->CertFile(); }
  const std::string& APIKey() const { return api_key_; }
  const std::string& DataDir() const { return data_dir_; }

 private:
  TestServer() = default;
  std::string data_dir_;
  std::string api_key_;
  Faults faults_;
  std::unique_ptr<Server> server_;
};

}  // namespace pb::server
