// Parse cost per page of the scraping engines' parsers, on generated pages
// shaped like the real ones (result blocks repeated with varied text, page
// furniture such as inline styles, scripts and data images around them) at
// 32 KiB, 128 KiB and 1 MiB. The floor is one pass of memchr over the same
// bytes, measured in the same run: the "x_memchr" counter is a case's time
// per page divided by that floor. It should stay well under 50 at every
// size, and roughly constant from 32 KiB to 1 MiB (a growing ratio means
// the parser's cost grows faster than the page).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engines/adapters/bing.h"
#include "internal/engines/adapters/brave.h"
#include "internal/engines/adapters/duckduckgo.h"
#include "internal/engines/adapters/google.h"
#include "internal/engines/adapters/qwant.h"

namespace {

using namespace quarn;

// A small deterministic generator, so every run parses the same pages.
class Words {
 public:
  // The seed must not be zero: shifts and XOR turn a zero state into zero again, and each draw
  // would then give 0. The page builders pass the page size plus 0 to 4, so each kind of page gets
  // its own sequence at the same size.
  explicit Words(std::uint64_t seed) : state_(seed) {}

  // One xorshift step: the state is XORed with shifted copies of itself, and bits shifted past 64
  // drop out. From state 1 the three lines give 8193, then 8257, then 1082269761, which is both
  // the result and the next state.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1. A zero n would divide by zero, so callers pass a positive bound.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  // The view points into string literals, so it stays valid after the generator is gone. Some
  // words hold multi-byte UTF-8 characters, so the parsers meet non-ASCII text and a word's size
  // in bytes can exceed its count of letters.
  std::string_view word() {
    static constexpr std::string_view kWords[] = {
        "search",  "engine",    "privacy", "results",  "network", "history",  "weather", "recipe",  "garden",
        "library", "open",      "source",  "travel",   "guide",   "music",    "review",  "science", "energy",
        "market",  "community", "project", "city",     "river",   "mountain", "data",    "design",  "model",
        "the",     "and",       "of",      "to",       "in",      "for",      "with",    "on",      "how",
        "what",    "best",      "new",     "free",     "online",  "official", "2024",    "über",    "café",
        "naïve",   "東京",      "données", "Überblick"};
    return kWords[below(std::size(kWords))];
  }
  // Joins n draws with single spaces, none at either end; n = 0 gives an empty string and leaves
  // the state as it was.
  std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += word();
    }
    return out;
  }
  std::string token(std::size_t n) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::string out;
    // The - 1 leaves out the array's terminating NUL, so the index runs over the 64 listed
    // characters and no zero byte gets into a page.
    for (std::size_t i = 0; i < n; ++i) out += kChars[below(sizeof(kChars) - 1)];
    return out;
  }
  std::string host() { return "www." + std::string(word()) + std::to_string(below(1000)) + ".example"; }
  // The words go in unescaped, so a path may hold raw UTF-8 bytes; duckduckgoPage percent-encodes
  // them where it wraps the address in a redirect.
  std::string path() { return "/" + std::string(word()) + "/" + std::string(word()) + "-" + token(6); }

 private:
  // Shared by all the draws for one page. Adding, removing or moving a single draw changes the
  // text that follows it, and with it the timings compared between runs.
  std::uint64_t state_;
};

// Inline script text as result pages carry it: minified code full of
// quotes, comparisons and brackets, no closing script tag.
std::string scriptText(Words& w, std::size_t bytes) {
  std::string out;
  // Whole statements are added until the length is reached, so the result has at least `bytes`
  // bytes and overshoots by less than one statement. Stopping mid-statement could leave a string
  // open.
  while (out.size() < bytes) {
    out += "(function(){var " + w.token(2) + "=" + std::to_string(w.below(99999)) + ";if(a<b&&c>d){google.x(\"" +
           w.token(8) + "\",'" + std::string(w.word()) + "',{ei:\"" + w.token(22) +
           "\",n:" + std::to_string(w.below(50)) + "});}for(var i=0;i<n.length;i++)e[i]=\"" + w.token(12) + "\";})();";
  }
  return out;
}

// Like scriptText, returns at least `bytes` bytes made of whole rules. The bare > between two
// selectors is a character a parser must not take for the end of a tag.
std::string styleText(Words& w, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += "." + w.token(6) + "{margin:0 " + std::to_string(w.below(24)) + "px;color:#" + w.token(3) + "}." +
           w.token(5) + ">." + w.token(4) + "{display:flex}";
  }
  return out;
}

