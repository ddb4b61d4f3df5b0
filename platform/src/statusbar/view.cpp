/*
 * Keeps a tree of views, passes size and appearance changes down it, and draws each parent before
 * its children. setFrame() marks a view for display, needsDisplayInTree() looks for marks and
 * displayTree() clears them.
 */
#include "zelvar/platform/statusbar/view.h"

namespace zelvar::platform::statusbar {

View::View(Rect frame) : frame_(frame) {}

void View::setFrame(Rect frame) {
    double dw = frame.width() - frame_.width();
    double dh = frame.height() - frame_.height();
    frame_ = frame;
    for (auto& subview : subviews_) {
        Rect f = subview->frame();
        // A sizable subview takes the whole change: if the parent grows from 100 to 120, a child
        // 30 wide becomes 50.
        if (subview->autoresizingMask() & widthSizable) f.size.width += dw;
        if (subview->autoresizingMask() & heightSizable) f.size.height += dh;
        if (!(f == subview->frame())) subview->setFrame(f);
    }
    needsDisplay_ = true;
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view) return;
    view->superview_ = this;
    view->setEffectiveAppearance(appearance_);
    subviews_.push_back(std::move(view));
}

bool View::needsDisplayInTree() const {
    if (needsDisplay_) return true;
    for (const auto& subview : subviews_) {
        if (subview->needsDisplayInTree()) return true;
    }
    return false;
}

void View::setEffectiveAppearance(Appearance appearance) {
    bool changed = appearance != appearance_;
    appearance_ = appearance;
    for (auto& subview : subviews_) subview->setEffectiveAppearance(appearance);
    // Called after the subviews are updated, so an override sees the whole subtree in the new
    // appearance.
    if (changed) viewDidChangeEffectiveAppearance();
}

void View::draw(Canvas&, Rect) {}

void View::displayTree(Canvas& canvas) {
    // Cleared before draw(), so a mark set while drawing survives for the next pass.
    needsDisplay_ = false;
    draw(canvas, bounds());
    for (auto& subview : subviews_) {
        Rect f = subview->frame();
        canvas.saveGState();
        canvas.translate(f.minX(), f.minY());
        canvas.clip(Path::rect(subview->bounds()));
        subview->displayTree(canvas);
        canvas.restoreGState();
    }
}

}  // namespace zelvar::platform::statusbar
