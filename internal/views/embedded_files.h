// The files of the templates/ and static/ folders as compiled into the
// program by the build (embed_files.cmake). Paths are relative to this
// directory ("templates/base.html", "static/css/quarn.css") and sorted.
#pragma once

#include <span>
#include <string_view>

namespace quarn::views::embedded {

struct File {
  std::string_view path;
  std::string_view data;
};

std::span<const File> Files();

}  // namespace quarn::views::embedded
