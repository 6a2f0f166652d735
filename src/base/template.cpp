/*
 * Copies the template in one left-to-right pass, replacing numbered holes as it meets them.
 * Inserted text is not rescanned, so braces inside it stay literal.
 */
#include "base/template.hpp"

#include "base/stop.hpp"

namespace base {

std::string fill_holes(std::string_view tmpl, std::span<const std::string_view> holes) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      std::size_t j = i + 1;
      std::size_t index = 0;
      // Reads at most four digits, so {12345} is copied as plain text.
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9' && j - i <= 4)
        index = index * 10 + static_cast<std::size_t>(tmpl[j++] - '0');
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}') {
        if (index >= holes.size())
          stopf("invariant: template hole {{{}}} has an argument ({} given)", index, holes.size());
        out += holes[index];
        i = j + 1;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace base
