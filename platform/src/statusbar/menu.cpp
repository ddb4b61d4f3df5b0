/*
 * Models menus and turns them into ordered JSON. Menu::describe() gathers the description of its
 * items in order, while performActionForItem() checks the index, asks isItemAvailable() and then
 * runs the item's action.
 */
#include "zelvar/platform/statusbar/menu.h"

namespace zelvar::platform::statusbar {

// Names come out in this fixed order, so shiftKey | commandKey gives "shift", "command", and 0
// gives an empty list.
std::vector<std::string> modifierNames(ModifierFlags flags) {
    std::vector<std::string> names;
    if (flags & shiftKey) names.emplace_back("shift");
    if (flags & controlKey) names.emplace_back("control");
    if (flags & optionKey) names.emplace_back("option");
    if (flags & commandKey) names.emplace_back("command");
    return names;
}

MenuItem::MenuItem(std::string title, std::string actionName, Action action,
                   std::string keyEquivalent)
    : title_(std::move(title)),
      actionName_(std::move(actionName)),
      action_(std::move(action)),
      keyEquivalent_(std::move(keyEquivalent)) {}

std::shared_ptr<MenuItem> MenuItem::separatorItem() {
    std::shared_ptr<MenuItem> item(new MenuItem());
    item->separator_ = true;
    item->enabled_ = false;
    item->modifiers_ = 0;
    return item;
}

void MenuItem::performAction() {
    if (action_) action_(*this);
}

json::OrderedValue MenuItem::describe() const {
    json::OrderedValue entry = json::OrderedValue::object();
    if (separator_) {
        entry["separator"] = true;
        return entry;
    }
    entry["title"] = title_;
    entry["action"] = actionName_.empty() ? json::OrderedValue() : json::OrderedValue(actionName_);
    entry["keyEquivalent"] = keyEquivalent_;
    entry["modifiers"] = modifierNames(modifiers_);
    entry["enabled"] = enabled_;
    // Goes through text because the value has to be rebuilt as the key-ordered JSON type that the
    // rest of the entry uses.
    entry["representedObject"] = json::OrderedValue::parse(representedObject_.dump());
    if (image_) {
        entry["image"] = {{"widthPt", image_->size().width},
                          {"heightPt", image_->size().height},
                          {"template", image_->isTemplate()},
                          {"representations", image_->representations().size()}};
    } else {
        entry["image"] = nullptr;
    }
    return entry;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    // Null is dropped here because describe() and performActionForItem() dereference entries
    // without a check.
    if (item) items_.push_back(std::move(item));
}

bool Menu::isItemAvailable(const MenuItem& item) const {
    if (item.isSeparatorItem()) return false;
    // With autoenablesItems_ on, the item's own enabled flag is ignored and having an action
    // decides. With it off, an enabled item without an action still counts as available, and
    // performAction() then does nothing.
    return autoenablesItems_ ? item.hasAction() : item.isEnabled();
}

bool Menu::performActionForItem(std::size_t index) {
    if (index >= items_.size()) return false;
    auto item = items_[index];  // the action may replace the menu
    if (!isItemAvailable(*item)) return false;
    item->performAction();
    return true;
}

json::OrderedValue Menu::describe() const {
    json::OrderedValue menu = json::OrderedValue::object();
    menu["autoenablesItems"] = autoenablesItems_;
    json::OrderedValue entries = json::OrderedValue::array();
    for (const auto& item : items_) entries.push_back(item->describe());
    menu["items"] = std::move(entries);
    return menu;
}

}  // namespace zelvar::platform::statusbar
