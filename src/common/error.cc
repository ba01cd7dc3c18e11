/*
 * Builds the error values used across layers and formats text for their messages. Wrap puts a
 * prefix before an inner error's message and keeps the inner error as a shared, immutable cause. A
 * chain of wraps therefore forms a singly linked list that Is and Root walk from the outer error
 * inward. Quote renders a string between double quotes with Go-style escapes, decoding UTF-8 with
 * utf8proc, and ErrnoError turns an errno value into an operation-and-path message.
 */
#include "common/error.h"

#include <utf8proc.h>

#include <cstring>

namespace pb {

Error::Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

Error Error::Wrap(std::string_view prefix, Error inner) {
  // The wrapper's own kind stays kOther, so a kind such as kEOF is found only through Is, which
  // looks down the chain. Two wraps of "EOF" give "read a chunk 3: control stream: EOF".
  Error e(std::string(prefix) + ": " + inner.message_);
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

Error EOFError() { return Error("EOF", ErrorKind::kEOF); }
Error UnexpectedEOFError() { return Error("unexpected EOF", ErrorKind::kUnexpectedEOF); }
Error CanceledError() { return Error("canceled", ErrorKind::kCanceled); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  // Emits digits hex nibbles, most significant first: 0xA0 with four digits gives "00a0".
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Printable as Go's unicode.IsPrint sees it: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrintable(utf8proc_int32_t cp) {
  // The ASCII space is the only separator accepted, so the no-break space U+00A0 falls to the
  // default case and is escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    // Returns the number of bytes in one decoded character, or a negative code for an ill-formed
    // sequence.
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // invalid UTF-8: escape the single byte
      out += "\\x";
      AppendHex(out, *p, 2);
      ++p;
      --left;
      continue;
    }
    // The quote and the backslash are printable, so they must be caught here, before the printable
    // test would copy them unescaped.
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(cp)) {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        } else if (cp < 0x80) {
          out += "\\x";
          AppendHex(out, static_cast<char32_t>(cp), 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          AppendHex(out, static_cast<char32_t>(cp), 4);
        } else {
          out += "\\U";
          AppendHex(out, static_cast<char32_t>(cp), 8);
        }
    }
    p += n;
    left -= n;
  }
  out.push_back('"');
  return out;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg));
}

}  // namespace pb
