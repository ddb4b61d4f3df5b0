/*
 * Draws shapes and images in software and moves the result to and from PNG files. Canvas and
 * BitmapRep hold float RGBA with the colour already multiplied by alpha; 8-bit pixels with plain
 * colour exist only at the edges, for PNG data and pixel queries. A fill or draw finds the device
 * pixels it may touch, maps sample points inside each one back to user space, counts the hits and
 * passes that coverage, times the clip mask, to composite(). Image supplies the bitmap for a draw,
 * from stored representations or from a handler that paints on an offscreen Canvas.
 */
#include "zelvar/platform/statusbar/graphics.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zelvar/base/input_file.h"

namespace zelvar::platform::statusbar {
namespace {

std::uint8_t quantize(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// Zero alpha returns early, since the colour cannot be recovered and the division would be by
// zero. A stored red of 0.25 with alpha 0.5 comes back as red 0.5, or 128.
PixelRGBA8 unpremultiply(const float* p) {
    float alpha = p[3];
    if (alpha <= 0.0f) return {};
    return {quantize(p[0] / alpha), quantize(p[1] / alpha), quantize(p[2] / alpha),
            quantize(alpha)};
}

// Scales the offset from the centre by the radii and tests it against the unit circle; the edge
// itself is outside. In a rect 4 wide and 2 high at the origin, point (3, 1) gives dx 0.5 and dy
// 0, so 0.25 and inside.
bool ovalContains(const Rect& r, Point p) {
    double rx = r.width() * 0.5;
    double ry = r.height() * 0.5;
    if (rx <= 0 || ry <= 0) return false;
    double dx = (p.x - r.midX()) / rx;
    double dy = (p.y - r.midY()) / ry;
    return dx * dx + dy * dy < 1.0;
}

// Code 1 marks a failed read or decode, 2 a pixel buffer of the wrong size and 3 a failed write.
PlatformError graphicsError(std::int64_t code, const std::string& text) {
    return PlatformError(kGraphicsDomain, code, text);
}

}  // namespace

std::string_view appearanceName(Appearance appearance) {
    return appearance == Appearance::dark ? "dark" : "light";
}

// Accepts just the two exact lower-case names that appearanceName() returns.
std::optional<Appearance> appearanceFromName(std::string_view name) {
    if (name == "light") return Appearance::light;
    if (name == "dark") return Appearance::dark;
    return std::nullopt;
}

Color Color::sRGB(double red, double green, double blue, double alpha) {
    Color color;
    color.components_ = {red, green, blue, alpha};
    return color;
}

// Holds no fixed components: the flag puts off the choice until resolved() knows the appearance,
// so one Color suits both.
Color Color::label() {
    Color color;
    color.dynamicLabel_ = true;
    return color;
}

Color::Components Color::resolved(Appearance appearance) const {
    if (!dynamicLabel_) return components_;
    if (appearance == Appearance::dark) return {1.0, 1.0, 1.0, 0.85};
    return {0.0, 0.0, 0.0, 0.85};
}

Path Path::rect(Rect rect) {
    Path path;
    path.appendRect(rect);
    return path;
}

Path Path::oval(Rect rect) {
    Path path;
    path.appendOval(rect);
    return path;
}

void Path::appendRect(Rect rect) { shapes_.push_back({false, rect}); }
void Path::appendOval(Rect rect) { shapes_.push_back({true, rect}); }

// Counts the shapes that hold the point. With one oval inside another, the centre counts 2, so
// evenOdd leaves a hole there while the other rule fills it. Shapes carry no direction, so that
// other rule is a plain union.
bool Path::contains(Point point) const {
    int count = 0;
    for (const auto& shape : shapes_) {
        if (shape.oval ? ovalContains(shape.rect, point) : shape.rect.contains(point)) ++count;
    }
    return windingRule_ == WindingRule::evenOdd ? (count % 2) == 1 : count > 0;
}

// An oval counts with its enclosing rect. The first shape seeds the extremes, so a path away from
// the origin does not get stretched to it.
Rect Path::bounds() const {
    if (shapes_.empty()) return {};
    double x0 = shapes_[0].rect.minX(), y0 = shapes_[0].rect.minY();
    double x1 = shapes_[0].rect.maxX(), y1 = shapes_[0].rect.maxY();
    for (const auto& shape : shapes_) {
        x0 = std::min(x0, shape.rect.minX());
        y0 = std::min(y0, shape.rect.minY());
        x1 = std::max(x1, shape.rect.maxX());
        y1 = std::max(y1, shape.rect.maxY());
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

BitmapRep::BitmapRep(int pixelsWide, int pixelsHigh, std::vector<float> premultipliedRGBA)
    : pixelsWide_(pixelsWide),
      pixelsHigh_(pixelsHigh),
      size_{static_cast<double>(pixelsWide), static_cast<double>(pixelsHigh)},
      pixels_(std::move(premultipliedRGBA)) {
    // Pads a short buffer with transparent pixels and cuts a long one, so the array matches the
    // dimensions that index it.
    pixels_.resize(static_cast<std::size_t>(pixelsWide) * pixelsHigh * 4, 0.0f);
}

// The rgba buffer must hold pixelsWide * pixelsHigh * 4 bytes with colour not yet multiplied by
// alpha. Bytes 255, 0, 0, 128 become about 0.502, 0, 0, 0.502.
std::shared_ptr<BitmapRep> BitmapRep::fromRGBA8(int pixelsWide, int pixelsHigh,
                                                const std::uint8_t* rgba) {
    std::vector<float> pixels(static_cast<std::size_t>(pixelsWide) * pixelsHigh * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        float alpha = rgba[i + 3] / 255.0f;
        pixels[i] = rgba[i] / 255.0f * alpha;
        pixels[i + 1] = rgba[i + 1] / 255.0f * alpha;
        pixels[i + 2] = rgba[i + 2] / 255.0f * alpha;
        pixels[i + 3] = alpha;
    }
    return std::make_shared<BitmapRep>(pixelsWide, pixelsHigh, std::move(pixels));
}

PixelRGBA8 BitmapRep::pixel(int x, int y) const { return unpremultiply(premultipliedAt(x, y)); }

std::vector<std::uint8_t> BitmapRep::rgba8() const {
    std::vector<std::uint8_t> out(pixels_.size());
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
        PixelRGBA8 p = unpremultiply(&pixels_[i]);
        out[i] = p.red;
        out[i + 1] = p.green;
        out[i + 2] = p.blue;
        out[i + 3] = p.alpha;
    }
    return out;
}

std::expected<std::shared_ptr<BitmapRep>, PlatformError> decodePNG(const std::string& path) {
    png_image image;
    // libpng expects the control structure zeroed, with the version set, before the first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Paths come from the menu's host: a FIFO or a device is refused before anything waits on it.
    auto opened = base::open_regular_for_reading(path.c_str());
    if (!opened) {
        return std::unexpected(
            graphicsError(1, "cannot read PNG " + path + ": " + std::strerror(opened.error())));
    }
    // Until fdopen succeeds, opened still owns the descriptor and closes it on failure. Ownership
    // is released only afterwards, because fclose closes the descriptor too and it must not be
    // closed twice.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(::fdopen(opened->get(), "rb"),
                                                            &std::fclose);
    if (!file) {
        return std::unexpected(
            graphicsError(1, "cannot read PNG " + path + ": " + std::strerror(errno)));
    }
    (void)opened->release();  // the stream owns the descriptor now
    if (!png_image_begin_read_from_stdio(&image, file.get())) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(graphicsError(1, "cannot read PNG " + path + ": " + message));
    }
    // The format has to be set between the two read calls: PNG_IMAGE_SIZE depends on it, and
    // libpng converts whatever the file holds to four 8-bit channels.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(graphicsError(1, "cannot decode PNG " + path + ": " + message));
    }
    return BitmapRep::fromRGBA8(static_cast<int>(image.width), static_cast<int>(image.height),
                                rgba.data());
}

