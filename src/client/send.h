// Send: the upload session. Builds the manifest, offers it, pushes the chunks
// the server lacks over parallel data streams and returns the server's receipt.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "client/transfer_stats.h"
#include "common/error.h"
#include "wire/messages.h"

namespace pb::client {

struct SendOptions {
  std::string Server;
  std::string APIKey;
  std::string UploadLink;
  std::string PinSHA256;
  std::string Title;
  std::uint32_t ExpiryHours = 0;
  std::string Password;
  int Streams = 0;
  std::function<void(std::int64_t)> HashProgress;
  std::function<void(std::int64_t sent, std::int64_t total)> SendProgress;
  std::function<void(const TransferStats&)> Stats;
};

Result<wire::Receipt> Send(std::stop_token st, const std::vector<std::string>& paths,
                           SendOptions opts);

}  // namespace pb::client
