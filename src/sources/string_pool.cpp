/*
 * Stamps each text with the generation that last used it; a sweep erases entries with an older
 * stamp.
 */
#include "sources/string_pool.h"

namespace qv::sources {

const std::string* StringPool::intern(std::string_view text) {
  auto it = entries_.find(text);
  if (it == entries_.end()) it = entries_.emplace(std::string(text), generation_).first;
  it->second = generation_;
  return &it->first;
}

void StringPool::keep(const std::string* pooled) {
  if (auto it = entries_.find(*pooled); it != entries_.end()) it->second = generation_;
}

void StringPool::sweep() {
  std::erase_if(entries_, [this](const auto& entry) { return entry.second != generation_; });
  // The survivors' stamps are now old, so each needs a new use before the next sweep.
  ++generation_;
}

}  // namespace qv::sources
