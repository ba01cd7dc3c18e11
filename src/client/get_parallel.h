// The parallel download: the chunks split round-robin over several
// connections, each claiming through HaveBitmaps to hold everything but its share.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "quic/quic.h"
#include "wire/messages.h"

namespace pb::client {

struct Handshake {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<quic::Stream> control;
  wire::TransferInfo info;
};

// dialHandshake dials addr and runs Hello / HelloOK / TransferInfo on a new
// control stream. A dial failure reads "dial %s: %w"; after a successful dial
// any failure closes the connection and passes up unchanged.
Result<Handshake> dialHandshake(std::stop_token st, const std::string& addr,
                                const std::string& link_token, const std::string& password,
                                const quic::ClientTLS& tls, const std::string& ticket);

}  // namespace pb::client
