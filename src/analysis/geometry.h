// Polygon tests in the 640x640 reference space.
#pragma once

#include <vector>

#include "analysis/run_request.h"

namespace velmora::analysis {

// Even-odd rule with strict comparisons; the last vertex joins the first.
bool point_in_polygon(const Point& p, const std::vector<Point>& polygon);

}  // namespace velmora::analysis
