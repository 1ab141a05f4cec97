// The lenient JSON reader. It cuts the text into pieces (views into the
// caller's text, never copies of the remainder) and reads each: a document or
// nested container, an object body, an array body, one value. An error in a
// piece makes its immediate container null; a nested container that reads as
// null is stored as a null member or dropped from an array. Nesting deeper
// than kMaxNestingDepth makes the whole document null, so a hostile answer
// of brackets cannot exhaust the stack.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "net/json/json.h"

namespace json {

namespace {

using View = std::string_view;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

View Trim(View s) {
  size_t begin = 0;
  while (begin < s.size() && IsSpace(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && IsSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string TrimString(const std::string& s) {
  View t = Trim(s);
  return std::string(t);
}

// First quote at or after `from` that is not preceded by an odd number of
// backslashes; the byte before `from` must not be a backslash (it is either
// the start of the text or an opening quote).
size_t FindUnescapedQuote(View s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;  // the next byte is escaped
    } else if (s[i] == '"') {
      return i;
    }
  }
  return View::npos;
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[at..at+3].
bool ReadHex4(View s, size_t at, uint32_t* out) {
  if (at + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    int d = HexDigit(s[at + i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unescapes the bytes between a string's quotes. \u escapes up to U+00FF
// give that one byte (texts of this protocol carry Latin-1 bytes that way);
// higher code points and surrogate pairs become UTF-8 rather than losing
// their high byte; a lone surrogate becomes U+FFFD. A \u without four hex
// digits is dropped like any unknown escape.
std::string Unescape(View s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= s.size()) {
      out.push_back('\\');  // a backslash at the very end stays
      break;
    }
    char n = s[++i];
    switch (n) {
      case '"':
      case '/':
      case '\\':
        out.push_back(n);
        break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!ReadHex4(s, i + 1, &cp)) break;
        i += 4;
        if (cp <= 0xFF) {
          out.push_back(static_cast<char>(cp));
        } else if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' &&
              ReadHex4(s, i + 3, &low) && low >= 0xDC00 && low <= 0xDFFF) {
            i += 6;
            AppendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
          } else {
            AppendUtf8(0xFFFD, out);
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          AppendUtf8(0xFFFD, out);
        } else {
          AppendUtf8(cp, out);
        }
        break;
      }
      default:
        break;  // the backslash and the byte are both dropped
    }
  }
  return out;
}

}  // namespace

class Reader {
 public:
  bool too_deep() const { return too_deep_; }

  // A document or nested container text.
  Value ReadContainer(View t) {
    if (too_deep_) return Value();
    t = Trim(t);
    if (t.size() < 2) return Value();
    const bool is_array = t.front() == '[' && t.back() == ']';
    const bool is_object = t.front() == '{' && t.back() == '}';
    if (!is_array && !is_object) return Value();
    if (++depth_ > kMaxNestingDepth) {
      too_deep_ = true;
      --depth_;
      return Value();
    }
    View body = t.substr(1, t.size() - 2);
    Value result = is_array ? ReadArray(body) : ReadObject(body);
    --depth_;
    return result;
  }

 private:
  // Members: key in quotes, a colon, a value; whatever lies between a value
  // and the next key's opening quote is skipped.
  Value ReadObject(View u) {
    Object object;
    for (;;) {
      if (Trim(u).empty()) return Value(std::move(object));
      size_t open = FindUnescapedQuote(u, 0);
      if (open == View::npos) return Value();
      size_t close = FindUnescapedQuote(u, open + 1);
      if (close == View::npos) return Value();
      size_t colon = u.find(':', close + 1);
      if (colon == View::npos) return Value();
      // Keys are unescaped like string values, so what the writer escaped
      // comes back as it was.
      std::string key = Unescape(u.substr(open + 1, close - open - 1));
      if (key.empty()) return Value();
      u = u.substr(colon + 1);
      Value member;
      if (!ReadValue(u, member)) return Value();
      object[std::move(key)] = std::move(member);
    }
  }

  // Elements: pieces between commas, or nested values and strings read
  // whole; null elements (literal or empty) are dropped.
  Value ReadArray(View s) {
    Array array;
    s = Trim(s);
    while (!s.empty()) {
      const size_t before = s.size();
      for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '[' || c == '{' || c == '"') {
          Value element;
          if (!ReadValue(s, element)) return Value();
          if (!element.IsNull()) array.push_back(std::move(element));
          break;
        }
        const bool separator = c == ',' || c == ']';
        if (separator || i + 1 == s.size()) {
          View piece = s.substr(0, separator ? i : i + 1);
          Value element;
          if (!ReadValue(piece, element)) return Value();
          if (!element.IsNull()) array.push_back(std::move(element));
          s = s.substr(i + 1);
          break;
        }
      }
      if (s.size() >= before) return Value();  // no progress: unreadable
    }
    return Value(std::move(array));
  }

  // One value from the start of `v`; `v` is left at what follows it. False
  // on an error; an empty text gives null without an error.
  bool ReadValue(View& v, Value& out) {
    out = Value();
    v = Trim(v);
    if (v.empty()) return true;
    const char first = v[0];
    if (first == '"') {
      size_t close = FindUnescapedQuote(v, 1);
      if (close == View::npos) return false;
      out = Value(TrimString(Unescape(v.substr(1, close - 1))));
      v = v.substr(close + 1);
      return true;
    }
    if (first == '{' || first == '[') {
      size_t position = 0;
      if (!MatchBracket(v, &position)) return false;
      size_t length = position + 1 < v.size() ? position + 1 : v.size();
      out = ReadContainer(v.substr(0, length));
      v = v.substr(length);
      return !too_deep_;
    }
    return ReadLiteral(v, out);
  }

