/*
 * Draws the status icons in code: each picture is a round coloured badge with a white glyph,
 * smoothed by sampling every pixel on a 4 by 4 grid. glyphAt decides for each sample point whether
 * it is white, badgeColour gives the badge fill, and draw turns the samples into non-premultiplied
 * ARGB bytes.
 */
#include "Linux/HVTrayIcons.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace HV {
namespace Tray {

namespace {

struct Colour {
    double r, g, b;
};

// Coverage of the glyph at a point of the unit square (centre 0.5, 0.5).
bool glyphAt(IconId id, double x, double y)
{
    // Offsets from the centre; the bar below is 0.52 wide and 0.16 high, centred.
    const double dx = x - 0.5;
    const double dy = y - 0.5;
    switch (id) {
    case IDI_STATUS_ERROR:
        return std::fabs(dx) < 0.26 && std::fabs(dy) < 0.08;
    case IDI_STATUS_WAITING: {
        // The ring spans radii 0.13 to 0.25 from the centre.
        const double r = std::sqrt(dx * dx + dy * dy);
        return r > 0.13 && r < 0.25;
    }
    case IDI_STATUS_CONNECTED: {
        // A tick: two strokes meeting at (0.43, 0.68).
        const auto nearSegment = [x, y](double ax, double ay, double bx, double by) {
            const double vx = bx - ax, vy = by - ay;
            // t is the point's projection on the segment, clamped to the segment's ends, so the
            // test measures the distance to the nearest point of the segment; this gives strokes
            // of half-width 0.075 with round ends.
            const double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
            const double px = ax + t * vx - x, py = ay + t * vy - y;
            return px * px + py * py < 0.075 * 0.075;
        };
        return nearSegment(0.27, 0.50, 0.43, 0.68) || nearSegment(0.43, 0.68, 0.74, 0.33);
    }
    }
    // Ids outside the three get no glyph, and badgeColour gives them grey.
    return false;
}

Colour badgeColour(IconId id)
{
    switch (id) {
    case IDI_STATUS_ERROR:
        return {0.83, 0.18, 0.18};
    case IDI_STATUS_WAITING:
        return {0.96, 0.62, 0.04};
    case IDI_STATUS_CONNECTED:
        return {0.18, 0.55, 0.24};
    }
    return {0.5, 0.5, 0.5};
}

Desktop::Pixmap draw(IconId id, int size)
{
    constexpr int kSamples = 4;
    const Colour badge = badgeColour(id);
    Desktop::Pixmap pixmap;
    pixmap.width = size;
    pixmap.height = size;
    // Four bytes a pixel, so a 64-pixel picture takes 16384 bytes.
    pixmap.argb.reserve(static_cast<std::size_t>(size * size * 4));
    for (int row = 0; row < size; ++row) {
        for (int column = 0; column < size; ++column) {
            double alpha = 0, r = 0, g = 0, b = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Sample centres sit at quarter steps inside the pixel, scaled to the unit
                    // square; for size 16, column 0 with sx 0 gives x = 0.125 / 16.
                    const double x = (column + (sx + 0.5) / kSamples) / size;
                    const double y = (row + (sy + 0.5) / kSamples) / size;
                    const double dx = x - 0.5, dy = y - 0.5;
                    // Samples outside the badge radius of 0.47 add neither coverage nor colour.
                    if (dx * dx + dy * dy > 0.47 * 0.47)
                        continue;
                    alpha += 1;
                    if (glyphAt(id, x, y)) {
                        r += 1, g += 1, b += 1;
                    } else {
                        r += badge.r, g += badge.g, b += badge.b;
                    }
                }
            }
            const double samples = kSamples * kSamples;
            const auto byte = [](double value) { return static_cast<std::uint8_t>(std::lround(value * 255.0)); };
            // Colours are not premultiplied.
            const double shade = alpha > 0 ? alpha : 1;
            // Alpha is the covered fraction: 16 of 16 samples give 255, and 8 give 128.
            pixmap.argb.push_back(byte(alpha / samples));
            pixmap.argb.push_back(byte(r / shade));
            pixmap.argb.push_back(byte(g / shade));
            pixmap.argb.push_back(byte(b / shade));
        }
    }
    return pixmap;
}

} // namespace

std::vector<Desktop::Pixmap> loadIcon(IconId id)
{
    std::vector<Desktop::Pixmap> pixmaps;
    for (const int size : {16, 20, 24, 32, 48, 64})
        pixmaps.push_back(draw(id, size));
    return pixmaps;
}

} // namespace Tray
} // namespace HV
