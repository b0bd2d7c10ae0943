#pragma once
// What an action fails with, as text, so that tables of cases can compare
// failure messages directly.

#include <string>

#include "common/failure.hpp"
#include "map/sizing.hpp"

namespace korvane::testing {

// The InvariantFailure message, "construction: " and the text of a
// ConstructionFailure, "too large: " and the text of a CapacityOverflow, or
// "no failure".
std::string failure_text(auto&& action) {
    try {
        action();
    } catch (const InvariantFailure& failure) {
        return failure.message();
    } catch (const ConstructionFailure& failure) {
        return std::string("construction: ") + failure.what();
    } catch (const CapacityOverflow& overflow) {
        return std::string("too large: ") + overflow.what();
    }
    return "no failure";
}

}  // namespace korvane::testing
