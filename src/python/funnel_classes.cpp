// Every class of the funnel engine: FunnelHashMap, FunnelHashSet, their
// views and iterators. Kept apart from the elastic classes so that the two
// engines compile in parallel.
#include "python/types.hpp"

namespace korvane::py {

bool funnel_classes(EngineClasses& classes) { return create_engine_classes<Funnel>(classes); }

}  // namespace korvane::py
