/*
 * Parses command-line arguments against a list of FlagSpec and gives access to the results.
 * ParseArgs walks the arguments once and sends plain words, and everything after "--", to
 * positional. It looks each flag up by long or short name and stores its value under the long
 * name, so an alias and its long form share one slot and the last one given wins. Flags without a
 * value are stored as empty strings, which is why Has, not Value, tells whether such a flag was
 * given. Value and Int read that map afterward.
 */
#include "cli/args.h"

#include <charconv>

namespace pb::cli {

std::optional<std::string> ParsedArgs::Value(std::string_view flag) const {
  auto it = values_.find(flag);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// from_chars must consume the whole string, so "12x" and "" fail as not a whole number; a leading
// '+' fails too, while '-' is accepted. A value beyond int64 also gets that message through its
// error code. Only then is the inclusive [min, max] check applied, so 0 with min 1 fails.
Result<std::optional<std::int64_t>> ParsedArgs::Int(std::string_view flag, std::int64_t min,
                                                    std::int64_t max) const {
  auto v = Value(flag);
  if (!v) return std::optional<std::int64_t>();
  std::int64_t n = 0;
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, n);
  if (v->empty() || ec != std::errc() || p != end) {
    return Fail("--" + std::string(flag) + " wants a whole number, got " + Quote(*v));
  }
  if (n < min || n > max) {
    return Fail("--" + std::string(flag) + " must be from " + std::to_string(min) + " to " +
                std::to_string(max) + ", got " + std::to_string(n));
  }
  return std::optional<std::int64_t>(n);
}

namespace {

const FlagSpec* findLong(std::span<const FlagSpec> flags, std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSpec* findShort(std::span<const FlagSpec> flags, char c) {
  for (const auto& f : flags) {
    // short_name 0 marks a flag with no short form, so such flags never match here.
    if (f.short_name != 0 && f.short_name == c) return &f;
  }
  return nullptr;
}

}  // namespace

Result<ParsedArgs> ParseArgs(std::span<const std::string> args, std::span<const FlagSpec> flags) {
  ParsedArgs out;
  bool flags_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary argument (conventionally standard input).
    if (flags_done || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      continue;
    }
    // After "--", every later argument goes to positional, even one that starts with a dash.
    if (a == "--") {
      flags_done = true;
      continue;
    }
    const FlagSpec* spec = nullptr;
    std::optional<std::string> inline_value;
    std::string shown;
    // For "--name=value", the text after the first '=' is the value, which may be empty or contain
    // further '='. Without '=', the whole body is the name.
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      spec = findLong(flags, name);
      shown = "--" + std::string(name);
    } else {
      // Short flags must be exactly two characters, so "-xv" is refused rather than read as a
      // bundle or as an attached value.
      if (a.size() != 2) return Fail("unknown flag " + Quote(a) + " (short flags go one by one)");
      spec = findShort(flags, a[1]);
      shown = a;
    }
    if (spec == nullptr) return Fail("unknown flag " + Quote(shown));
    std::string name(spec->name);
    if (!spec->takes_value) {
      if (inline_value) return Fail(shown + " takes no value");
      out.Set(name, "");
      continue;
    }
    if (inline_value) {
      out.Set(name, *inline_value);
      continue;
    }
    if (i + 1 >= args.size()) return Fail(shown + " needs a value");
    // The next argument is taken as the value even if it starts with a dash, so "--offset -5"
    // works. A value-taking flag in last place has nothing to take and fails.
    out.Set(name, args[++i]);
  }
  return out;
}

}  // namespace pb::cli
