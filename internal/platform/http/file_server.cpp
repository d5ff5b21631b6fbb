/*
 * Serves an in-memory file tree over HTTP. The tree is indexed once, when the handler is built:
 * each file gets its entity tag and content type then, so a request costs only map lookups and a
 * copy of the bytes. A request path is reduced to a key without outer slashes, then answered as a
 * redirect to its canonical form, as file content, as a directory's index.html or listing, or as a
 * 404. File content passes through the conditional headers first and range selection second. The
 * index does not change after it is built, so requests share it without locking.
 */
#include "internal/platform/http/file_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "internal/platform/http/html_escape.h"
#include "internal/platform/http/router.h"
#include "internal/platform/http/token.h"
#include "internal/platform/text/text.h"

namespace quarn::http {

namespace {

struct File {
  // Views the tree's bytes without copying them, so they must outlive every handler built from
  // that tree.
  std::string_view data;
  std::string etag;          // strong, quoted
  std::string content_type;  // never empty
};

// Keys have no leading or trailing slash. The transparent comparator std::less<> allows lookups by
// string_view, and the ordered sets give listings in byte order.
struct Index {
  std::map<std::string, File, std::less<>> files;  // "css/site.css"
  // Directory ("" for the root, "css") to its entries; sub-directories
  // carry a trailing "/".
  std::map<std::string, std::set<std::string>, std::less<>> dirs;
};

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ContentETag(std::string_view data) {
  // FNV-1a: the tag only has to change when the bytes do.
  std::uint64_t h = 1469598103934665603ULL;
  // Bytes are read as unsigned: a sign-extended byte of 0x80 or above would flip the high bits of
  // the hash as well.
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // The size follows the hash in hex, so 300 bytes end in "-12c", and contents of different length
  // get different tags even if their hashes collide. The quotes are part of the tag, as
  // ETagListMatches compares them too.
  return fmt::format("\"{:016x}-{:x}\"", h, data.size());
}

// Escapes a path segment for use as a relative URL reference.
std::string EscapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A slash is escaped too, so callers add the one that ends a directory themselves. A colon is
    // also escaped: "a:b" becomes "a%3Ab", since a relative reference starting with "a:" would be
    // read as having a scheme.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Trailing slashes are ignored, so "/css/" gives "css", while "/" and "" give an empty name. The
// result is a view into p and lives no longer than the string behind it.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// A redirect relative to the current URL, keeping the query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.raw_query.empty()) {
    target.push_back('?');
    target += r.raw_query;
  }
  Redirect(w, r, target, 301);
}