std::expected<void, PlatformError> encodePNG(const std::string& path, int pixelsWide,
                                             int pixelsHigh,
                                             const std::vector<std::uint8_t>& rgba) {
    // libpng gets a bare pointer and reads as many bytes as width and height call for, so the
    // buffer length is checked against them first.
    if (pixelsWide <= 0 || pixelsHigh <= 0 ||
        rgba.size() != static_cast<std::size_t>(pixelsWide) * pixelsHigh * 4) {
        return std::unexpected(graphicsError(2, "PNG pixels do not match their size"));
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(pixelsWide);
    image.height = static_cast<png_uint_32>(pixelsHigh);
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected(graphicsError(3, "cannot write PNG " + path + ": " + message));
    }
    return {};
}

// Any read or decode error becomes nullptr and its text is dropped. The image takes the bitmap's
// size, which is one point per pixel here.
std::shared_ptr<Image> Image::contentsOfFile(const std::string& path) {
    auto rep = decodePNG(path);
    if (!rep) return nullptr;
    auto image = std::make_shared<Image>((*rep)->size());
    image->addRepresentation(*rep);
    return image;
}

std::shared_ptr<Image> Image::withDrawingHandler(Size size, bool flipped, DrawingHandler handler) {
    auto image = std::make_shared<Image>(size);
    image->handler_ = std::move(handler);
    image->flipped_ = flipped;
    return image;
}

