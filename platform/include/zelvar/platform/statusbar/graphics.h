// Drawing for the status bar: geometry in points, sRGB colours (the system label colour resolves
// against the light or dark appearance), paths of rectangles and ovals, images with bitmap
// representations at several scales or a drawing handler, and a software canvas.
//
// Coordinates are in points with the origin at the bottom left and y growing upwards (a canvas
// can be flipped). A canvas has a backing scale (device pixels per point). Coverage of paths and
// images is computed by supersampling each device pixel on a fixed grid, so every rendering is
// deterministic and edges are anti-aliased. Pixels are stored premultiplied in floating point and
// quantized to 8 bits only when read out.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvar/platform/error.h"

namespace zelvar::platform::statusbar {

inline constexpr const char* kGraphicsDomain = "zelvar.statusbar.graphics";

struct Point {
    double x = 0;
    double y = 0;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width * 0.5; }
    double midY() const { return origin.y + size.height * 0.5; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool contains(Point p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    bool operator==(const Rect& other) const {
        return origin.x == other.origin.x && origin.y == other.origin.y && size == other.size;
    }
};

enum class Appearance { light, dark };

std::string_view appearanceName(Appearance appearance);
std::optional<Appearance> appearanceFromName(std::string_view name);

// An sRGB colour with straight alpha, or the system label colour, which is black (light
// appearance) or white (dark appearance) at 85 % opacity.
class Color {
public:
    struct Components {
        double red = 0, green = 0, blue = 0, alpha = 0;
    };

    static Color sRGB(double red, double green, double blue, double alpha = 1);
    static Color label();

    Components resolved(Appearance appearance) const;
    bool isDynamic() const { return dynamicLabel_; }

private:
    Components components_;
    bool dynamicLabel_ = false;
};

enum class CompositingOperation {
    sourceOver,  // source over destination
    sourceAtop,  // source only where the destination is, destination kept: S*Da + D*(1-Sa)
    copy,        // source replaces destination
};

enum class WindingRule { nonZero, evenOdd };

// A path made of closed rectangles and ovals, all wound the same way.
class Path {
public:
    static Path rect(Rect rect);
    static Path oval(Rect rect);

    void appendRect(Rect rect);
    void appendOval(Rect rect);

    WindingRule windingRule() const { return windingRule_; }
    void setWindingRule(WindingRule rule) { windingRule_ = rule; }

    // Whether a point lies inside under the path's winding rule.
    bool contains(Point point) const;
    Rect bounds() const;
    bool empty() const { return shapes_.empty(); }

private:
    struct Shape {
        bool oval = false;
        Rect rect;
    };
    std::vector<Shape> shapes_;
    WindingRule windingRule_ = WindingRule::nonZero;
};

struct PixelRGBA8 {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const PixelRGBA8&) const = default;
};

// A bitmap: premultiplied RGBA in floating point, rows from the top. `size` is the bitmap's size
// in points (its pixel size unless set otherwise).
class BitmapRep {
public:
    BitmapRep(int pixelsWide, int pixelsHigh, std::vector<float> premultipliedRGBA);
    // From 8-bit RGBA with straight alpha, rows from the top.
    static std::shared_ptr<BitmapRep> fromRGBA8(int pixelsWide, int pixelsHigh,
                                                const std::uint8_t* rgba);

    int pixelsWide() const { return pixelsWide_; }
    int pixelsHigh() const { return pixelsHigh_; }
    Size size() const { return size_; }
    void setSize(Size size) { size_ = size; }

    const float* premultipliedAt(int x, int y) const {
        return &pixels_[(static_cast<std::size_t>(y) * pixelsWide_ + x) * 4];
    }
    PixelRGBA8 pixel(int x, int y) const;
    // 8-bit RGBA with straight alpha, rows from the top.
    std::vector<std::uint8_t> rgba8() const;

private:
    int pixelsWide_;
    int pixelsHigh_;
    Size size_;
    std::vector<float> pixels_;
};

// PNG files through libpng. Any bit depth and colour type is read as 8-bit RGBA.
std::expected<std::shared_ptr<BitmapRep>, PlatformError> decodePNG(const std::string& path);
std::expected<void, PlatformError> encodePNG(const std::string& path, int pixelsWide,
                                             int pixelsHigh, const std::vector<std::uint8_t>& rgba);

class Canvas;

// An image: bitmap representations of one picture at several pixel densities, or a drawing
// handler that paints the picture on demand (its renderings are cached per pixel size until the
// image is dropped). A template image is a shape whose colour the drawer chooses.
class Image {
public:
    using DrawingHandler = std::function<bool(Canvas&, Rect)>;

