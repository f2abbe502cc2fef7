/*
 * Casts a ray to the right of the point and flips the result at each edge it crosses. Only edges
 * whose end y values straddle p.y are tested, so a horizontal edge never divides by zero. An empty
 * polygon gives false.
 */
#include "analysis/geometry.h"

#include <cstddef>

namespace velmora::analysis {

bool point_in_polygon(const Point& p, const std::vector<Point>& polygon) {
  bool inside = false;
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& a = polygon[i];
    const Point& b = polygon[i == 0 ? n - 1 : i - 1];
    if ((p.y < a.y) != (p.y < b.y)) {
      const double xc = (p.y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
      if (p.x < xc) inside = !inside;
    }
  }
  return inside;
}

}  // namespace velmora::analysis
