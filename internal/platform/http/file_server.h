// Serving an in-memory file tree over HTTP: content type by extension or by
// sniffing the first bytes, byte ranges (single and multipart), conditional
// requests on a content-hash ETag, directory listings, and redirects that
// keep directory URLs ending in "/". The files carry no modification time,
// so no Last-Modified is ever sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/types.h"

namespace quarn::http {

// Files by path relative to the tree's root, with "/" between segments and
// no leading slash ("css/site.css"); the bytes must outlive every server
// built from the tree (embedded data does). Directories are implied by the
// paths of their files.
using FileTree = std::vector<std::pair<std::string, std::string_view>>;

// The files below directory `dir` of `tree`, with "dir/" removed from their
// paths. Fails when no file lies below `dir`.
[[nodiscard]] Result<FileTree> SubTree(const FileTree& tree, std::string_view dir);

// A handler serving `tree`: the request's decoded path, cleaned, names the
// file ("/css/site.css") or the directory ("/css/").
[[nodiscard]] Handler FileServer(FileTree tree);

// Passes requests whose paths start with `prefix` to `next` with the prefix
// removed from the decoded path and from the escaped path; answers 404
// "404 page not found" when either does not start with it.
[[nodiscard]] Handler StripPrefix(std::string prefix, Handler next);

// The content type for a file name by its extension, "" when unknown.
[[nodiscard]] std::string_view ContentTypeByExtension(std::string_view name);

// The content type that the first bytes of `data` suggest: an HTML, XML or
// image signature, else "text/plain; charset=utf-8" for text and
// "application/octet-stream" for binary data.
[[nodiscard]] std::string_view SniffContentType(std::string_view data);

}  // namespace quarn::http