  // Position of the bracket that closes v[0]; false on a mismatch (or when
  // the nesting passes the depth limit). A text that ends first gives its
  // length, so the whole text is taken. Every bracket of the document was
  // matched once by Prepare, so each level only looks its answer up.
  bool MatchBracket(View v, size_t* position) {
    if (too_deep_) return false;
    if (v.size() < 2) {
      *position = 1;
      return true;
    }
    const size_t open = static_cast<size_t>(v.data() - base_);
    auto it = std::lower_bound(matches_.begin(), matches_.end(), open,
                               [](const Match& m, size_t at) { return m.open < at; });
    if (it == matches_.end() || it->open != open) return false;
    if (it->close == kMismatch) return false;
    if (it->close == kUnclosed || it->close >= open + v.size()) {
      *position = v.size();
      return true;
    }
    *position = it->close - open;
    return true;
  }

 public:
  // One pass over the document's body (inside its outer brackets, which are
  // taken as they stand): the closing position of every bracket outside
  // strings, in the order they open. Nesting deeper than the limit marks
  // the document too deep.
  void Prepare(View text) {
    base_ = text.data();
    matches_.clear();
    std::vector<size_t>& stack = match_stack_;
    stack.clear();
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') {
        in_string = !in_string;
        continue;
      }
      if (in_string) continue;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 >= static_cast<size_t>(kMaxNestingDepth)) {
          too_deep_ = true;
          return;
        }
        stack.push_back(matches_.size());
        matches_.push_back(Match{i, kUnclosed});
      } else if (c == '}' || c == ']') {
        if (stack.empty()) continue;
        Match& top = matches_[stack.back()];
        const char opener = text[top.open];
        if ((opener == '{') != (c == '}')) {
          // Every container still open around a mismatch fails to read.
          for (size_t index : stack) matches_[index].close = kMismatch;
          stack.clear();
          continue;
        }
        top.close = i;
        stack.pop_back();
      }
    }
  }

 private:
  static constexpr size_t kUnclosed = static_cast<size_t>(-1);
  static constexpr size_t kMismatch = static_cast<size_t>(-2);
  struct Match {
    size_t open;
    size_t close;
  };

  // true/false/null in any letter case, a decimal number, or an integer;
  // white space inside is skipped; the scan ends at a comma (not consumed).
  bool ReadLiteral(View& v, Value& out) {
    std::string token;
    bool digit = false, dot = false, exponent = false;
    size_t i = 0;
    for (; i < v.size() && v[i] != ','; ++i) {
      const char c = v[i];
      if (IsSpace(c)) continue;
      if (c == '.') {
        if (!digit) return false;
        dot = true;
      } else if (c == 'e' || c == 'E') {
        if (!EqualsIgnoreCase(token, "fals") && !EqualsIgnoreCase(token, "tru")) {
          if (!digit || exponent) return false;
          exponent = true;
        }
      } else if (c == '[' || c == '{' || c == ']' || c == '}') {
        // An opening bracket is an error; a closing one can never be part
        // of a literal that converts, so it is an error as well.
        return false;
      } else if (c >= '0' && c <= '9') {
        digit = true;
      }
      token.push_back(c);
    }
    v = v.substr(i);

    if (EqualsIgnoreCase(token, "true")) {
      out = Value(true);
      return true;
    }
    if (EqualsIgnoreCase(token, "false")) {
      out = Value(false);
      return true;
    }
    if (dot || exponent) return ReadDouble(token, out);
    if (EqualsIgnoreCase(token, "null")) return true;
    return ReadInteger(token, out);
  }

  static bool ReadDouble(const std::string& token, Value& out) {
    const char* begin = token.data();
    const char* end = begin + token.size();
    if (begin != end && *begin == '+') ++begin;  // as strtod takes it
    double d = 0;
    auto result = std::from_chars(begin, end, d, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end) return false;
    out = Value(d);
    return true;
  }

  static bool ReadInteger(const std::string& token, Value& out) {
    const char* text = token.c_str();
    char* end = nullptr;
    errno = 0;
    long long signed_value = std::strtoll(text, &end, 10);
    if (end != text + token.size()) return false;
    if (errno == ERANGE) {
      errno = 0;
      unsigned long long unsigned_value = std::strtoull(text, &end, 10);
      if (errno == ERANGE || end != text + token.size()) return false;
      out = Value::MakeUInt64(unsigned_value, static_cast<double>(unsigned_value));
      return true;
    }
    if (signed_value >= INT32_MIN && signed_value <= INT32_MAX) {
      out = Value(static_cast<int>(signed_value));
    } else {
      out = Value::MakeUInt64(static_cast<uint64_t>(signed_value),
                              static_cast<double>(signed_value));
    }
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
  const char* base_ = nullptr;
  std::vector<Match> matches_;
  std::vector<size_t> match_stack_;
};

Value Deserialize(const std::string& text) {
  Reader reader;
  const View t = Trim(text);
  if (t.size() >= 2 && ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']'))) {
    reader.Prepare(t.substr(1, t.size() - 2));
    if (reader.too_deep()) return Value();
  }
  Value result = reader.ReadContainer(text);
  if (reader.too_deep()) return Value();
  return result;
}

}  // namespace json