void Image::addRepresentation(std::shared_ptr<BitmapRep> rep) {
    if (rep) reps_.push_back(std::move(rep));
}

std::shared_ptr<const BitmapRep> Image::representationFor(int pixelsWide, int pixelsHigh,
                                                          Appearance appearance) const {
    if (handler_) {
        auto key = std::make_pair(pixelsWide, pixelsHigh);
        auto it = renderings_.find(key);
        if (it != renderings_.end()) return it->second;
        // Checked before the width is used as a divisor. An image 20 points wide asked for at 40
        // pixels gets scale 2, and the height follows from that same scale. A handler that returns
        // false gives no rendering.
        if (size_.width <= 0 || size_.height <= 0) return nullptr;
        Canvas offscreen(size_, pixelsWide / size_.width, appearance, flipped_);
        if (!handler_(offscreen, Rect(0, 0, size_.width, size_.height))) return nullptr;
        std::shared_ptr<const BitmapRep> rendering = offscreen.bitmap();
        renderings_.emplace(key, rendering);
        return rendering;
    }
    // Picks the narrowest bitmap that covers the request in both directions, or the widest when
    // none does. From widths 16, 32 and 64 (square), a request for 24 gets 32 and a request for
    // 100 gets 64. With equal widths the earlier one stays.
    std::shared_ptr<const BitmapRep> best;
    for (const auto& rep : reps_) {
        bool fits = rep->pixelsWide() >= pixelsWide && rep->pixelsHigh() >= pixelsHigh;
        if (!best) {
            best = rep;
            continue;
        }
        bool bestFits = best->pixelsWide() >= pixelsWide && best->pixelsHigh() >= pixelsHigh;
        if (fits && (!bestFits || rep->pixelsWide() < best->pixelsWide())) best = rep;
        if (!fits && !bestFits && rep->pixelsWide() > best->pixelsWide()) best = rep;
    }
    return best;
}

// Pixel dimensions are derived from scale_, and the buffer from them, so the members must stay
// declared in that order. A width of 18 points at scale 1.5 gives 27 pixels; a scale of zero or
// less counts as 1.
Canvas::Canvas(Size size, double scale, Appearance appearance, bool flipped)
    : size_(size),
      scale_(scale > 0 ? scale : 1.0),
      appearance_(appearance),
      flipped_(flipped),
      pixelsWide_(std::max(0, static_cast<int>(std::lround(size.width * scale_)))),
      pixelsHigh_(std::max(0, static_cast<int>(std::lround(size.height * scale_)))),
      pixels_(static_cast<std::size_t>(pixelsWide_) * pixelsHigh_ * 4, 0.0f) {
    // A mask of 1 lets everything through until clip() lowers it.
    state_.clip.assign(static_cast<std::size_t>(pixelsWide_) * pixelsHigh_, 1.0f);
}

// Saves the translation and a copy of the whole clip mask. As clip() can only shrink the visible
// area, restoring is how it grows back.
void Canvas::saveGState() { saved_.push_back(state_); }

void Canvas::restoreGState() {
    if (saved_.empty()) return;
    state_ = std::move(saved_.back());
    saved_.pop_back();
}

// Offsets add up in user units. A positive dy moves drawing down on a flipped canvas and up on one
// that is not.
void Canvas::translate(double dx, double dy) {
    state_.tx += dx;
    state_.ty += dy;
}

// Undoes the scale, the flip and the translation, in step with deviceBounds(), so a change to one
// needs the same change in the other. With height 20, scale 2, no flip and no translation, device
// y 10.5 is user y 14.75.
Point Canvas::userPoint(double deviceX, double deviceY) const {
    double x = deviceX / scale_ - state_.tx;
    double y =
        flipped_ ? deviceY / scale_ - state_.ty : size_.height - deviceY / scale_ - state_.ty;
    return {x, y};
}

