// The nginx configuration's tokens, as nginx itself reads them: words separated by blanks;
// ";" ends a directive, "{" ends a block's head and "}" closes the block, outside quotes;
// "#" at the start of a word begins a comment to the end of its line; a word may be quoted
// with "…" or '…', and a quoted word runs over line ends until its closing quote, with
// backslash escapes. The text comes in pieces of any size (a file is read in chunks), and a
// token may span pieces.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::inventory {

// What ended a directive's words.
enum class NginxEnd {
  kSemicolon,   // ";": a simple directive
  kBlockOpen,   // "{": the head of a block ("server", "location / ", …)
  kBlockClose,  // "}": a block closes; the words before it (nginx refuses them) are dropped
};

class NginxTokens {
 public:
  // Called for each directive with its words (unescaped, quotes removed) and its end; words
  // is empty for "}" and may be empty for a lone ";" or "{".
  using OnDirective = std::function<void(const std::vector<std::string>& words, NginxEnd end)>;

  // maxDirective bounds the bytes of one directive's words: past it, feed returns false.
  NginxTokens(OnDirective on, size_t maxDirective) : on_(std::move(on)), max_(maxDirective) {}

  // Reads the next piece of the text; false once a directive grew past the bound (the rest
  // is not read).
  bool feed(std::string_view piece);
  // The text ended: an unterminated directive or string is dropped, as nginx refuses it.
  void finish();

 private:
  void endWord();
  void emit(NginxEnd end);

  OnDirective on_;
  size_t max_;
  std::vector<std::string> words_;
  std::string word_;
  size_t size_ = 0;       // bytes in words_ and word_
  bool inWord_ = false;   // word_ holds a word begun (it may be an empty quoted one)
  char quote_ = 0;        // the quote of the open quoted word, else 0
  bool escape_ = false;   // the previous character was a backslash
  bool comment_ = false;  // inside a comment, up to the line's end
  bool tooLong_ = false;
};

}  // namespace qv::inventory
