// The output format of a search: a text, normally one of "json", "csv",
// "rss" and "html" (lower case). It stays a text rather than an enumeration
// so that code receiving another value can report it by name.
#pragma once

#include <string>
#include <string_view>

namespace quarn::contracts {

inline constexpr std::string_view kFormatJSON = "json";
inline constexpr std::string_view kFormatCSV = "csv";
inline constexpr std::string_view kFormatRSS = "rss";
inline constexpr std::string_view kFormatHTML = "html";

class OutputFormat {
 public:
  OutputFormat() = default;  // the empty text
  OutputFormat(std::string_view text) : text_(text) {}
  OutputFormat(const char* text) : text_(text) {}
  OutputFormat(std::string text) : text_(std::move(text)) {}

  const std::string& str() const { return text_; }

  friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
  friend bool operator==(const OutputFormat& f, std::string_view s) { return f.text_ == s; }

 private:
  std::string text_;
};

}  // namespace quarn::contracts