void Canvas::deviceBounds(Rect r, int& x0, int& y0, int& x1, int& y1) const {
    double left = (r.minX() + state_.tx) * scale_;
    double right = (r.maxX() + state_.tx) * scale_;
    double top, bottom;
    if (flipped_) {
        top = (r.minY() + state_.ty) * scale_;
        bottom = (r.maxY() + state_.ty) * scale_;
    } else {
        top = (size_.height - (r.maxY() + state_.ty)) * scale_;
        bottom = (size_.height - (r.minY() + state_.ty)) * scale_;
    }
    x0 = std::clamp(static_cast<int>(std::floor(left)), 0, pixelsWide_);
    x1 = std::clamp(static_cast<int>(std::ceil(right)), 0, pixelsWide_);
    y0 = std::clamp(static_cast<int>(std::floor(top)), 0, pixelsHigh_);
    y1 = std::clamp(static_cast<int>(std::ceil(bottom)), 0, pixelsHigh_);
}

// The mask is kept per device pixel, so a later translate() does not move it. An empty path hides
// everything.
void Canvas::clip(const Path& path) {
    constexpr int n = kSupersampling;
    for (int py = 0; py < pixelsHigh_; ++py) {
        for (int px = 0; px < pixelsWide_; ++px) {
            float& mask = state_.clip[static_cast<std::size_t>(py) * pixelsWide_ + px];
            if (mask <= 0.0f) continue;
            int inside = 0;
            for (int sy = 0; sy < n; ++sy) {
                for (int sx = 0; sx < n; ++sx) {
                    // Samples sit at the centres of an n by n grid within the pixel; with n at 2
                    // the offsets would be 0.25 and 0.75.
                    if (path.contains(userPoint(px + (sx + 0.5) / n, py + (sy + 0.5) / n)))
                        ++inside;
                }
            }
            // Multiplying combines this clip with earlier ones: half coverage on top of half
            // leaves 0.25.
            mask *= static_cast<float>(inside) / (n * n);
        }
    }
}

// The source must already be multiplied by its alpha. Zero coverage leaves the pixel alone, even
// for copy.
void Canvas::composite(std::size_t index, const float* source, float coverage,
                       CompositingOperation operation) {
    if (coverage <= 0.0f) return;
    float* d = &pixels_[index * 4];
    float result[4];
    switch (operation) {
        case CompositingOperation::sourceOver:
            for (int c = 0; c < 4; ++c) result[c] = source[c] + d[c] * (1.0f - source[3]);
            break;
        case CompositingOperation::sourceAtop:
            // The alpha channel works out to d[3] again, so this paints over existing content
            // without extending its outline.
            for (int c = 0; c < 4; ++c) result[c] = source[c] * d[3] + d[c] * (1.0f - source[3]);
            break;
        case CompositingOperation::copy:
            for (int c = 0; c < 4; ++c) result[c] = source[c];
            break;
    }
    // Coverage blends from the old pixel to the full result, which gives every operation soft
    // edges. Copying a transparent source onto alpha 1 at coverage 0.25 leaves 0.75.
    for (int c = 0; c < 4; ++c) d[c] = std::clamp(d[c] + (result[c] - d[c]) * coverage, 0.0f, 1.0f);
}

void Canvas::fill(const Path& path, const Color& color, CompositingOperation operation) {
    if (path.empty()) return;
    Color::Components rgba = color.resolved(appearance_);
    float alpha = static_cast<float>(std::clamp(rgba.alpha, 0.0, 1.0));
    // Components are clamped before multiplication, so no colour value exceeds alpha, as
    // composite() expects.
    float source[4] = {static_cast<float>(std::clamp(rgba.red, 0.0, 1.0)) * alpha,
                       static_cast<float>(std::clamp(rgba.green, 0.0, 1.0)) * alpha,
                       static_cast<float>(std::clamp(rgba.blue, 0.0, 1.0)) * alpha, alpha};
    int x0, y0, x1, y1;
    if (path.windingRule() == WindingRule::evenOdd) {
        x0 = y0 = 0;
        x1 = pixelsWide_;
        y1 = pixelsHigh_;
    } else {
        deviceBounds(path.bounds(), x0, y0, x1, y1);
    }
    constexpr int n = kSupersampling;
    for (int py = y0; py < y1; ++py) {
        for (int px = x0; px < x1; ++px) {
            std::size_t index = static_cast<std::size_t>(py) * pixelsWide_ + px;
            float mask = state_.clip[index];
            if (mask <= 0.0f) continue;
            int inside = 0;
            for (int sy = 0; sy < n; ++sy) {
                for (int sx = 0; sx < n; ++sx) {
                    if (path.contains(userPoint(px + (sx + 0.5) / n, py + (sy + 0.5) / n)))
                        ++inside;
                }
            }
            composite(index, source, mask * static_cast<float>(inside) / (n * n), operation);
        }
    }
}

