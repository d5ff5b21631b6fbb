/*
 * Reads a Prometheus text exposition line by line into families of samples and stops with an error
 * at the first thing it refuses. ParsePromText cuts the text into lines, takes HELP and TYPE lines
 * itself and hands the rest to parseSample. familyOf then picks the owning family from the types
 * declared so far, so a TYPE line has to come before the samples it describes. Histogram families
 * get a last check once all lines are read, and PromExposition::value searches the finished
 * result.
 */
#include "tests/support/prometheus_text.h"

#include <cmath>
#include <cstdlib>
#include <set>

namespace quarn::testsupport {
namespace {

// `colon` is true for metric names and false for label names, which may not contain a colon.
bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool isNameChar(char c, bool colon) { return isNameStart(c, colon) || (c >= '0' && c <= '9'); }

bool validName(std::string_view s, bool colon) {
  if (s.empty() || !isNameStart(s[0], colon)) return false;
  for (char c : s)
    if (!isNameChar(c, colon)) return false;
  return true;
}

// Infinities and NaN are matched by their exact spelling first; everything else goes to strtod,
// and an empty result means the text is not a number.
std::optional<double> parseValue(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating null, which a string_view into the middle of a line does not have.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must be consumed: "1.5x"
  // stops after 3 of 4 characters and is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // no hex floats
  return v;
}

// The family a sample name belongs to, given the declared types.
std::string familyOf(const std::string& name, const std::map<std::string, PromFamily>& families) {
  // With `lat` declared as a histogram, "lat_sum" belongs to `lat`; without that declaration it is
  // a family of its own named "lat_sum". The size check keeps the base name from being empty.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = families.find(base);
      if (it != families.end() && (it->second.type == "histogram" || it->second.type == "summary")) return base;
    }
  }
  return name;
}

// Walks the line once with the cursor `i`: name, optional label block, one space, value, optional
// timestamp. Each step checks `i` against the length before reading, so a line cut short at any
// point gives an error.
Result<PromSample> parseSample(std::string_view line) {
  PromSample s;
  std::size_t i = 0;
  while (i < line.size() && isNameChar(line[i], true)) ++i;
  s.name = std::string(line.substr(0, i));
  if (!validName(s.name, true)) return Fail("bad metric name in: " + std::string(line));
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (true) {
      // The closing brace is looked for at the start of each round, which accepts an empty block
      // "{}" as well as a comma before the brace, as in {a="1",}.
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      std::size_t start = i;
      while (i < line.size() && isNameChar(line[i], false)) ++i;
      std::string label(line.substr(start, i - start));
      if (!validName(label, false)) return Fail("bad label name in: " + std::string(line));
      // An equals sign and an opening quote must follow the label name directly, with no spaces
      // between.
      if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"')
        return Fail("bad label in: " + std::string(line));
      i += 2;
      std::string value;
      // Tells a value that ended with its quote from one that ran to the end of the line.
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // The stored value is the unescaped one, so lookups compare against real quotes,
        // backslashes and line feeds. Escapes other than these three are errors.
        if (c == '\\') {
          if (i >= line.size()) return Fail("bad escape in: " + std::string(line));
          char e = line[i++];
          if (e == '\\') {
            value += '\\';
          } else if (e == '"') {
            value += '"';
          } else if (e == 'n') {
            value += '\n';
          } else {
            return Fail("bad escape in: " + std::string(line));
          }
          continue;
        }
        value += c;
      }
      if (!closed) return Fail("unclosed label value in: " + std::string(line));
      if (!s.labels.emplace(label, value).second) return Fail("label given twice in: " + std::string(line));
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      // The brace is not consumed here; the next round sees it and leaves the loop.
      if (i < line.size() && line[i] == '}') continue;
      return Fail("bad label list in: " + std::string(line));
    }
  }
  if (i >= line.size() || line[i] != ' ') return Fail("no value in: " + std::string(line));
  std::string_view rest = line.substr(i + 1);
  // With no second space `space` is npos, and substr then takes the whole rest as the value. Two
  // spaces before the value make it empty, which parseValue refuses.
  auto space = rest.find(' ');
  auto v = parseValue(rest.substr(0, space));
  if (!v) return Fail("bad value in: " + std::string(line));
  if (space != std::string_view::npos) {
    // The timestamp is only checked for its characters and is not kept in the sample.
    auto ts = rest.substr(space + 1);
    if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos)
      return Fail("bad timestamp in: " + std::string(line));
  }
  s.value = *v;
  return s;
}

