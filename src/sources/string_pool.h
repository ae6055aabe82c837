// StringPool: one copy of each text that many records share (the owners and control-group
// paths of a process table), kept while a pass of its user still refers to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::sources {

class StringPool {
 public:
  // The pooled copy of text, in use in this generation. The pointer stays valid until a
  // sweep that finds it unused.
  const std::string* intern(std::string_view text);
  // Marks a copy handed out in an earlier generation as in use in this one.
  void keep(const std::string* pooled);
  // Drops every copy neither interned nor kept since the previous sweep and begins the
  // next generation.
  void sweep();
  size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Text → the generation that last used it. A node-based map: its keys never move.
  std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> entries_;
  uint64_t generation_ = 0;
};

}  // namespace qv::sources
