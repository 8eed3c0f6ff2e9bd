#pragma once

// A menu item's shortcut text ("CmdOrCtrl+Shift+O", "F12", "Ctrl+Home") taken
// apart once for every backend: modifiers and one key, named without any
// toolkit's key codes. Each backend maps the result to its own codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum Modifier : unsigned {
    kModCtrl = 1u << 0,   // also "CmdOrCtrl": the command key does not exist here
    kModShift = 1u << 1,  //
    kModAlt = 1u << 2,    // also "Option"
    kModSuper = 1u << 3,  // "Super", "Meta", "Cmd": the Windows or logo key
};

// Keys without a character of their own.
enum class NamedKey {
    None,
    // Consecutive: F1 + n - 1 is Fn.
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    F13,
    F14,
    F15,
    F16,
    F17,
    F18,
    F19,
    F20,
    F21,
    F22,
    F23,
    F24,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    Backspace,
    Tab,
    Enter,
    Escape,
    Space,
    Up,
    Down,
    Left,
    Right,
};

struct Accelerator {
    unsigned modifiers = 0;  // Modifier bits
    // Exactly one of the two: a named key, or the character a key types,
    // letters in lower case ('o' for "O", '+' for "Plus").
    NamedKey named = NamedKey::None;
    char32_t character = 0;

    bool operator==(const Accelerator&) const = default;
};

// Names are matched without regard to case; a text with an unknown modifier
// or key, an empty part or no key gives nothing.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// What a menu shows next to its item: "Ctrl+Shift+O", "F12", "Ctrl+Home".
std::string accelerator_label(const Accelerator& accelerator);

}  // namespace platform