void Canvas::fill(Rect rect, const Color& color, CompositingOperation operation) {
    fill(Path::rect(rect), color, operation);
}

void Canvas::draw(const Image& image, Rect destination, CompositingOperation operation,
                  double fraction) {
    if (destination.width() <= 0 || destination.height() <= 0) return;
    // A destination smaller than half a pixel would round to 0, so at least one pixel is
    // requested.
    int wantWide = std::max(1, static_cast<int>(std::lround(destination.width() * scale_)));
    int wantHigh = std::max(1, static_cast<int>(std::lround(destination.height() * scale_)));
    auto rep = image.representationFor(wantWide, wantHigh, appearance_);
    // An empty bitmap has to stop here, because the index clamps below need an upper limit of at
    // least 0.
    if (!rep || rep->pixelsWide() <= 0 || rep->pixelsHigh() <= 0) return;
    float opacity = static_cast<float>(std::clamp(fraction, 0.0, 1.0));
    int x0, y0, x1, y1;
    deviceBounds(destination, x0, y0, x1, y1);
    constexpr int n = kSupersampling;
    const double pw = rep->pixelsWide(), ph = rep->pixelsHigh();
    for (int py = y0; py < y1; ++py) {
        for (int px = x0; px < x1; ++px) {
            std::size_t index = static_cast<std::size_t>(py) * pixelsWide_ + px;
            float mask = state_.clip[index];
            if (mask <= 0.0f) continue;
            double sum[4] = {0, 0, 0, 0};
            int inside = 0;
            for (int sy = 0; sy < n; ++sy) {
                for (int sx = 0; sx < n; ++sx) {
                    Point p = userPoint(px + (sx + 0.5) / n, py + (sy + 0.5) / n);
                    if (!destination.contains(p)) continue;
                    ++inside;
                    double u = (p.x - destination.minX()) / destination.width() * pw;
                    // Bitmap row 0 is the top, which is minY on a flipped canvas and maxY
                    // otherwise. Unflipped, with a destination from y 0 to 10 and 20 rows, y 9.75
                    // gives v 0.5 and so row 0.
                    double v = flipped_ ? (p.y - destination.minY()) / destination.height() * ph
                                        : (destination.maxY() - p.y) / destination.height() * ph;
                    // A u equal to pw would index one column too far; the clamp keeps it in the
                    // last one.
                    int ix = std::clamp(static_cast<int>(std::floor(u)), 0, rep->pixelsWide() - 1);
                    int iy = std::clamp(static_cast<int>(std::floor(v)), 0, rep->pixelsHigh() - 1);
                    const float* s = rep->premultipliedAt(ix, iy);
                    for (int c = 0; c < 4; ++c) sum[c] += s[c];
                }
            }
            if (inside == 0) continue;
            float source[4];
            // Averages over the samples that hit, not over all of them, because composite()
            // applies the coverage itself. With half the samples on an opaque image, alpha stays 1
            // and coverage is 0.5; dividing by all would fade the edge twice. Opacity scales all
            // four channels, which keeps colour and alpha in step.
            for (int c = 0; c < 4; ++c) source[c] = static_cast<float>(sum[c] / inside) * opacity;
            composite(index, source, mask * static_cast<float>(inside) / (n * n), operation);
        }
    }
}

PixelRGBA8 Canvas::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixelsWide_ || y >= pixelsHigh_) return {};
    return unpremultiply(&pixels_[(static_cast<std::size_t>(y) * pixelsWide_ + x) * 4]);
}

PixelRGBA8 Canvas::pixelAt(Point point) const {
    double dx = point.x * scale_;
    double dy = flipped_ ? point.y * scale_ : (size_.height - point.y) * scale_;
    return pixel(static_cast<int>(std::floor(dx)), static_cast<int>(std::floor(dy)));
}

std::vector<std::uint8_t> Canvas::rgba8() const { return bitmap()->rgba8(); }

// The pixels are copied, so later drawing does not alter the result. setSize() replaces the size
// in pixels with the size in points, so a canvas at scale 2 keeps its logical size.
std::shared_ptr<BitmapRep> Canvas::bitmap() const {
    auto rep = std::make_shared<BitmapRep>(pixelsWide_, pixelsHigh_, pixels_);
    rep->setSize(size_);
    return rep;
}

// A canvas without pixels fails with the size error from encodePNG().
std::expected<void, PlatformError> Canvas::writePNG(const std::string& path) const {
    return encodePNG(path, pixelsWide_, pixelsHigh_, rgba8());
}

}  // namespace zelvar::platform::statusbar