    // Loads a PNG file; nothing when the file is missing or cannot be decoded.
    static std::shared_ptr<Image> contentsOfFile(const std::string& path);
    static std::shared_ptr<Image> withDrawingHandler(Size size, bool flipped,
                                                     DrawingHandler handler);
    explicit Image(Size size) : size_(size) {}

    Size size() const { return size_; }
    void setSize(Size size) { size_ = size; }
    bool isTemplate() const { return template_; }
    void setTemplate(bool isTemplate) { template_ = isTemplate; }

    const std::vector<std::shared_ptr<BitmapRep>>& representations() const { return reps_; }
    void addRepresentation(std::shared_ptr<BitmapRep> rep);
    bool hasDrawingHandler() const { return static_cast<bool>(handler_); }

    // The bitmap drawn into a destination of the given device pixel size: for bitmap images the
    // smallest representation at least that wide and high, else the largest; for drawing-handler
    // images the handler's rendering at that size (painted once, then cached).
    std::shared_ptr<const BitmapRep> representationFor(int pixelsWide, int pixelsHigh,
                                                       Appearance appearance) const;

private:
    Size size_;
    bool template_ = false;
    std::vector<std::shared_ptr<BitmapRep>> reps_;
    DrawingHandler handler_;
    bool flipped_ = false;
    mutable std::map<std::pair<int, int>, std::shared_ptr<const BitmapRep>> renderings_;
};

// A software canvas of `size` points at `scale` device pixels per point, transparent at first.
class Canvas {
public:
    // Samples per device pixel along each axis.
    static constexpr int kSupersampling = 8;

    Canvas(Size size, double scale, Appearance appearance = Appearance::light,
           bool flipped = false);

    Size size() const { return size_; }
    double scale() const { return scale_; }
    int pixelsWide() const { return pixelsWide_; }
    int pixelsHigh() const { return pixelsHigh_; }
    Appearance appearance() const { return appearance_; }
    bool isFlipped() const { return flipped_; }

    void saveGState();
    void restoreGState();
    // Moves the origin of user space by (dx, dy) points.
    void translate(double dx, double dy);
    // Intersects the clip with the inside of the path (under its winding rule).
    void clip(const Path& path);

    void fill(const Path& path, const Color& color,
              CompositingOperation operation = CompositingOperation::sourceOver);
    void fill(Rect rect, const Color& color,
              CompositingOperation operation = CompositingOperation::sourceOver);
    void draw(const Image& image, Rect destination,
              CompositingOperation operation = CompositingOperation::sourceOver,
              double fraction = 1);

    // A device pixel (x from the left, y from the top) with straight alpha, 8 bits a channel.
    PixelRGBA8 pixel(int x, int y) const;
    // The device pixel under a point given in points in the canvas's own (untranslated) space.
    PixelRGBA8 pixelAt(Point point) const;
    std::vector<std::uint8_t> rgba8() const;
    std::shared_ptr<BitmapRep> bitmap() const;
    std::expected<void, PlatformError> writePNG(const std::string& path) const;

private:
    struct State {
        std::vector<float> clip;  // coverage per device pixel, 0..1
        double tx = 0;
        double ty = 0;
    };
    Point userPoint(double deviceX, double deviceY) const;
    void deviceBounds(Rect userRect, int& x0, int& y0, int& x1, int& y1) const;
    void composite(std::size_t index, const float* source, float coverage,
                   CompositingOperation operation);

    Size size_;
    double scale_;
    Appearance appearance_;
    bool flipped_;
    int pixelsWide_;
    int pixelsHigh_;
    std::vector<float> pixels_;
    State state_;
    std::vector<State> saved_;
};

}  // namespace zelvar::platform::statusbar
