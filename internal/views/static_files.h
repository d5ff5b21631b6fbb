// The static assets compiled into the program: the stylesheet, the settings
// script and the favicon. Bytes live in read-only data for the life of the
// process; nothing is read from disk.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::views {

// One embedded file: path below the tree's root, and its bytes.
using EmbeddedEntry = std::pair<std::string, std::string_view>;

// The static tree, sorted by path, every path under the top folder "static"
// ("static/css/quarn.css", "static/js/settings.js",
// "static/img/favicon.svg"). The file route serves the "static" folder.
std::vector<EmbeddedEntry> StaticFS();

}  // namespace quarn::views
