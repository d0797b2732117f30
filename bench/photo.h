// A photo-like 24-bit picture made from a seed, the same bytes on every run:
// a sky-to-ground gradient, soft blobs of colour (lit surfaces), a few hard
// edged shapes (objects), fractal value noise (texture) and fine grain
// (sensor noise). Far more than 256 colours, smooth areas where banding
// shows and busy areas where dithering does, as in a photograph.
#ifndef ZARVEL_BENCH_PHOTO_H
#define ZARVEL_BENCH_PHOTO_H

#include <zarvel/zvrt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace zvbench {

class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    uint32_t next()
    {
        state_ ^= state_ << 13, state_ ^= state_ >> 17, state_ ^= state_ << 5;
        return state_;
    }
    float unit() { return float(next() >> 8) / float(1u << 24); } // [0, 1)

private:
    uint32_t state_;
};

// Lattice noise of one octave: random values at grid points, smoothly
// interpolated between them.
class ValueNoise {
public:
    ValueNoise(Random& r, unsigned cells) : cells_(cells), values_((cells + 1) * (cells + 1))
    {
        for (float& v : values_) v = r.unit() - 0.5f;
    }
    float at(float u, float v) const // u, v in [0, 1)
    {
        float fx = u * float(cells_), fy = v * float(cells_);
        unsigned x = std::min(unsigned(fx), cells_ - 1), y = std::min(unsigned(fy), cells_ - 1);
        float tx = smooth(fx - float(x)), ty = smooth(fy - float(y));
        float top = lerp(value(x, y), value(x + 1, y), tx);
        float bottom = lerp(value(x, y + 1), value(x + 1, y + 1), tx);
        return lerp(top, bottom, ty);
    }

private:
    static float smooth(float t) { return t * t * (3 - 2 * t); }
    static float lerp(float a, float b, float t) { return a + (b - a) * t; }
    float value(unsigned x, unsigned y) const { return values_[y * (cells_ + 1) + x]; }
    unsigned cells_;
    std::vector<float> values_;
};

struct Blob {
    float x, y, radius2;
    std::array<float, 3> colour;
};

struct Shape {
    float x0, y0, x1, y1;
    std::array<float, 3> colour;
    bool round;
    bool covers(float u, float v) const
    {
        if (!round) return u >= x0 && u < x1 && v >= y0 && v < y1;
        float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
        float dx = (u - cx) / rx, dy = (v - cy) / ry;
        return dx * dx + dy * dy < 1;
    }
};

struct Scene {
    std::array<float, 3> sky, ground;
    std::vector<Blob> blobs;
    std::vector<Shape> shapes;
    std::vector<ValueNoise> octaves;

    explicit Scene(Random& r)
    {
        sky = {r.unit() * 80 + 100, r.unit() * 80 + 120, r.unit() * 60 + 190};
        ground = {r.unit() * 90 + 60, r.unit() * 70 + 50, r.unit() * 50 + 20};
        for (int i = 0; i < 10; ++i)
            blobs.push_back({r.unit(), r.unit(), 0.005f + r.unit() * 0.04f,
                             {r.unit() * 255 - 128, r.unit() * 255 - 128, r.unit() * 255 - 128}});
        for (int i = 0; i < 6; ++i) {
            float x = r.unit() * 0.8f, y = r.unit() * 0.8f;
            shapes.push_back({x, y, x + 0.05f + r.unit() * 0.2f, y + 0.05f + r.unit() * 0.2f,
                              {r.unit() * 255, r.unit() * 255, r.unit() * 255}, (r.next() & 1) != 0});
        }
        for (unsigned cells : {4u, 16u, 64u, 256u}) octaves.emplace_back(r, cells);
    }

    std::array<float, 3> colourAt(float u, float v) const
    {
        std::array<float, 3> c;
        for (int k = 0; k < 3; ++k) c[k] = sky[k] + (ground[k] - sky[k]) * v;
        for (const Blob& b : blobs) {
            float d2 = (u - b.x) * (u - b.x) + (v - b.y) * (v - b.y);
            float weight = b.radius2 / (b.radius2 + d2);
            for (int k = 0; k < 3; ++k) c[k] += b.colour[k] * weight * 0.6f;
        }
        for (const Shape& s : shapes)
            if (s.covers(u, v)) c = s.colour;
        float texture = 0, amplitude = 90;
        for (const ValueNoise& n : octaves) texture += n.at(u, v) * amplitude, amplitude *= 0.45f;
        for (float& k : c) k += texture;
        return c;
    }
};

// Bottom-up blue-green-red rows padded to 4 bytes, as a 24-bit bitmap holds them.
inline std::vector<uint8_t> photoBits(unsigned width, unsigned height, uint32_t seed = 1)
{
    Random r(seed);
    Scene scene(r);
    size_t stride = ZarvelRowBytes(width, 24);
    std::vector<uint8_t> bits(stride * height, 0);
    for (unsigned y = 0; y < height; ++y) {
        uint8_t* row = bits.data() + stride * (height - 1 - y);
        float v = (float(y) + 0.5f) / float(height);
        for (unsigned x = 0; x < width; ++x) {
            std::array<float, 3> c = scene.colourAt((float(x) + 0.5f) / float(width), v);
            for (int k = 0; k < 3; ++k) {
                float grain = float(int(r.next() >> 29) - 4);
                row[x * 3 + 2 - k] = uint8_t(std::clamp(c[k] + grain, 0.0f, 255.0f));
            }
        }
    }
    return bits;
}

} // namespace zvbench

#endif