// The payload is 300 to 899 characters long, a long attribute value that a parser has to cross
// without finding any markup in it.
std::string dataImage(Words& w) { return "data:image/png;base64," + w.token(300 + w.below(600)); }

// `head`, then `block(i)` for i = 0, 1, ... with the last block cut so that
// `tail` ends the page at exactly `size` bytes.
std::string fill(std::string head, std::size_t size, const std::function<std::string(std::size_t)>& block,
                 const std::string& tail) {
  std::string out = std::move(head);
  // A block must not be empty, or the loop would not end. It stops once the page with its tail
  // reaches or passes the target size.
  for (std::size_t i = 0; out.size() + tail.size() < size; ++i) out += block(i);
  // After the loop `out` is at least this long, so the resize only cuts. With size 32768 and a
  // tail of 5000 bytes it keeps 27768, and the cut may fall inside a tag, an attribute or a UTF-8
  // character. The min stops the subtraction wrapping below zero when the tail alone is longer
  // than the page; the result is then just the tail.
  out.resize(size - std::min(size, tail.size()));
  out += tail;
  return out;
}

// The same with whole blocks only: blocks are added while they fit, and
// line breaks fill the rest before `tail`, so the markup stays as a
// service sends it.
std::string fillWhole(std::string head, std::size_t size, const std::function<std::string(std::size_t)>& block,
                      const std::string& tail) {
  std::string out = std::move(head);
  for (std::size_t i = 0;; ++i) {
    // The block has to be built before its size is known, so the last one is made and thrown away.
    // Its draws do no harm, because the tail was built earlier.
    std::string b = block(i);
    // A block that fits exactly is still taken. As in fill, an empty block would keep the loop
    // running.
    if (out.size() + b.size() + tail.size() > size) break;
    out += b;
  }
  // With 27000 bytes of head and blocks, a 5000-byte tail and a size of 32768, this adds 768 line
  // breaks. If the head and tail alone are too long, it cuts the head instead.
  out.resize(size - std::min(size, tail.size()), '\n');
  out += tail;
  return out;
}

// Head and tail are drawn before the blocks, since fill needs the tail's length to know where to
// stop. Their styles and scripts take at least 26000 bytes, so a 32 KiB page has fewer than 6768
// left for results, while at 1 MiB the results dominate.
std::string googlePage(std::size_t size) {
  Words w(size);
  std::string head = "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>" + w.words(3) +
                     " - Search</title><style>" + styleText(w, 9000) + "</style><script nonce=\"" + w.token(22) +
                     "\">" + scriptText(w, 14000) + "</script></head><body><div id=\"main\"><div id=\"rso\">\n";
  std::string tail;
  // These eight query links belong to the tail, which fill appends whole, so the cut in the last
  // result block never removes them.
  for (int i = 0; i < 8; ++i) {
    std::string q = w.words(3);
    tail += "<div class=\"" + w.token(6) + " ouy7Mc\"><a href=\"/search?q=" + q + "\" class=\"" + w.token(5) +
            "\"><div class=\"" + w.token(6) + "\">" + q + "</div></a></div>";
  }
  tail += "</div></div><script nonce=\"x\">" + scriptText(w, 3000) + "</script></body></html>\n";
  // Holds `w` by reference, which is sound because fill calls it only before googlePage returns.
  auto block = [&](std::size_t i) {
    std::string host = w.host(), path = w.path();
    std::string title = w.words(4 + w.below(6));
    std::string b = "<div class=\"MjjYud\"><div class=\"g " + w.token(6) + " tF2Cxc\" lang=\"en\" data-hveid=\"CA" +
                    w.token(4) + "QAA\" data-ved=\"2ahUKEwi" + w.token(40) + "\"><div class=\"N54PNb BToiNc\">";
    // The link goes through a redirect: the target sits in the q parameter with its own query
    // percent-encoded, so block 3 points at a path ending in ?id=3. The &amp; entities separate
    // the redirect's own parameters from the target.
    b += "<div class=\"yuRUbf\"><div><span jscontroller=\"" + w.token(6) +
         "\"><a jsname=\"UWckNb\" href=\"/url?q=https://" + host + path + "%3Fid%3D" + std::to_string(i) +
         "&amp;sa=U&amp;ved=2ahUKEwi" + w.token(30) + "&amp;usg=AOvVaw" + w.token(22) + "\" data-ved=\"" + w.token(30) +
         "\"><br><h3 class=\"LC20lb MBeuO DKV0Md\"><span class=\"CVA68e " + w.token(5) + " qrStP\">" + title +
         "</span></h3><div class=\"notranslate HGLrXd\"><img class=\"XNo5Ab\" src=\"" + dataImage(w) +
         "\" alt=\"\"><span class=\"VuuXrf\">" + w.words(2) + "</span><cite class=\"tjvcx\" role=\"text\">https://" +
         host + "<span class=\"ylgVCe\" role=\"text\"> › " + std::string(w.word()) +
         "</span></cite></div></a></span></div></div>";
    // The snippet mixes text, a nested em element and an entity, so its plain text has to be put
    // together from several pieces.
    b += "<div class=\"kb0PBd cvP2Ce\" data-sncf=\"1\" data-snf=\"nke7rc\"><div class=\"VwiC3b yXK7lf\" "
         "style=\"-webkit-line-clamp:2\"><span>" +
         w.words(8) + " <em>" + std::string(w.word()) + "</em> " + w.words(14) + " &amp; " + w.words(5) +
         "</span></div></div>";
    // About one block in three gets this extra line, so blocks differ in structure as well as in
    // length.
    if (w.below(3) == 0)
      b += "<div class=\"kb0PBd\" data-sncf=\"1\"><span class=\"" + w.token(6) + "\">" + w.words(6) + "</span></div>";
    // The first two closing tags end the inner result divs, and the script then sits inside the
    // outer block. With at least 600 to 1499 bytes of script per block, the share of script to
    // skip grows along with the page.
    b += "</div></div><script nonce=\"" + w.token(22) + "\">" + scriptText(w, 600 + w.below(900)) + "</script></div>\n";
    return b;
  };
  return fill(std::move(head), size, block, tail);
}

