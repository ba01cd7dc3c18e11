// TrimSpace: drops white space around a text the user typed, the way the
// page's fields are read everywhere in the application object.
#pragma once

#include <string>
#include <string_view>

namespace pb::app {

// TrimSpace removes leading and trailing Unicode white space (ASCII space,
// tab, line breaks, NBSP, the Unicode space separators...).
std::string TrimSpace(std::string_view s);

}  // namespace pb::app
