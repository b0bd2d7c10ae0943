#pragma once
// The colliding-key comparison of korvane_contenders (colliding.cpp).

#include <string>
#include <vector>

namespace korvane::bench {

// korvane_contenders colliding [N:REPETITIONS ...]: prints a Markdown table.
int run_colliding(const std::vector<std::string>& arguments);

}  // namespace korvane::bench