std::string duckduckgoPage(std::size_t size) {
  Words w(size + 1);
  std::string head =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\"><html><head><meta name=\"referrer\" "
      "content=\"origin\"><title>" +
      w.words(2) + " at Lite</title><style>" + styleText(w, 3000) +
      "</style></head><body><form action=\"/lite/\" method=\"post\"><input class='query' type=\"text\" "
      "name=\"q\" value=\"" +
      w.words(2) + "\"></form><table border=\"0\">\n";
  std::string tail =
      "</table><table border=\"0\"><tr><td><form action=\"/lite/\" method=\"post\"><input type=\"submit\" "
      "class='navbutton' value=\"Next Page &gt;\"><input type=\"hidden\" name=\"s\" value=\"30\"></form>"
      "</td></tr></table></body></html>\n";
  // Each block is four table rows: the numbered link, the snippet, the visible address and a
  // spacer. Nothing encloses the four, so link and snippet are tied together only by their order.
  auto block = [&](std::size_t i) {
    std::string target = "https://" + w.host() + w.path() + "?ref=" + std::to_string(i);
    std::string escaped;
    for (char c : target) {
      // The cast matters: bytes of non-ASCII words are negative where char is signed, which
      // isalnum does not accept and which would give a negative index into kHex below.
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
        escaped += c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        escaped += '%';
        // High half first, then low half. The byte 0xC3, which starts a UTF-8 ü, has halves 12 and
        // 3 and becomes %C3; a colon, 0x3A, becomes %3A.
        escaped += kHex[static_cast<unsigned char>(c) >> 4];
        escaped += kHex[static_cast<unsigned char>(c) & 15];
      }
    }
    // Most links go through the redirector; some are direct.
    std::string href = w.below(5) == 0 ? target : "//duckduckgo.com/l/?uddg=" + escaped + "&amp;rut=" + w.token(64);
    std::string b = "<tr>\n  <td valign=\"top\">" + std::to_string(i + 1) +
                    ".&nbsp;</td>\n  <td>\n    <a rel=\"nofollow\" class='result-link' href=\"" + href + "\">" +
                    w.words(3) + " <b>" + std::string(w.word()) + "</b> " + w.words(3) + "</a>\n  </td>\n</tr>\n";
    b += "<tr>\n  <td>&nbsp;&nbsp;&nbsp;</td>\n  <td class='result-snippet'>\n    " + w.words(10) + " <b>" +
         std::string(w.word()) + "</b> " + w.words(16) + " &amp; " + w.words(4) + "\n  </td>\n</tr>\n";
    b += "<tr>\n  <td>&nbsp;&nbsp;&nbsp;</td>\n  <td>\n    <span class='link-text'>" + target.substr(8) +
         "</span>\n  </td>\n</tr>\n<tr>\n  <td>&nbsp;</td>\n  <td>&nbsp;</td>\n</tr>\n";
    return b;
  };
  return fill(std::move(head), size, block, tail);
}

