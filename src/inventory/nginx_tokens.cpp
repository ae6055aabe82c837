/*
 * Reads nginx configuration text one character at a time and passes each finished directive to the
 * callback. feed sorts the characters into words, comments and ends; endWord moves a finished word
 * into words_, and emit hands the collected words over and starts the next directive empty. What
 * is open between two characters is kept in members, so a piece may stop in the middle of a quote,
 * an escape or a comment. finish drops what is still open without calling back.
 */
#include "inventory/nginx_tokens.h"

#include <utility>

namespace qv::inventory {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character a backslash and c stand for, or 0 when the pair stays as written.
char escaped(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '\\':
      return c;
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'n':
      return '\n';
    default:
      return 0;
  }
}

// Whether the word ends inside a "${name" that the next "}" closes.
bool openVariable(const std::string& word) {
  // Only the last "${" counts: "${a}/${b" is still open, "${a}" is not.
  const size_t at = word.rfind("${");
  return at != std::string::npos && word.find('}', at) == std::string::npos;
}

}  // namespace

void NginxTokens::endWord() {
  if (!inWord_) return;
  words_.push_back(std::move(word_));
  word_.clear();
  inWord_ = false;
}

void NginxTokens::emit(NginxEnd end) {
  endWord();
  if (end == NginxEnd::kBlockClose) words_.clear();
  on_(words_, end);
  words_.clear();
  size_ = 0;
}

bool NginxTokens::feed(std::string_view piece) {
  // Once set, tooLong_ stays set, even through finish, so each later call returns false at once.
  if (tooLong_) return false;
  for (const char c : piece) {
    if (comment_) {
      if (c == '\n') comment_ = false;
      continue;
    }
    // An escape is settled before quotes and ends are looked at; otherwise the quote in \" would
    // close the string.
    if (escape_) {
      escape_ = false;
      if (const char e = escaped(c); e != 0) {
        word_ += e;
      } else {
        word_ += '\\';
        word_ += c;
      }
    } else if (c == '\\') {
      escape_ = true;
      inWord_ = true;
      continue;
    } else if (quote_ != 0) {
      if (c == quote_) {
        quote_ = 0;
        endWord();
      } else {
        word_ += c;
      }
    } else if (blank(c)) {
      endWord();
      continue;
    } else if (c == ';') {
      emit(NginxEnd::kSemicolon);
      continue;
    } else if (c == '{' && !(inWord_ && word_.ends_with('$'))) {
      // "${name}" is a variable inside a word, not a block.
      emit(NginxEnd::kBlockOpen);
      continue;
    } else if (c == '}' && !openVariable(word_)) {
      emit(NginxEnd::kBlockClose);
      continue;
    } else if (!inWord_ && c == '#') {
      comment_ = true;
      continue;
    } else if (!inWord_ && (c == '"' || c == '\'')) {
      quote_ = c;
      inWord_ = true;
      continue;
    } else {
      word_ += c;
      inWord_ = true;
    }
    if (++size_ > max_) {
      tooLong_ = true;
      return false;
    }
  }
  return true;
}

void NginxTokens::finish() {
  words_.clear();
  word_.clear();
  size_ = 0;
  inWord_ = false;
  quote_ = 0;
  escape_ = false;
  comment_ = false;
}

}  // namespace qv::inventory
