// Views: rectangles in a tree that draw themselves into a canvas. A view has a frame in its
// superview's coordinates, bounds with the origin at zero, an autoresizing mask that keeps it
// sized with its superview, a tooltip, a needs-display flag and the appearance (light or dark) it
// inherits from the tree it is in. All of it is used on the main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelvar/platform/statusbar/graphics.h"

namespace zelvar::platform::statusbar {

class View {
public:
    enum AutoresizingMask : unsigned {
        notSizable = 0,
        widthSizable = 1u << 1,
        heightSizable = 1u << 4,
    };

    explicit View(Rect frame);
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    Rect frame() const { return frame_; }
    Rect bounds() const { return Rect(0, 0, frame_.width(), frame_.height()); }
    // Moves and resizes the view; subviews follow by their autoresizing masks.
    void setFrame(Rect frame);
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }

    // Adds a subview on top of the others; it takes on this view's appearance.
    void addSubview(std::shared_ptr<View> view);
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    View* superview() const { return superview_; }

    bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay(bool needsDisplay) { needsDisplay_ = needsDisplay; }
    // True when this view or one below it needs display.
    bool needsDisplayInTree() const;

    const std::optional<std::string>& toolTip() const { return toolTip_; }
    virtual void setToolTip(std::optional<std::string> toolTip) { toolTip_ = std::move(toolTip); }

    Appearance effectiveAppearance() const { return appearance_; }
    // Sets the appearance of this view and everything below it; each view whose appearance
    // changes is told through viewDidChangeEffectiveAppearance().
    void setEffectiveAppearance(Appearance appearance);

    virtual void viewDidChangeEffectiveAppearance() {}
    // Draws the view's own content in its bounds' coordinates. The default draws nothing.
    virtual void draw(Canvas& canvas, Rect dirtyRect);

    // Draws this view and then its subviews (each clipped to its frame) into a canvas whose
    // user space is this view's bounds, and clears the needs-display flags.
    void displayTree(Canvas& canvas);

private:
    Rect frame_;
    unsigned autoresizingMask_ = notSizable;
    std::vector<std::shared_ptr<View>> subviews_;
    View* superview_ = nullptr;
    bool needsDisplay_ = true;
    std::optional<std::string> toolTip_;
    Appearance appearance_ = Appearance::light;
};

}  // namespace zelvar::platform::statusbar