// RSS must stay well formed, so items are added while they fit and the
// channel is closed after them.
std::string bingFeed(std::size_t size) {
  Words w(size + 2);
  std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?><rss version=\"2.0\"><channel><title>Search: " + w.words(2) +
      "</title><link>https://www.bing.example/search?q=x</link><description>" + w.words(6) + "</description>";
  std::string tail = "</channel></rss>";
  std::string out = head;
  while (true) {
    // The description holds escaped b tags: decoding the XML entities yields text that itself
    // contains markup. The date is fixed because drawing one would add nothing to the parse.
    std::string item = "<item><title>" + w.words(6) + " &amp; " + w.words(2) + "</title><link>https://" + w.host() +
                       w.path() + "</link><description>" + w.words(20) + " &lt;b&gt;" + std::string(w.word()) +
                       "&lt;/b&gt; " + w.words(10) +
                       "</description><pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate></item>";
    // Unlike the HTML pages, the feed is not padded: it ends short of `size` by less than the item
    // that did not fit. The throughput and the memchr floor use the real length, so the ratio
    // still holds.
    if (out.size() + item.size() + tail.size() > size) break;
    out += item;
  }
  return out + tail;
}

// The Brave result page: web blocks with nested wrappers, favicons and
// snippets, a news block closing the run, related searches at the end.
std::string bravePage(std::size_t size) {
  Words w(size + 3);
  std::string head = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + w.words(3) +
                     " - Search</title><style>" + styleText(w, 12000) + "</style><script>" + scriptText(w, 8000) +
                     "</script></head><body><main id=\"main\"><div id=\"results\" class=\"section\">\n";
  std::string tail =
      "<div class=\"snippet\" data-type=\"news\"><a class=\"result-title\" href=\"https://news.example/\">" +
      w.words(4) + "</a></div><ul class=\"related\">";
  // Six suggestion links, kept in the tail so that the cut never touches them.
  for (int i = 0; i < 6; ++i) {
    std::string q = w.words(3);
    tail += "<li class=\"suggestion svelte-" + w.token(6) + "\"><a href=\"/search?q=" + q + "\">" + q + "</a></li>";
  }
  tail += "</ul></div></main><script>" + scriptText(w, 3000) + "</script></body></html>\n";
  auto block = [&](std::size_t i) {
    std::string url = "https://" + w.host() + w.path() + "?p=" + std::to_string(i);
    // This first link carries the same address as the title link below, so each block names its
    // target twice.
    std::string b = "<div class=\"snippet svelte-" + w.token(7) + "\" data-type=\"web\" data-pos=\"" +
                    std::to_string(i) + "\"><div class=\"result-wrapper svelte-" + w.token(7) + "\"><a href=\"" + url +
                    "\" class=\"heading-serpresult\"><div class=\"site-wrapper\"><img class=\"favicon svelte-" +
                    w.token(7) + "\" src=\"https://imgs.example/" + w.token(40) +
                    "\" alt=\"\" loading=\"lazy\"><div "
                    "class=\"site-name\">" +
                    w.words(2) + "</div></div></a>";
    b += "<a class=\"result-title\" href=\"" + url + "\" target=\"_self\">" + w.words(4 + w.below(5)) + " &amp; " +
         w.words(2) + "</a>";
    // The class "snippet" appears again inside a block that already has it. Only the outer div has
    // data-type, so a match on the class alone would count a result twice.
    b += "<div class=\"snippet\">" + w.words(12) + " <strong>" + std::string(w.word()) + "</strong> " + w.words(14) +
         "</div>";
    if (w.below(3) == 0) b += "<p class=\"result-description\">" + w.words(10) + "</p>";
    // Closes the result wrapper and then the outer snippet div; the site divs were closed before
    // the title link.
    b += "</div></div>\n";
    return b;
  };
  return fill(std::move(head), size, block, tail);
}

