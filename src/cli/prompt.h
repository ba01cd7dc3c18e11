// Reading answers from the user: a secret without echo on a terminal (or one
// line of standard input when it is not a terminal), and a yes/no question.
// Both give up when the stop token fires, restoring the terminal first.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pb::cli {

// ReadSecret reads one line from fd. On a terminal it prints prompt on stderr
// and turns echo off while the user types. The line ending is removed.
Result<std::string> ReadSecret(int fd, std::string_view prompt, std::stop_token st);

// Confirm asks a yes/no question on the terminal fd; only "y" or "yes" (any
// case) count as yes.
Result<bool> Confirm(int fd, std::string_view question, std::stop_token st);

}  // namespace pb::cli
