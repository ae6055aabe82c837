#include "config/size.h"

#include <string>

#include "base/text.h"

namespace qv::config {

std::optional<Size> parseSize(std::string_view s) {
  std::string upper(text::trimUnicodeSpace(s));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Unit {
    std::string_view suffix;
    int64_t multiplier;
  };
  static constexpr Unit kUnits[] = {
      {"GB", int64_t{1} << 30}, {"MB", int64_t{1} << 20}, {"KB", int64_t{1} << 10}, {"B", 1}};

  std::string_view number = upper;
  int64_t multiplier = 1;
  for (const Unit& u : kUnits) {
    if (number.ends_with(u.suffix)) {
      number = text::trimUnicodeSpace(number.substr(0, number.size() - u.suffix.size()));
      multiplier = u.multiplier;
      break;
    }
  }
  auto n = text::parseInt(number);
  if (!n || *n < 0) return std::nullopt;
  if (*n > INT64_MAX / multiplier) return std::nullopt;
  return *n * multiplier;
}

}  // namespace qv::config
