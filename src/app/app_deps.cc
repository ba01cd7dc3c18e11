// The real parts of App: the transfer client, the system credential store
// and servers.json in the user's configuration folder.
#include "app/app.h"
#include "app/key_check.h"
#include "client/get.h"
#include "client/link.h"
#include "client/send.h"
#include "quic/quic.h"

namespace pb::app {

TransferClient DefaultTransferClient() {
  TransferClient c;
  c.send = [](std::stop_token st, const std::vector<std::string>& paths, client::SendOptions opts) {
    return client::Send(st, paths, std::move(opts));
  };
  c.get = [](std::stop_token st, client::GetOptions opts) {
    return client::Get(st, std::move(opts));
  };
  c.parse_link = [](std::string_view link) { return client::ParseLink(link); };
  c.server_fingerprint = [](std::stop_token st, std::string_view addr) {
    return quic::ServerFingerprint(st, addr);
  };
  c.validate_key = &validateKey;
  return c;
}

std::unique_ptr<App> NewApp() {
  return NewApp(
      AppDeps{DefaultTransferClient(), NewSecretServiceStore(), std::make_shared<ServerStore>()});
}

}  // namespace pb::app
