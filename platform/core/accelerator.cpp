/*
 * Converts menu shortcut text to an Accelerator and back to a display label. parse_accelerator()
 * takes modifiers off the front at each '+' and gives the last part to key(), which tries a single
 * character, then a function key, then "plus", then the name table. accelerator_label() reads that
 * same table in the other direction, so a named key needs an entry there to be both typed and
 * shown. Nothing is kept between calls, and a parse failure at any stage gives an empty optional.
 */
#include "core/accelerator.h"

#include <array>
#include <utility>

namespace platform {

namespace {

// Changes ASCII letters only and ignores the locale. Bytes of a multi-byte UTF-8 sequence are all
// 0x80 or above, so they pass through intact.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<unsigned> modifier(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, unsigned>, 12> kNames{{
        {"cmdorctrl", kModCtrl},
        {"commandorcontrol", kModCtrl},
        {"ctrl", kModCtrl},
        {"control", kModCtrl},
        {"shift", kModShift},
        {"alt", kModAlt},
        {"option", kModAlt},
        {"super", kModSuper},
        {"meta", kModSuper},
        {"cmd", kModSuper},
        {"command", kModSuper},
        {"win", kModSuper},
    }};
    const std::string key = lower(name);
    for (const auto& [text, bit] : kNames)
        if (text == key) return bit;
    return std::nullopt;
}

struct KeyName {
    std::string_view name;  // lower case
    NamedKey key;
    std::string_view label;
};

// Names must be lower case, because key() compares them with lowered input. Several names can
// share one key; accelerator_label() takes the first match, so such entries should carry the same
// label.
constexpr std::array<KeyName, 26> kKeyNames{{
    {"home", NamedKey::Home, "Home"},
    {"end", NamedKey::End, "End"},
    {"pageup", NamedKey::PageUp, "PgUp"},
    {"page_up", NamedKey::PageUp, "PgUp"},
    {"pgup", NamedKey::PageUp, "PgUp"},
    {"pagedown", NamedKey::PageDown, "PgDn"},
    {"page_down", NamedKey::PageDown, "PgDn"},
    {"pgdn", NamedKey::PageDown, "PgDn"},
    {"insert", NamedKey::Insert, "Ins"},
    {"delete", NamedKey::Delete, "Del"},
    {"del", NamedKey::Delete, "Del"},
    {"backspace", NamedKey::Backspace, "Backspace"},
    {"tab", NamedKey::Tab, "Tab"},
    {"enter", NamedKey::Enter, "Enter"},
    {"return", NamedKey::Enter, "Enter"},
    {"escape", NamedKey::Escape, "Esc"},
    {"esc", NamedKey::Escape, "Esc"},
    {"space", NamedKey::Space, "Space"},
    {"up", NamedKey::Up, "Up"},
    {"down", NamedKey::Down, "Down"},
    {"left", NamedKey::Left, "Left"},
    {"right", NamedKey::Right, "Right"},
    {"arrowup", NamedKey::Up, "Up"},
    {"arrowdown", NamedKey::Down, "Down"},
    {"arrowleft", NamedKey::Left, "Left"},
    {"arrowright", NamedKey::Right, "Right"},
}};

// The one code point `text` holds, if it holds exactly one (UTF-8).
std::optional<char32_t> single_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        length = 1;
        cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // The lead byte fixes the length, and the text must be exactly that long. "F1" starts with a
    // one-byte lead but has two bytes, so it fails here and key() goes on to try it as a name.
    if (text.size() != length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives
        // 0xE9.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C1 81
    // decodes to 0x41 in two bytes, which is below 0x80, so this overlong form is refused, as are
    // surrogates.
    constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    // Control characters type nothing a shortcut could name.
    if (cp < 0x20 || cp == 0x7F) return std::nullopt;
    return cp;
}

std::optional<Accelerator> key(std::string_view name, unsigned modifiers) {
    Accelerator accel;
    accel.modifiers = modifiers;
    if (auto cp = single_code_point(name)) {
        // "O" and "o" give equal accelerators; an upper-case letter does not add Shift.
        accel.character = *cp >= 'A' && *cp <= 'Z' ? *cp - 'A' + 'a' : *cp;
        return accel;
    }
    const std::string key = lower(name);
    // No table name of two or three characters starts with 'f', so a failure in this branch is
    // final. A new name such as "fn" would have to be matched before it.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
        unsigned n = 0;
        for (std::size_t i = 1; i < key.size(); ++i) {
            if (key[i] < '0' || key[i] > '9') return std::nullopt;
            n = n * 10 + static_cast<unsigned>(key[i] - '0');
        }
        // Two digits at most keep n below 100. The test on key[1] refuses leading zeros, so "f1"
        // is accepted and "f01" is not.
        if (n < 1 || n > 24 || key[1] == '0') return std::nullopt;
        accel.named = static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + n - 1);
        return accel;
    }
    if (key == "plus") {
        accel.character = '+';
        return accel;
    }
    for (const KeyName& entry : kKeyNames) {
        if (entry.name == key) {
            accel.named = entry.key;
            return accel;
        }
    }
    return std::nullopt;
}

// The inverse of single_code_point(): 0xE9 becomes C3 A9. The value is not validated here.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    unsigned modifiers = 0;
    while (true) {
        const std::size_t plus = text.find('+');
        // The last part is the key; a trailing '+' ("Ctrl++") leaves an empty
        // one, which names nothing ("Ctrl+Plus" does).
        if (plus == std::string_view::npos)
            return text.empty() ? std::nullopt : key(text, modifiers);
        // An empty part, as in "+A" or "Ctrl++A", matches no modifier and ends the parse.
        const auto bit = modifier(text.substr(0, plus));
        if (!bit) return std::nullopt;
        // Repeated modifiers collapse: "Ctrl+Control+A" equals "Ctrl+A".
        modifiers |= *bit;
        text.remove_prefix(plus + 1);
    }
}

std::string accelerator_label(const Accelerator& accel) {
    std::string out;
    // The order is fixed here, not taken from the source text: "Shift+Ctrl+O" is shown as
    // "Ctrl+Shift+O".
    if (accel.modifiers & kModCtrl) out += "Ctrl+";
    if (accel.modifiers & kModAlt) out += "Alt+";
    if (accel.modifiers & kModShift) out += "Shift+";
    if (accel.modifiers & kModSuper) out += "Super+";
    if (accel.named == NamedKey::None) {
        if (accel.character >= 'a' && accel.character <= 'z')
            out += static_cast<char>(accel.character - 'a' + 'A');
        else if (accel.character == '+')
            out += "Plus";
        else
            append_utf8(out, accel.character);
        return out;
    }
    // F1 gives 0 and F24 gives 23. Home follows F24 in the enum and gives 24, so it falls through
    // to the table.
    const int f = static_cast<int>(accel.named) - static_cast<int>(NamedKey::F1);
    if (f >= 0 && f < 24) return out + "F" + std::to_string(f + 1);
    for (const KeyName& entry : kKeyNames)
        if (entry.key == accel.named) return out + std::string(entry.label);
    // Reached only by a key without a table entry; the label then holds just the modifiers.
    return out;
}

}  // namespace platform
