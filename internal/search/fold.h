// One ranked list out of a merged response: rows of different engines for
// the same link (same host and path, as in the merge's result key) fold
// into the first of them, which then lists every engine that found it, in
// arrival order, with each one's position, and rows are ranked by how many
// engines found them and how high. A pure function, safe on any thread.
#pragma once

#include "internal/contracts/search_response.h"

namespace quarn::search {

// Folds `merged.Results` (already free of each engine's own duplicates):
// each row's position is its 1-based place among the rows of its engine;
// a kept row gets `engines`, `positions` and `score` = number of positions
// × Σ(1 ÷ position); rows are then ordered by score, highest first, ties
// keeping their order. Rows without a link fold nothing, and a row never
// folds into one that already holds its engine.
void FoldDuplicates(contracts::SearchResponse& merged);

}  // namespace quarn::search