// ETag lists: "*" or comma-separated entity tags, possibly weak (W/"x").
// Strong comparison needs both tags strong and equal; weak compares the
// opaque parts only.
bool ETagListMatches(std::string_view list, std::string_view etag, bool weak) {
  list = TrimOWS(list);
  if (list == "*") return true;
  // Each round consumes one comma or one tag. With etag "b", the list W/"a", "b" first drops the
  // weak tag, then the comma, then matches. The closing quote is searched for rather than the next
  // comma, so a comma inside a tag does not split it.
  while (!list.empty()) {
    list = TrimOWS(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    bool is_weak = false;
    if (list.size() >= 2 && list[0] == 'W' && list[1] == '/') {
      is_weak = true;
      list.remove_prefix(2);
    }
    if (list.empty() || list.front() != '"') return false;  // malformed: nothing matches
    auto close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    auto tag = list.substr(0, close + 1);
    list.remove_prefix(close + 1);
    if (tag == etag && (weak || !is_weak)) return true;
  }
  return false;
}

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

// ServeContent answers Ignore with the whole body and 200, Ranges with 206, and Unsatisfiable with
// 416.
enum class RangeResult { Ignore, Ranges, Unsatisfiable };

// Reads a Range header against a body of `size` bytes. Text that is not a
// byte-range set is ignored (the whole body is sent), as is a set whose
// ranges add up to more than the body: overlapping ranges would only
// multiply the answer.
RangeResult ParseRange(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  // Early returns can leave ranges already read in out, so the caller must go by the result before
  // using them. For 100 bytes, "bytes=0-0,50-200" yields {0,1} and {50,50}, while "bytes=0-99,0-0"
  // adds up to 101 and is ignored.
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeResult::Ignore;
  header.remove_prefix(kUnit.size());
  auto number = [](std::string_view s, std::uint64_t& v) {
    // Nineteen digits stay below 2^64, so the sum cannot overflow; longer numbers make the whole
    // header ignored.
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  bool skipped = false;
  while (true) {
    auto comma = header.find(',');
    auto item = TrimOWS(header.substr(0, comma));
    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return RangeResult::Ignore;
      auto first = TrimOWS(item.substr(0, dash)), last = TrimOWS(item.substr(dash + 1));
      std::uint64_t a = 0, b = 0;
      // A missing first number asks for the last b bytes: "-5" of 100 gives {95,5}. More than the
      // body holds is cut to the whole body.
      if (first.empty()) {
        if (!number(last, b)) return RangeResult::Ignore;
        if (b == 0 || size == 0) {
          skipped = true;
        } else {
          b = std::min(b, size);
          out.push_back({size - b, b});
        }
      } else {
        if (!number(first, a)) return RangeResult::Ignore;
        if (!last.empty()) {
          if (!number(last, b) || a > b) return RangeResult::Ignore;
        }
        // A range starting past the end is dropped but remembered, so that a set with nothing else
        // left is unsatisfiable rather than ignored. On an empty body this catches every start,
        // which keeps size - 1 below from wrapping.
        if (a >= size) {
          skipped = true;
        } else {
          // An open or overlong end stops at the last byte: "90-" of 100 gives b = 99, hence
          // {90,10}. Ends are inclusive, so the length needs the added one.
          if (last.empty() || b >= size) b = size - 1;
          out.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (out.empty()) return skipped ? RangeResult::Unsatisfiable : RangeResult::Ignore;
  std::uint64_t sum = 0;
  for (const auto& r : out) sum += r.length;
  if (sum > size) {
    out.clear();
    return RangeResult::Ignore;
  }
  return RangeResult::Ranges;
}

std::string Boundary() {
  // One generator per thread, seeded on its first use, so no lock is needed between event loops.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

void ServeContent(ResponseWriter& w, const Request& r, const File& f) {
  auto& h = w.header();
  h.set("Accept-Ranges", "bytes");
  h.set("ETag", f.etag);
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";

  // If-Match is judged first and by strong comparison, so a failed precondition wins over a
  // possible 304. An empty header counts as absent.
  if (auto im = r.header.get("If-Match"); !im.empty() && !ETagListMatches(im, f.etag, false)) {
    w.writeHeader(412);
    return;
  }
  // Weak comparison is enough here. A match means the client already holds this content: 304 for
  // GET and HEAD, a failed precondition for other methods.
  if (r.header.has("If-None-Match") && ETagListMatches(r.header.get("If-None-Match"), f.etag, true)) {
    if (!get_or_head) {
      w.writeHeader(412);
      return;
    }
    h.del("Content-Type");
    h.del("Content-Length");
    w.writeHeader(304);
    return;
  }

  const std::uint64_t size = f.data.size();
  std::vector<ByteRange> ranges;
  RangeResult rr = RangeResult::Ignore;
  if (get_or_head && r.header.has("Range")) {
    // If-Range with a date never matches: these files have no modification time.
    auto if_range = TrimOWS(r.header.get("If-Range"));
    // Only a single strong tag counts. A date or a W/ tag does not begin with a quote, and a comma
    // would mean a list. When it does not match, the client's partial copy is of other content, so
    // rr stays Ignore and the whole file is sent.
    bool honour = if_range.empty() || (StartsWith(if_range, "\"") && ETagListMatches(if_range, f.etag, false) &&
                                       if_range.find(',') == std::string_view::npos);
    if (honour) rr = ParseRange(r.header.get("Range"), size, ranges);
  }

  if (rr == RangeResult::Unsatisfiable) {
    h.set("Content-Range", fmt::format("bytes */{}", size));
    PlainError(w, 416, "invalid range: failed to overlap");
    return;
  }
  if (rr == RangeResult::Ignore) {
    h.set("Content-Type", f.content_type);
    w.writeHeader(200);
    w.write(f.data);
    return;
  }
  if (ranges.size() == 1) {
    const auto& one = ranges[0];
    h.set("Content-Type", f.content_type);
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", one.start, one.start + one.length - 1, size));
    w.writeHeader(206);
    w.write(f.data.substr(one.start, one.length));
    return;
  }
  std::string boundary = Boundary();
  h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.writeHeader(206);
  std::string& body = w.mutableBody();
  bool first = true;
  for (const auto& part : ranges) {
    // The line break before a boundary belongs to the delimiter, not to the part's data, so the
    // first part goes without one. The type of the file moves into each part, because the
    // response's own type is now the multipart one.
    fmt::format_to(std::back_inserter(body), "{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                   first ? "" : "\r\n", boundary, part.start, part.start + part.length - 1, size, f.content_type);
    body.append(f.data.substr(part.start, part.length));
    first = false;
  }
  fmt::format_to(std::back_inserter(body), "\r\n--{}--\r\n", boundary);
}

void ServeListing(ResponseWriter& w, const std::set<std::string>& entries) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : entries) {
    body += "<a href=\"";
    // The trailing slash is taken off before escaping and put back after it, or it would turn into
    // %2F. Percent-escaping makes the name a valid URL and HTML escaping then makes it a valid
    // attribute; both are needed, as "&" passes the first unchanged.
    std::string href = EscapeSegment(name.back() == '/' ? std::string_view(name).substr(0, name.size() - 1) : name);
    if (name.back() == '/') href.push_back('/');
    AppendHTMLEscaped(body, href);
    body += "\">";
    AppendHTMLEscaped(body, name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.writeHeader(200);
  w.write(body);
}

void ServeFile(const Index& index, ResponseWriter& w, const Request& r) {
  std::string upath = r.path;
  // StripPrefix can leave a path without its slash: stripping "/static/" from "/static/a.css"
  // leaves "a.css", and stripping a whole path leaves nothing.
  if (upath.empty() || upath[0] != '/') upath.insert(upath.begin(), '/');

  // Directory URLs are canonical: "dir/index.html" is sent to "dir/".
  if (upath.size() >= 11 && upath.compare(upath.size() - 11, 11, "/index.html") == 0) {
    LocalRedirect(w, r, "./");
    return;
  }

  std::string key = CleanPath(upath);
  while (!key.empty() && key.back() == '/') key.pop_back();
  if (!key.empty()) key.erase(0, 1);
  // Taken from the path as requested, since the key has lost its trailing slash.
  const bool slash = upath.back() == '/';

  if (auto f = index.files.find(key); f != index.files.end()) {
    if (slash) {
      // A file takes no trailing slash. From "/css/site.css/" the target "../site.css" resolves to
      // "/css/site.css". Relative targets also stay right under StripPrefix, whose prefix this
      // function never sees.
      LocalRedirect(w, r, "../" + EscapeSegment(BaseName(key)));
      return;
    }
    ServeContent(w, r, f->second);
    return;
  }
  if (auto d = index.dirs.find(key); d != index.dirs.end()) {
    if (!slash) {
      // Without the final slash a browser would resolve the links of the page against the parent
      // directory. From "/css" the target "css/" leads to "/css/".
      LocalRedirect(w, r, EscapeSegment(BaseName(upath)) + "/");
      return;
    }
    auto idx = index.files.find(key.empty() ? std::string("index.html") : key + "/index.html");
    if (idx != index.files.end()) {
      ServeContent(w, r, idx->second);
      return;
    }
    ServeListing(w, d->second);
    return;
  }
  PlainError(w, 404, "404 page not found");
}

// The index is passed by value so that the coroutine frame holds a reference to it for as long as
// it runs; w and r are the caller's and must outlive it.
boost::asio::awaitable<void> ServeIndex(std::shared_ptr<const Index> index, ResponseWriter& w, Request& r) {
  ServeFile(*index, w, r);
  co_return;
}

struct Stripped {
  std::string prefix;
  Handler next;
};

boost::asio::awaitable<void> ServeStripped(std::shared_ptr<const Stripped> s, ResponseWriter& w, Request& r) {
  const std::string& p = s->prefix;
  // Both forms of the path must carry the prefix, as the same number of bytes is cut from each. A
  // raw path that spells the prefix with escapes therefore gets a 404.
  if (!StartsWith(r.path, p) || (!r.raw_path.empty() && !StartsWith(r.raw_path, p))) {
    PlainError(w, 404, "404 page not found");
    co_return;
  }
  // The request is changed in place for the inner handler, and the saved paths are put back once
  // it finishes, so callers find the request as they passed it.
  std::string path = r.path, raw_path = r.raw_path;
  r.path.erase(0, p.size());
  if (!r.raw_path.empty()) r.raw_path.erase(0, p.size());
  co_await s->next(w, r);
  r.path = std::move(path);
  r.raw_path = std::move(raw_path);
}

}  // namespace

Result<FileTree> SubTree(const FileTree& tree, std::string_view dir) {
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || dir == ".") return tree;
  // The slash keeps a sibling out: "static" takes "static/a.css" as "a.css" but not
  // "static2/a.css".
  std::string prefix(dir);
  prefix.push_back('/');
  FileTree out;
  for (const auto& [path, data] : tree) {
    std::string_view p = path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.size() > prefix.size() && StartsWith(p, prefix)) out.emplace_back(std::string(p.substr(prefix.size())), data);
  }
  // A tree has no entries for empty directories, so no match means that the directory does not
  // exist.
  if (out.empty()) return Fail(fmt::format("open {}: file does not exist", dir));
  return out;
}

Handler FileServer(FileTree tree) {
  auto index = std::make_shared<Index>();
  // Creates the root entry, so an empty tree still answers "/" with an empty listing.
  index->dirs[""];
  for (const auto& [path, data] : tree) {
    std::string key = CleanPath(path);
    key.erase(0, 1);
    while (!key.empty() && key.back() == '/') key.pop_back();
    if (key.empty()) continue;
    std::string_view name = BaseName(key);
    auto ct = ContentTypeByExtension(name);
    File f{data, ContentETag(data), std::string(ct.empty() ? SniffContentType(data) : ct)};
    // When two paths clean to the same key, the later one replaces the earlier; the listing sets
    // hold the name once either way.
    index->files[key] = std::move(f);
    // Register the file in its directory and each directory in its parent.
    std::string child(name);
    std::string parent = key.substr(0, key.size() - name.size());
    // Walks up to the root. For "css/a/site.css" it adds "site.css" to "css/a", then "a/" to
    // "css", then "css/" to "", where it stops.
    for (;;) {
      if (!parent.empty()) parent.pop_back();  // the slash before the child
      index->dirs[parent].insert(child);
      if (parent.empty()) break;
      auto base = BaseName(parent);
      child = std::string(base) + "/";
      parent = parent.substr(0, parent.size() - base.size());
    }
  }
  std::shared_ptr<const Index> shared = index;
  return [shared](ResponseWriter& w, Request& r) { return ServeIndex(shared, w, r); };
}

Handler StripPrefix(std::string prefix, Handler next) {
  auto s = std::make_shared<const Stripped>(Stripped{std::move(prefix), std::move(next)});
  return [s](ResponseWriter& w, Request& r) { return ServeStripped(s, w, r); };
}

std::string_view ContentTypeByExtension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kTypes{{
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  }};
  // The last dot decides, so "site.css.map" is a ".map". An empty result makes FileServer look at
  // the content instead.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto ext = name.substr(dot);
  for (const auto& [e, type] : kTypes)
    if (EqualFold(e, ext)) return type;
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  // Only the first 512 bytes are judged; a control byte further on goes unseen. Empty data falls
  // through to plain text, so the result is never empty.
  data = data.substr(0, 512);
  std::string_view markup = text::TrimLeftBytes(data, "\t\n\f\r ");

  static constexpr std::array<std::string_view, 17> kHTML{
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHTML) {
    // The tag name must end there, so "<Bold" is not "<B".
    if (markup.size() > sig.size() && EqualFold(markup.substr(0, sig.size()), sig) &&
        (markup[sig.size()] == ' ' || markup[sig.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (StartsWith(markup, "<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  // Compared with the untrimmed data, so the signature must be at the very start. The icon entry
  // gives its length because it begins with a zero byte: taken as a plain literal it would be an
  // empty prefix, which matches everything.
  static constexpr std::array<Magic, 15> kMagic{{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  }};
  for (const auto& m : kMagic)
    if (StartsWith(data, m.prefix)) return m.type;
  // Bytes 4 to 7 hold a size that varies and are skipped, so this format cannot go in the prefix
  // table. The length check also keeps substr from throwing on short data.
  if (data.size() >= 14 && StartsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";

  for (unsigned char c : data) {
    // Control bytes that text does not use mark the data as binary. Tab, line feed, form feed,
    // carriage return and escape (0x1B) are let through, as are all bytes from 0x20 up, so UTF-8
    // counts as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quarn::http
