// Separable resampling: one horizontal pass into a float buffer, one vertical pass out of it.
// Each output sample is a normalised weighted sum of source samples around its centre (pixel
// centres aligned, edges extended); when shrinking, the kernel is widened by the factor so
// every source pixel counts. Colour is premultiplied by alpha before filtering and divided
// again after, so fully transparent pixels lend no colour.
#include "kavri/image/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace kavri::image {

namespace {

double sinc(double x) {
  if (std::abs(x) < 1e-9) return 1.0;
  const double a = std::numbers::pi * x;
  return std::sin(a) / a;
}

double kernel(Filter f, double x) {
  x = std::abs(x);
  switch (f) {
    case Filter::kTriangle: return x < 1.0 ? 1.0 - x : 0.0;
    case Filter::kLanczos3: return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
  }
  return 0.0;
}

double support(Filter f) { return f == Filter::kTriangle ? 1.0 : 3.0; }

struct Taps {
  std::uint32_t first = 0;        // index of the first source sample
  std::vector<float> weights;     // one per source sample from `first`
};

// The taps of every output position along one axis of `in` samples resampled to `out`.
std::vector<Taps> make_taps(std::uint32_t in, std::uint32_t out, Filter f) {
  std::vector<Taps> taps(out);
  const double scale = double(out) / double(in);
  const double widen = std::max(1.0, 1.0 / scale);
  const double reach = support(f) * widen;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) / scale - 0.5;
    const long lo = static_cast<long>(std::floor(centre - reach));
    const long hi = static_cast<long>(std::ceil(centre + reach));
    // Edge extension: taps outside the picture add their weight to the edge sample.
    const long first = std::clamp(lo, 0L, long(in) - 1);
    const long last = std::clamp(hi, 0L, long(in) - 1);
    std::vector<double> w(std::size_t(last - first + 1), 0.0);
    double sum = 0;
    for (long i = lo; i <= hi; ++i) {
      const double k = kernel(f, (double(i) - centre) / widen);
      if (k == 0.0) continue;
      w[std::size_t(std::clamp(i, first, last) - first)] += k;
      sum += k;
    }
    Taps& t = taps[o];
    t.first = std::uint32_t(first);
    t.weights.resize(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) t.weights[i] = float(sum != 0.0 ? w[i] / sum : (i == 0 ? 1.0 : 0.0));
  }
  return taps;
}

}  // namespace

Picture resize(const Picture& p, std::uint32_t w, std::uint32_t h, Filter filter) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  if (p.empty()) return p;
  if (w == p.width && h == p.height) return p;
  const std::uint32_t c = p.channels;
  const bool alpha = p.has_alpha();
  const std::uint32_t a = c - 1;
  const float max = float(p.max_value());

  // The source as premultiplied floats 0..1, one row at a time into the horizontal pass.
  const auto htaps = make_taps(p.width, w, filter);
  const auto vtaps = make_taps(p.height, h, filter);
  std::vector<float> mid(std::size_t(w) * p.height * c);
  std::vector<float> row(std::size_t(p.width) * c);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      float* px = &row[std::size_t(x) * c];
      for (std::uint32_t k = 0; k < c; ++k) px[k] = float(p.sample(x, y, k)) / max;
      if (alpha)
        for (std::uint32_t k = 0; k < a; ++k) px[k] *= px[a];
    }
    float* out = &mid[std::size_t(y) * w * c];
    for (std::uint32_t x = 0; x < w; ++x) {
      const Taps& t = htaps[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const float* px = &row[(t.first + i) * c];
        for (std::uint32_t k = 0; k < c; ++k) acc[k] += px[k] * t.weights[i];
      }
      for (std::uint32_t k = 0; k < c; ++k) out[std::size_t(x) * c + k] = acc[k];
    }
  }

  Picture out;
  out.width = w;
  out.height = h;
  out.channels = p.channels;
  out.depth = p.depth;
  out.data.resize(out.row_bytes() * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    const Taps& t = vtaps[y];
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const float* px = &mid[((t.first + i) * w + x) * c];
        for (std::uint32_t k = 0; k < c; ++k) acc[k] += px[k] * t.weights[i];
      }
      if (alpha) {
        const float al = std::clamp(acc[a], 0.0f, 1.0f);
        for (std::uint32_t k = 0; k < a; ++k) acc[k] = al > 0 ? acc[k] / al : 0.0f;
        acc[a] = al;
      }
      const std::size_t base = (std::size_t(y) * w + x) * c;
      for (std::uint32_t k = 0; k < c; ++k) {
        const float v = std::round(std::clamp(acc[k], 0.0f, 1.0f) * max);
        if (out.depth == 8) {
          out.data[base + k] = static_cast<std::uint8_t>(v);
        } else {
          const auto s = static_cast<std::uint16_t>(v);
          std::memcpy(out.data.data() + (base + k) * 2, &s, 2);
        }
      }
    }
  }
  return out;
}

}  // namespace kavri::image
