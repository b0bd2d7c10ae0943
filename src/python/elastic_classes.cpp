// Every class of the elastic engine: ElasticHashMap, ElasticHashSet, their
// views and iterators. Kept apart from the funnel classes so that the two
// engines compile in parallel.
#include "python/types.hpp"

namespace korvane::py {

bool elastic_classes(EngineClasses& classes) { return create_engine_classes<Elastic>(classes); }

}  // namespace korvane::py
