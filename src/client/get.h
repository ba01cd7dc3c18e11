// Get: the download session, over one connection with resume, or over several.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "client/transfer_stats.h"
#include "common/error.h"

namespace pb::client {

struct GetOptions {
  std::string Link;
  std::string Password;
  std::string RecipientTicket;
  std::string DestDir;
  std::string PinSHA256;
  std::function<void(std::int64_t got, std::int64_t total)> Progress;
  std::function<void(const TransferStats&)> Stats;
  int Connections = 1;
};

struct GetResult {
  std::string TransferID;
  std::string Title;
  int Files = 0;
  std::int64_t Bytes = 0;
  bool Verified = false;
};

Result<GetResult> Get(std::stop_token st, GetOptions opts);

}  // namespace pb::client