// The Qwant lite page: a search form at the top, structured result
// articles, then plain lists of links of which the second pass picks some.
// Whole pages need no repair and are read without the full element tree;
// a page whose last block is cut is read through it.
std::string qwantLitePage(std::size_t size, bool whole) {
  Words w(size + 4);
  const std::string query = w.words(2);
  std::string head = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + query +
                     " - Lite</title><style>" + styleText(w, 4000) +
                     "</style></head><body><div class=\"page\">"
                     "<header><form action=\"/\" method=\"get\" class=\"search\"><label for=\"q\">Search</label>"
                     "<input type=\"text\" id=\"q\" name=\"q\" value=\"" +
                     query +
                     "\"><input type=\"hidden\" name=\"l\" value=\"en\"><button type=\"submit\">Search</button>"
                     "</form><div class=\"navbar\"><a href=\"https://about.qwant.com/\">Discover</a></div></header>"
                     "<main><section class=\"results\">\n";
  std::string tail = "</section><ul class=\"more\">";
  // Thirty links that stand outside the result articles, each with a text beside it, as input for
  // the pass over plain links.
  for (int i = 0; i < 30; ++i) {
    tail += "<li><a href=\"https://" + w.host() + w.path() + "\">" + w.words(3) + "</a><span>" + w.words(8) +
            "</span></li>";
  }
  tail += "</ul></main><div class=\"footer\"><a href=\"https://help.qwant.com/\">Help</a></div></div></body></html>\n";
  auto block = [&](std::size_t i) {
    std::string url = "https://" + w.host() + w.path() + "?r=" + std::to_string(i);
    std::string b = "<article class=\"result\"><div class=\"result-header\"><h2><a href=\"" + url + "\">" +
                    w.words(4 + w.below(5)) + "</a></h2><span class=\"url partner\">" + url +
                    "</span></div><p class=\"desc\">" + w.words(15) + " <b>" + std::string(w.word()) + "</b> " +
                    w.words(12) + "</p></article>\n";
    // About one result in ten is followed by an ad with the same heading link and url span as a
    // real result. It differs by its "ad" class and the tooltip, so the parser has to look at
    // those to tell them apart.
    if (w.below(10) == 0) {
      b += "<article class=\"result ad\"><span class=\"tooltip\">Ad</span><h2><a href=\"https://ad.example/\">" +
           w.words(3) + "</a></h2><span class=\"url partner\">https://ad.example/</span></article>\n";
    }
    return b;
  };
  // Both variants start from the same seed and draw the same head, tail and blocks. They differ
  // only between the last whole block and the tail, where one has line breaks and the other a cut
  // block, so their timings can be compared directly.
  return whole ? fillWhole(std::move(head), size, block, tail) : fill(std::move(head), size, block, tail);
}

// The library may call a benchmark function several times while it settles the iteration count,
// and the cache builds each page just once. The returned reference stays valid because std::map
// does not move its entries on insertion. There is no lock, so calls must come from one thread.
const std::string& page(const std::string& kind, std::size_t size) {
  static std::map<std::pair<std::string, std::size_t>, std::string> cache;
  auto key = std::make_pair(kind, size);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  // Stays empty for a kind not listed below, and the empty page is cached like any other.
  std::string p;
  if (kind == "google") p = googlePage(size);
  else if (kind == "duckduckgo") p = duckduckgoPage(size);
  else if (kind == "bing") p = bingFeed(size);
  else if (kind == "brave") p = bravePage(size);
  else if (kind == "qwant_lite") p = qwantLitePage(size, true);
  else if (kind == "qwant_lite_cut") p = qwantLitePage(size, false);
  // emplace returns an iterator and a flag; `first->second` is the page now stored in the map.
  return cache.emplace(key, std::move(p)).first->second;
}

