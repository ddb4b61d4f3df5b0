// The menu-bar item's status item, icon view and command loop; main.cpp is the program entry.

#include "MenuBar.h"

#include <locale.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <thread>
#include <utility>

#include "zelvar/base/bundle_info.h"
#include "zelvar/base/fd.h"
#include "zelvar/base/line_splitter.h"
#include "zelvar/base/utf8.h"

namespace zelvar::menubar {
namespace {

namespace Geometry {
const statusbar::Color recording = statusbar::Color::sRGB(188 / 255.0, 45 / 255.0, 39 / 255.0, 1);
const statusbar::Color stopping = statusbar::Color::sRGB(248 / 255.0, 117 / 255.0, 39 / 255.0, 1);
}  // namespace Geometry

// The glyph is centred in this width, which leaves (24 - 18) / 2 = 3 points on either side.
constexpr double kItemLength = 24;
constexpr double kGlyphPoints = 18;
constexpr double kMenuIconPoints = 16;
// The system remembers the item's place in the menu bar under this name; a new name loses that
// place.
constexpr const char* kAutosaveName = "zelvarapp.desktop.status-item";
constexpr const char* kClickAction = "menuItemClicked:";

// Bundle information embedded in the executable. The status bar reports the real light or dark
// appearance only to processes whose identifier it knows, so the item carries the host's.
[[gnu::used, gnu::section(".info_plist")]] const char kInfoPlist[] =
    ZELVAR_INFO_PLIST(R"(	<key>CFBundleIdentifier</key>
	<string>zelvarapp.desktop</string>
	<key>CFBundleName</key>
	<string>zelvar-menubar-mac</string>
	<key>LSUIElement</key>
	<true/>
	<key>NSRequiresAquaSystemAppearance</key>
	<false/>
)");

// Lowercases UTF-8 text code point by code point (full Unicode case tables when the C.UTF-8
// locale is available, else ASCII only).
std::string lowercased(std::string_view text) {
    // Made once, on the first call, and kept for the life of the process. It stays null when the
    // locale is unavailable, which selects the last branch below.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const base::Utf8Sequence sequence = base::decode_utf8(text, i);
        const char32_t cp = sequence.codePoint;
        if (!sequence.valid) {  // not a character: keep the bytes as they are
            out.append(text.substr(i, sequence.length));
        } else if (cp < 0x80) {
            out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp));
        } else if (utf8 != static_cast<locale_t>(nullptr)) {
            // The lowercase form may take a different number of bytes, so the output is built anew
            // rather than changed in place.
            base::append_utf8(out,
                              static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
        } else {
            out.append(text.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    return out;
}

// The non-empty parts of an accelerator between its "+" signs.
std::vector<std::string> acceleratorParts(std::string_view accelerator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // For "Cmd+Shift+K", 11 characters long, start goes 0, 4, 10 and then 12, which ends the loop.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        if (plus == std::string_view::npos) plus = accelerator.size();
        if (plus > start) parts.emplace_back(accelerator.substr(start, plus - start));
        start = plus + 1;
    }
    return parts;
}

// The last part is the key; modifierMaskFor reads the parts before it. "Cmd+Shift+K" gives "k"
// here and Command with Shift there, so Shift is told by the mask and not by the letter's case.
std::string keyEquivalentFor(const std::optional<std::string>& accelerator) {
    if (!accelerator) return "";
    auto parts = acceleratorParts(*accelerator);
    return parts.empty() ? "" : lowercased(parts.back());
}

statusbar::ModifierFlags modifierMaskFor(const std::optional<std::string>& accelerator) {
    statusbar::ModifierFlags mask = 0;
    if (!accelerator) return mask;
    auto parts = acceleratorParts(lowercased(*accelerator));
    // Stops before the last part, which is the key. Writing the bound as i + 1 also holds for no
    // parts at all, where size() - 1 would wrap around. Words not listed below add no bit.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string& word = parts[i];
        if (word == "commandorcontrol" || word == "cmdorctrl" || word == "cmd" ||
            word == "command") {
            mask |= statusbar::commandKey;
        } else if (word == "shift") {
            mask |= statusbar::shiftKey;
        } else if (word == "alt" || word == "option") {
            mask |= statusbar::optionKey;
        } else if (word == "ctrl" || word == "control") {
            mask |= statusbar::controlKey;
        }
    }
    return mask;
}

// Arrays and objects a command may nest, as in the speech worker's protocol. Values are copied
// recursively, so a line nested far deeper would exhaust the stack.
constexpr std::size_t kMaxNesting = 128;
constexpr std::size_t kMaxCommandBytes = 1u << 20;

// Whether the JSON text opens more than `limit` arrays and objects inside one another. Brackets
// inside strings do not count; the text need not be valid JSON.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
    // Counts the brackets open at this point. With limit 1, the text [{"a":"]"}] is reported at
    // its second character, when depth reaches 2.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Exactly `limit` levels pass: with 128, the 129th bracket open at once is the one
            // reported.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The pointer refers into `object` and is good only while that value lives unchanged. Null means
// the name is missing.
const json::Value* member(const json::Value& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type look the same to the caller. The result is a copy and
// may outlive `object`.
std::optional<std::string> stringMember(const json::Value& object, const char* name) {
    const json::Value* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The path with "@2x"-like suffix put in front of its extension: "a/glyph.png" → "a/glyph@2x.png".
std::string scaledVariantPath(const std::string& path, std::string_view suffix) {
    std::size_t slash = path.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    std::string base = path;
    std::string extension;
    // The dot must come after the first character of the file name, so neither a dot in a
    // directory name nor the leading dot of a hidden file counts as the start of an extension.
    if (dot != std::string::npos && dot > nameStart) {
        base = path.substr(0, dot);
        extension = path.substr(dot + 1);
    }
    return base + std::string(suffix) + "." + extension;
}

}  // namespace

// The match is exact and case-sensitive. Other text gives nothing, which makes apply ignore the
// command.
std::optional<TrayState> trayStateFromRawValue(std::string_view rawValue) {
    if (rawValue == "idle") return TrayState::idle;
    if (rawValue == "recording") return TrayState::recording;
    if (rawValue == "stopping") return TrayState::stopping;
    return std::nullopt;
}

std::string_view rawValue(TrayState state) {
    switch (state) {
        case TrayState::idle:
            return "idle";
        case TrayState::recording:
            return "recording";
        case TrayState::stopping:
            return "stopping";
    }
    return "idle";
}

// Builds one image from the base file and its denser variants. The base file is required; a
// variant that is missing or does not load is passed over.
std::shared_ptr<statusbar::Image> loadScaledImage(const std::string& path, double pointSize) {
    auto image = statusbar::Image::contentsOfFile(path);
    if (!image) return nullptr;
    for (std::string_view suffix : {"@2x", "@3x"}) {
        std::string variantPath = scaledVariantPath(path, suffix);
        if (::access(variantPath.c_str(), F_OK) != 0) continue;
        if (auto variant = statusbar::Image::contentsOfFile(variantPath)) {
            for (const auto& rep : variant->representations()) image->addRepresentation(rep);
        }
    }
    // Set after the variants are in, so that the image has one size in points however many pixels
    // its representations hold.
    image->setSize({pointSize, pointSize});
    return image;
}

TrayIconView::TrayIconView(statusbar::Rect frame) : statusbar::View(frame) {}

void TrayIconView::viewDidChangeEffectiveAppearance() {
    statusbar::View::viewDidChangeEffectiveAppearance();
    // The tint uses the label colour, which differs between light and dark. Dropping the cached
    // copy makes the next draw build it again from `glyph`.
    tintedGlyph = nullptr;
    setNeedsDisplay(true);
}

void TrayIconView::draw(statusbar::Canvas& canvas, statusbar::Rect) {
    using statusbar::Path;
    using statusbar::Rect;
    // The tinted copy is made on first use and kept, so a glyph assigned later does not show until
    // tintedGlyph is cleared. With no glyph at all nothing is drawn, the dot included.
    if (!tintedGlyph) {
        if (!glyph) return;
        // The handler holds its own reference to the glyph and does not touch the view, so it can
        // run after the view is gone.
        auto source = glyph;
        tintedGlyph = statusbar::Image::withDrawingHandler(
            {kGlyphPoints, kGlyphPoints}, false, [source](statusbar::Canvas& c, Rect rect) {
                c.draw(*source, rect);
                // With sourceAtop the colour lands just where the glyph has already left pixels,
                // so the glyph must be drawn first; the fill then keeps its shape.
                c.fill(rect, statusbar::Color::label(),
                       statusbar::CompositingOperation::sourceAtop);
                return true;
            });
    }

    Rect bounds = this->bounds();
    Rect glyphRect((bounds.width() - kGlyphPoints) * 0.5, (bounds.height() - kGlyphPoints) * 0.5,
                   kGlyphPoints, kGlyphPoints);
    // Placed relative to the glyph, so the two move together. In bounds of 24 by 24 the glyph
    // starts at (3, 3), which puts the dot's centre at (18, 18.3).
    statusbar::Point dot{glyphRect.minX() + 15, glyphRect.maxY() - 2.7};

    canvas.saveGState();
    if (state != TrayState::idle) {
        constexpr double gap = 7.7;
        Path cutout = Path::rect(bounds);
        cutout.appendOval(Rect(dot.x - gap / 2, dot.y - gap / 2, gap, gap));
        // Under the even-odd rule the oval, lying inside the rectangle, is enclosed twice and so
        // falls outside the clip. The glyph is then drawn with a round hole in it.
        cutout.setWindingRule(statusbar::WindingRule::evenOdd);
        canvas.clip(cutout);
    }
    canvas.draw(*tintedGlyph, glyphRect);
    // The clip has to go before the dot is filled, since the dot lies wholly inside the hole.
    canvas.restoreGState();

    if (state == TrayState::recording || state == TrayState::stopping) {
        // Smaller than the gap of 7.7, which leaves a clear ring of (7.7 - 5.7) / 2 = 1 point
        // between the dot and the glyph.
        constexpr double diameter = 5.7;
        canvas.fill(
            Path::oval(Rect(dot.x - diameter / 2, dot.y - diameter / 2, diameter, diameter)),
            state == TrayState::recording ? Geometry::recording : Geometry::stopping);
    }
}

MenuBarController::LineWriter MenuBarController::standardOutputWriter() {
    return [](const std::string& line) {
        // A host that stopped reading loses the event; nothing else is to be done about it.
        (void)base::write_all(STDOUT_FILENO, line + "\n");
    };
}

MenuBarController::MenuBarController(std::string glyphPath, statusbar::StatusBar& statusBar,
                                     LineWriter writeLine, int inputFd)
    : glyphPath(std::move(glyphPath)),
      statusBar_(statusBar),
      writeLine_(std::move(writeLine)),
      inputFd_(inputFd) {}

// The controller must already be held by a shared_ptr: the reader and the menu actions reach it
// through weak_from_this, which is empty otherwise, and commands and clicks would then be dropped.
void MenuBarController::start() {
    item = statusBar_.statusItem(kItemLength);
    item->setAutosaveName(kAutosaveName);
    auto button = item->button();
    if (!button) {
        std::fputs("status item button unavailable\n", stderr);
        std::exit(1);
    }
    auto view = std::make_shared<TrayIconView>(button->bounds());
    view->state = TrayState::idle;
    view->glyph = loadScaledImage(glyphPath, kGlyphPoints);
    if (view->glyph) view->glyph->setTemplate(true);
    view->setAutoresizingMask(statusbar::View::widthSizable | statusbar::View::heightSizable);
    button->addSubview(view);
    iconView = view;

    // Written once the item and its view exist and before reading starts, so "ready" precedes any
    // effect of a command.
    writeEvent({{"type", "ready"}});
    readCommands();
}

// Reads and parses on a detached thread and posts the results to the main queue, where apply
// touches the interface. The thread may outlive the controller, hence the weak pointer; it also
// holds the application by plain pointer, so the application must outlive the thread.
void MenuBarController::readCommands() {
    std::weak_ptr<MenuBarController> weak = weak_from_this();
    auto queue = statusBar_.application().mainQueue();
    statusbar::Application* application = &statusBar_.application();
    int fd = inputFd_;
    std::thread([weak, queue, application, fd] {
        auto handle = [&](std::string line) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Checked on the text, before parsing builds a nested value that could be copied.
            if (nestsDeeperThan(line, kMaxNesting)) return;
            json::Value command = json::Value::parse(line, nullptr, false);
            if (command.is_discarded() || !command.is_object()) return;
            queue->post([weak, command = std::move(command)] {
                // Locked on the main queue, when the command's turn comes. A controller that is
                // gone by then means the command is dropped; otherwise it is kept alive until
                // apply returns.
                if (auto self = weak.lock()) self->apply(command);
            });
        };
        // A command longer than any menu is no command: dropped like one that is no JSON.
        base::LineSplitter pending(kMaxCommandBytes);
        char chunk[4096];
        for (;;) {
            const ssize_t n = base::read_some(fd, chunk, sizeof chunk);
            // End of input and a read error both end the loop, and with it the program.
            if (n <= 0) break;
            pending.feed(std::string_view(chunk, static_cast<std::size_t>(n)), handle,
                         [](base::LineSplitter::Refused) {});
        }
        // A last command without a line feed still counts.
        if (std::string rest = pending.takeRest(); !rest.empty()) handle(std::move(rest));
        // Goes through the same queue as the commands, so those posted earlier are applied before
        // the application ends.
        queue->post([application] { application->terminate(); });
    }).detach();
}

void MenuBarController::apply(const json::Value& command) {
    auto type = stringMember(command, "type");
    if (!type) return;
    if (*type == "state") {
        auto value = stringMember(command, "value");
        auto state = value ? trayStateFromRawValue(*value) : std::nullopt;
        // An unknown state changes nothing, and repeating the present one causes no redraw.
        if (!state || !iconView || iconView->state == *state) return;
        iconView->state = *state;
        iconView->setNeedsDisplay(true);
    } else if (*type == "tooltip") {
        // A missing or non-string value is handed on as no text, not ignored.
        if (item && item->button()) item->button()->setToolTip(stringMember(command, "value"));
    } else if (*type == "menu") {
        std::vector<json::Value> items;
        const json::Value* list = member(command, "items");
        if (list != nullptr && list->is_array()) {
            for (const auto& entry : *list) {
                // One entry that is not an object empties the whole list: an object, the number 5
                // and another object give no items, not two. The empty menu still replaces the
                // present one, as it does when "items" is missing or no array.
                if (!entry.is_object()) {
                    items.clear();
                    break;
                }
                items.push_back(entry);
            }
        }
        if (item) item->setMenu(buildMenu(items));
    }
}

std::shared_ptr<statusbar::Menu> MenuBarController::buildMenu(
    const std::vector<json::Value>& items) {
    auto menu = std::make_shared<statusbar::Menu>();
    // With automatic enabling on, the menu would decide for itself and override the setEnabled
    // calls below.
    menu->setAutoenablesItems(false);
    std::weak_ptr<MenuBarController> weak = weak_from_this();
    for (const auto& object : items) {
        const json::Value* separator = member(object, "separator");
        // Just a boolean true makes a separator; with false, or a value of another type, the entry
        // becomes an ordinary item.
        if (separator != nullptr && separator->is_boolean() && separator->get<bool>()) {
            menu->addItem(statusbar::MenuItem::separatorItem());
            continue;
        }
        auto accelerator = stringMember(object, "accelerator");
        const json::Value* enabled = member(object, "enabled");
        auto entry = std::make_shared<statusbar::MenuItem>(
            stringMember(object, "label").value_or(""), kClickAction,
            [weak](statusbar::MenuItem& sender) {
                if (auto self = weak.lock()) self->menuItemClicked(sender);
            },
            keyEquivalentFor(accelerator));
        entry->setKeyEquivalentModifierMask(modifierMaskFor(accelerator));
        // Items are enabled unless the host says false; a value that is no boolean counts as not
        // given.
        entry->setEnabled(enabled != nullptr && enabled->is_boolean() ? enabled->get<bool>()
                                                                      : true);
        auto id = stringMember(object, "id");
        // An entry without a string id carries null, which menuItemClicked takes as nothing to
        // report.
        entry->setRepresentedObject(id ? json::Value(*id) : json::Value());
        if (auto icon = stringMember(object, "icon")) {
            // An icon that does not load leaves the item with its text alone.
            if (auto image = loadScaledImage(*icon, kMenuIconPoints)) {
                image->setTemplate(true);
                entry->setImage(image);
            }
        }
        menu->addItem(entry);
    }
    return menu;
}

void MenuBarController::menuItemClicked(statusbar::MenuItem& sender) {
    const json::Value& id = sender.representedObject();
    if (!id.is_string()) return;
    // The ordered type keeps members as inserted, so "type" comes before "id" in the line.
    json::OrderedValue event = json::OrderedValue::object();
    event["type"] = "menu-click";
    event["id"] = id.get<std::string>();
    writeEvent(event);
}

void MenuBarController::writeEvent(const json::OrderedValue& event) {
    auto text = json::dump(event);
    // An event that cannot be turned into text is dropped, and the host hears nothing of it.
    if (!text) return;
    writeLine_(*text);
}

}  // namespace zelvar::menubar
