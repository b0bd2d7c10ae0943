#pragma once
// The one door to what only tests and benchmarks need from a table: level
// and batch shapes, the probe bound and list, filter answers, walks along a
// key's probes, bulk draining. The engines keep those members private and
// befriend every TableAccess, so the Python layer cannot come to lean on
// them; the template itself is defined next to the tests that use it.

namespace korvane {

template <class Table>
class TableAccess;

}  // namespace korvane