// Seconds of one memchr pass over `bytes`, best of many, for a byte that
// does not occur (so the whole page is read).
double memchrFloor(const std::string& bytes) {
  // A start value in seconds that any real pass beats. Taking the minimum rather than the mean
  // drops passes slowed by interrupts or a cold cache.
  double best = 1e9;
  for (int round = 0; round < 200; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    const void* hit = std::memchr(bytes.data(), '\x01', bytes.size());
    // Without these two calls the compiler could drop the unused search, or run it once for all
    // rounds because the bytes do not change.
    benchmark::DoNotOptimize(hit);
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Times `parse` over the page and sets the x_memchr counter.
template <class Parse>
void runParser(benchmark::State& state, const std::string& bytes, Parse parse) {
  std::size_t rows = 0;
  // The function keeps its own clock because the ratio is worked out here, before the library
  // reports its times.
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Overwritten on each pass, so the counter shows the rows of one page, not a sum. A drop to
    // zero would reveal a parser that is fast only because it no longer matches anything.
    rows = parse(bytes);
    benchmark::DoNotOptimize(rows);
  }
  double perPage = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                   static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["rows"] = static_cast<double>(rows);
  // The floor runs after the timed loop, so its 200 passes are not charged to the parser. A parse
  // of 400 us over a floor of 10 us gives 40.
  state.counters["x_memchr"] = perPage / memchrFloor(bytes);
}

// Reports the floor as a case of its own, on the Google page. It is for reading beside the others:
// x_memchr does not use it but measures a floor on each case's own page.
void BM_MemchrFloor(benchmark::State& state) {
  const std::string& bytes = page("google", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const void* hit = std::memchr(bytes.data(), '\x01', bytes.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Google(benchmark::State& state) {
  // Two passes over the same page are timed together, so the ratio covers results and suggestions,
  // and "rows" is their sum.
  runParser(state, page("google", static_cast<std::size_t>(state.range(0))), [](std::string_view p) {
    auto rows = engines::adapters::parseGoogleResults(p, "query");
    auto sugg = engines::adapters::extractGoogleSuggestions(p);
    return rows.size() + sugg.size();
  });
}

void BM_DuckDuckGo(benchmark::State& state) {
  runParser(state, page("duckduckgo", static_cast<std::size_t>(state.range(0))),
            [](std::string_view p) { return engines::adapters::parseDuckDuckGoHTML(p).size(); });
}

void BM_BingRSS(benchmark::State& state) {
  runParser(state, page("bing", static_cast<std::size_t>(state.range(0))), [](std::string_view p) {
    auto resp = engines::adapters::parseBingRSS(p, "query");
    // A failed parse counts as 0 rows instead of stopping the run, so it shows up in the "rows"
    // counter.
    return resp ? resp->Results.size() : 0;
  });
}

// Starts with a member call, so it must follow an arrow. The three arguments are 32768, 131072 and
// 1048576 bytes, and each reaches the benchmark function as state.range(0).
#define PAGE_SIZES Arg(32 << 10)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)

// Cases run in the order they are registered, which puts the floor ahead of the parsers in the
// output.
BENCHMARK(BM_MemchrFloor)->PAGE_SIZES;
BENCHMARK(BM_Google)->PAGE_SIZES;
BENCHMARK(BM_DuckDuckGo)->PAGE_SIZES;
BENCHMARK(BM_BingRSS)->PAGE_SIZES;

void BM_Brave(benchmark::State& state) {
  runParser(state, page("brave", static_cast<std::size_t>(state.range(0))), [](std::string_view p) {
    // As with Google, one iteration runs both the result pass and the suggestion pass.
    return engines::adapters::parseBraveResults(p).size() + engines::adapters::extractBraveSuggestions(p).size();
  });
}

void BM_QwantLite(benchmark::State& state) {
  runParser(state, page("qwant_lite", static_cast<std::size_t>(state.range(0))), [](std::string_view p) {
    auto rows = engines::adapters::parseQwantLite(p);
    return rows ? rows->size() : 0;
  });
}

// A page cut inside its last block needs repair, so it is read into the
// full element tree before the passes run.
void BM_QwantLiteCut(benchmark::State& state) {
  // Calls the same parser as BM_QwantLite on nearly the same bytes, so the gap between the two
  // cases is the price of the repair path.
  runParser(state, page("qwant_lite_cut", static_cast<std::size_t>(state.range(0))), [](std::string_view p) {
    auto rows = engines::adapters::parseQwantLite(p);
    return rows ? rows->size() : 0;
  });
}

BENCHMARK(BM_Brave)->PAGE_SIZES;
BENCHMARK(BM_QwantLite)->PAGE_SIZES;
BENCHMARK(BM_QwantLiteCut)->PAGE_SIZES;

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace and appear once in the program.
// That main reads the library's command-line flags and runs the registered cases.
BENCHMARK_MAIN();
