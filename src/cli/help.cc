/*
 * Holds the help texts of the program and of each command. Each function builds its text on the
 * first call by joining its own section with the shared exit-status table. It keeps the text in a
 * function-local static that lasts until exit, so callers get a view that never dangles.
 */
#include "cli/help.h"

#include <string>

namespace pb::cli {

namespace {

// This table ends every help text so that the codes read the same everywhere, and its numbers must
// be kept in step with the constants in exit_status.h by hand. 130 and 143 are 128 plus the SIGINT
// (2) and SIGTERM (15) numbers, as InterruptWatcher::exitStatus computes them.
constexpr std::string_view kExitStatuses = R"(Exit status:
  0    success
  1    the operation failed (network, server, disk, server not set up, no saved key)
  2    usage error (unknown command or flag, bad value, malformed link, pin or address)
  3    verification failed (a downloaded file did not match its digest, or the
       server's receipt says an upload did not verify)
  130  interrupted by Ctrl-C (SIGINT); 143 for SIGTERM
)";

}  // namespace

// Built on the first call only; C++ makes the initialisation of a function-local static
// thread-safe, so two threads asking at once still share one text.
std::string_view ProgramHelp() {
  static const std::string text = std::string(R"(Usage: parcelbeacon-cli COMMAND [ARGS...]

Send files by share link through a Parcelbeacon transfer server, and fetch them
back, verified. Saved servers and their API keys are shared with the desktop
window: servers.json in $XDG_CONFIG_HOME/parcelbeacon-desktop and the system
credential store.

Commands:
  send PATH... --server NAME|HOST:PORT   upload files and folders, print the share link
  get LINK [--dest DIR]                  download a share link (or parcelbeacon:// link) and verify it
  fingerprint HOST:PORT                  print a server's certificate fingerprint
  servers list|add|remove                manage saved servers

Run 'parcelbeacon-cli COMMAND --help' for a command's options.

Progress goes to standard error when it is a terminal; nothing is printed there
otherwise except errors. Ctrl-C cancels a transfer cleanly; a second Ctrl-C
quits at once.

)") + std::string(kExitStatuses);
  // The view spans the whole string, so its data() is followed by the string's null terminator;
  // RunMain relies on that when it passes data() to fputs.
  return text;
}

// The event names given for --json are the ones described in json_events.h. The text promises a
// final "result" with link, ok and transferId, or an "error" with message and status; a password
// of "-" means it is read from a prompt.
std::string_view SendHelp() {
  static const std::string text =
      std::string(R"(Usage: parcelbeacon-cli send PATH... --server NAME|HOST:PORT [options]

Hash the files and folders, upload them to a saved server and print the share
link on standard output. The server is a saved server's name or its address
(host:port); its pinned fingerprint and API key come from the saved profile.

Options:
  -s, --server NAME|HOST:PORT  the saved server to upload to (required)
  -p, --password P    password the recipients must give; "-" reads it from a
                      prompt without echo (or a line of standard input), which
                      keeps it out of the process list
      --streams N     parallel data streams, 1 to 32 (default 8)
      --title T       title shown to recipients
      --expiry-hours H  lifetime of the transfer in hours (default: the server's)
      --json          print one JSON object per line: the events "hash-progress",
                      "send-progress", "xfer-stats", then "result" {"link", "ok",
                      "transferId"} or "error" {"message", "status"}
  -h, --help          show this help

)") + std::string(kExitStatuses);
  return text;
}

// Documents how a deep link and the flags interact: a pin or ticket from the deep link gives way
// to --pin or --ticket. It also gives 1 to 8 connections with a default of 4, and says only a
// single connection resumes from the .pbcpart records.
std::string_view GetHelp() {
  static const std::string text = std::string(R"(Usage: parcelbeacon-cli get LINK [options]

Download the transfer behind a share link (https://host:port/t/TOKEN) into a
folder, check every chunk and every file, and report the result to the server.
A deep link (parcelbeacon://open?u=LINK&pin=HEX&ticket=T) is accepted too; its
pin and ticket are used unless --pin or --ticket are given. Without a pin, the
saved profile of the link's server gives it; with none at all, the server's
certificate must chain to the system's trusted roots.

With one connection an interrupted download resumes: run the same command
again with the same --dest, and the chunks already on disk (recorded in the
.pbcpart files beside them) are not fetched again. Several connections are
faster but always start over.

Options:
  -d, --dest DIR         destination folder (default: the current folder)
  -c, --connections N    QUIC connections, 1 to 8 (default 4; 1 is resumable)
  -p, --password P       the transfer's password; "-" reads it from a prompt
      --pin HEX          the server certificate's SHA-256, 64 hex digits
      --ticket T         recipient ticket
      --json             print one JSON object per line: the events "get-progress",
                         "xfer-stats", then "result" {"files", "bytes", "dir"}
                         or "error" {"message", "status"}
  -h, --help             show this help

)") + std::string(kExitStatuses);
  return text;
}

// The fingerprint command connects without checking the certificate, so the text tells the user to
// compare the printed digest with one the operator gives.
std::string_view FingerprintHelp() {
  static const std::string text = std::string(R"(Usage: parcelbeacon-cli fingerprint HOST:PORT

Connect to a transfer server without checking its certificate and print the
SHA-256 fingerprint of that certificate (64 lower-case hex digits). Compare it
with the one the server's operator gives you before trusting the server.

Options:
  -h, --help   show this help

)") + std::string(kExitStatuses);
  return text;
}

// Three usage forms share one text. Remove takes the address rather than the name, while add takes
// both and replaces any entry with the same address.
std::string_view ServersHelp() {
  static const std::string text = std::string(R"(Usage: parcelbeacon-cli servers list [--json]
       parcelbeacon-cli servers add NAME HOST:PORT [--fingerprint HEX]
       parcelbeacon-cli servers remove HOST:PORT

Manage the saved servers shared with the desktop window.

  list     print the saved servers: name, address and pinned fingerprint
           (--json: a JSON array of {"label", "addr", "fingerprint"})
  add      fetch the server's certificate fingerprint, show it and ask for
           confirmation (unless --fingerprint gives the expected one), read the
           API key from a prompt without echo (or the first line of standard
           input when it is not a terminal), check the key against the server
           over a connection pinned to the fingerprint, then save the server
           and store the key in the system credential store. The key is never
           taken from the command line. Adding an address that is already
           saved replaces its name, fingerprint and key.
  remove   forget the server and delete its stored key

Options:
      --fingerprint HEX  (add) the expected fingerprint, 64 hex digits; needed
                         when standard input is not a terminal
      --json             (list) print JSON
  -h, --help             show this help

)") + std::string(kExitStatuses);
  return text;
}

}  // namespace pb::cli
