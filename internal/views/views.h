// The views module in one include: the page model, the renderers and the
// embedded static tree.
#pragma once

#include "internal/views/page_data.h"
#include "internal/views/render.h"
#include "internal/views/static_files.h"
