// Menus: an ordered list of entries (titled items or separators). An item has an action, a key
// equivalent with a modifier mask, an enabled flag, a represented object (any JSON value, null
// when it has none) and an optional image. With automatic enabling on, an item is available
// exactly when it has an action; with it off, the item's own enabled flag decides. Main thread
// only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelvar/platform/json.h"
#include "zelvar/platform/statusbar/graphics.h"

namespace zelvar::platform::statusbar {

// Modifier keys of a key equivalent.
enum ModifierFlag : unsigned {
    shiftKey = 1u << 17,
    controlKey = 1u << 18,
    optionKey = 1u << 19,
    commandKey = 1u << 20,
};
using ModifierFlags = unsigned;

// Names of the modifiers in a mask, in the order shift, control, option, command.
std::vector<std::string> modifierNames(ModifierFlags flags);

class MenuItem {
public:
    using Action = std::function<void(MenuItem&)>;

    // `actionName` names the action for whoever inspects the menu (for example "open:").
    MenuItem(std::string title, std::string actionName, Action action, std::string keyEquivalent);
    static std::shared_ptr<MenuItem> separatorItem();

    bool isSeparatorItem() const { return separator_; }
    const std::string& title() const { return title_; }
    const std::string& actionName() const { return actionName_; }
    bool hasAction() const { return static_cast<bool>(action_); }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    // A new item's mask is Command.
    ModifierFlags keyEquivalentModifierMask() const { return modifiers_; }
    void setKeyEquivalentModifierMask(ModifierFlags flags) { modifiers_ = flags; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    const json::Value& representedObject() const { return representedObject_; }
    void setRepresentedObject(json::Value object) { representedObject_ = std::move(object); }
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }

    // Runs the action (nothing when the item has none).
    void performAction();

    // What a person sees of the entry, as a JSON object.
    json::OrderedValue describe() const;

private:
    MenuItem() = default;
    bool separator_ = false;
    std::string title_;
    std::string actionName_;
    Action action_;
    std::string keyEquivalent_;
    ModifierFlags modifiers_ = commandKey;
    bool enabled_ = true;
    json::Value representedObject_;
    std::shared_ptr<Image> image_;
};

class Menu {
public:
    Menu() = default;

    bool autoenablesItems() const { return autoenablesItems_; }
    void setAutoenablesItems(bool autoenables) { autoenablesItems_ = autoenables; }

    void addItem(std::shared_ptr<MenuItem> item);
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    std::size_t numberOfItems() const { return items_.size(); }

    // Whether a person can choose the entry: not a separator, and enabled as described above.
    bool isItemAvailable(const MenuItem& item) const;
    // Chooses the entry at `index` as a person would. Returns whether its action ran.
    bool performActionForItem(std::size_t index);

    json::OrderedValue describe() const;

private:
    bool autoenablesItems_ = true;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace zelvar::platform::statusbar