Result<void> checkHistogram(const std::string& name, const PromFamily& f) {
  // Per label set without "le": cumulative buckets ending in +Inf == count.
  std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
  std::map<std::map<std::string, std::string>, double> counts;
  for (const auto& s : f.samples) {
    // A copy, because "le" is taken out of it to form the key: lat_bucket{le="1",path="/"} and
    // lat_count{path="/"} both end up under {path="/"} and can be compared.
    auto labels = s.labels;
    if (s.name == name + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return Fail(name + ": bucket without le");
      auto bound = parseValue(le->second);
      if (!bound) return Fail(name + ": bad le");
      labels.erase(le);
      // Buckets stay in the order of their lines, so the order check below is about the text
      // itself.
      buckets[labels].emplace_back(*bound, s.value);
    } else if (s.name == name + "_count") {
      counts[labels] = s.value;
    } else if (s.name != name + "_sum") {
      return Fail(name + ": unexpected sample " + s.name);
    }
  }
  for (const auto& [labels, list] : buckets) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      // Written as a negated comparison so that a NaN bound, which is greater than nothing, also
      // fails. Equal bounds fail too.
      if (!(list[i].first > list[i - 1].first)) return Fail(name + ": buckets out of order");
      if (list[i].second < list[i - 1].second) return Fail(name + ": buckets not cumulative");
    }
    if (list.empty() || !std::isinf(list.back().first)) return Fail(name + ": no +Inf bucket");
    auto c = counts.find(labels);
    if (c == counts.end() || c->second != list.back().second) return Fail(name + ": +Inf bucket differs from count");
  }
  return {};
}

}  // namespace

std::optional<double> PromExposition::value(std::string_view name,
                                            const std::map<std::string, std::string>& labels) const {
  // All families are searched because a sample's name can differ from its family's, as "lat_count"
  // under `lat`. The labels must match exactly; a subset finds nothing.
  for (const auto& [family, f] : families) {
    for (const auto& s : f.samples)
      if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

Result<PromExposition> ParsePromText(std::string_view text) {
  PromExposition out;
  // The loop below relies on this: each find of a line feed succeeds, so `nl + 1` never runs past
  // the text. Empty text is accepted and gives no families.
  if (!text.empty() && text.back() != '\n') return Fail("text does not end with a line feed");
  std::set<std::string> finished;  // families whose lines are behind us
  std::string current;
  // The key has neither value nor timestamp, so the same series at two timestamps counts as a
  // duplicate.
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
  // Moves on to `family` and closes the one before it. For lines of a, b, a the third call finds a
  // in `finished` and fails. An empty `current` means no family has begun, since valid names are
  // never empty.
  auto enter = [&](const std::string& family) -> Result<void> {
    if (family == current) return {};
    if (!current.empty()) finished.insert(current);
    if (finished.contains(family)) return Fail("family " + family + " is split");
    current = family;
    return {};
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      std::string_view rest = line.substr(1);
      if (!rest.starts_with(" HELP ") && !rest.starts_with(" TYPE ")) continue;  // a plain comment
      const bool help = rest.starts_with(" HELP ");
      // Both " HELP " and " TYPE " are six characters long.
      rest.remove_prefix(6);
      auto space = rest.find(' ');
      std::string name(rest.substr(0, space));
      if (!validName(name, true)) return Fail("bad name in: " + std::string(line));
      // A HELP line without text is accepted with an empty help, while a TYPE line without a type
      // fails the lookup in kTypes. Help text is kept as written, escapes included.
      std::string arg = space == std::string_view::npos ? "" : std::string(rest.substr(space + 1));
      if (auto r = enter(name); !r) return std::unexpected(r.error());
      auto& f = out.families[name];
      if (help) {
        if (f.hasHelp) return Fail("second HELP for " + name);
        f.hasHelp = true;
        f.help = arg;
      } else {
        if (!f.type.empty()) return Fail("second TYPE for " + name);
        if (!f.samples.empty()) return Fail("TYPE after samples for " + name);
        static const std::set<std::string> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.contains(arg)) return Fail("bad TYPE for " + name + ": " + arg);
        f.type = arg;
      }
      continue;
    }
    auto sample = parseSample(line);
    if (!sample) return std::unexpected(sample.error());
    const std::string family = familyOf(sample->name, out.families);
    if (auto r = enter(family); !r) return std::unexpected(r.error());
    if (!seen.emplace(sample->name, sample->labels).second) return Fail("duplicate sample: " + std::string(line));
    auto& f = out.families[family];
    // From here on the type is set, so a TYPE line that follows a sample of its family is refused.
    if (f.type.empty()) f.type = "untyped";
    f.samples.push_back(std::move(*sample));
  }
  // This waits for the end of the text because a family's count may come before or after its
  // buckets.
  for (const auto& [name, f] : out.families) {
    if (f.type == "histogram") {
      if (auto r = checkHistogram(name, f); !r) return std::unexpected(r.error());
    }
  }
  return out;
}

}  // namespace quarn::testsupport
