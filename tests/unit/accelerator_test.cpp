#include "core/accelerator.h"

#include <gtest/gtest.h>

namespace {

using platform::Accelerator;
using platform::NamedKey;

Accelerator chr(unsigned modifiers, char32_t c) { return {modifiers, NamedKey::None, c}; }
Accelerator named(unsigned modifiers, NamedKey key) { return {modifiers, key, 0}; }

TEST(Accelerator, ParsesModifiersAndKeys) {
    using namespace platform;
    const struct {
        const char* text;
        Accelerator expected;
        const char* label;
    } cases[] = {
        // What the program's menus use.
        {"CmdOrCtrl+O", chr(kModCtrl, 'o'), "Ctrl+O"},
        {"CmdOrCtrl+Q", chr(kModCtrl, 'q'), "Ctrl+Q"},
        {"CmdOrCtrl+R", chr(kModCtrl, 'r'), "Ctrl+R"},
        {"CmdOrCtrl+Home", named(kModCtrl, NamedKey::Home), "Ctrl+Home"},
        {"F12", named(0, NamedKey::F12), "F12"},
        // Case does not matter; every modifier spelling; order is kept out.
        {"ctrl+shift+o", chr(kModCtrl | kModShift, 'o'), "Ctrl+Shift+O"},
        {"Shift+Control+O", chr(kModCtrl | kModShift, 'o'), "Ctrl+Shift+O"},
        {"CommandOrControl+Alt+P", chr(kModCtrl | kModAlt, 'p'), "Ctrl+Alt+P"},
        {"Option+Meta+x", chr(kModAlt | kModSuper, 'x'), "Alt+Super+X"},
        {"Super+Cmd+Command+Win+a", chr(kModSuper, 'a'), "Super+A"},
        // Named keys and their other spellings.
        {"F1", named(0, NamedKey::F1), "F1"},
        {"f24", named(0, NamedKey::F24), "F24"},
        {"Alt+PageUp", named(kModAlt, NamedKey::PageUp), "Alt+PgUp"},
        {"Page_Down", named(0, NamedKey::PageDown), "PgDn"},
        {"Return", named(0, NamedKey::Enter), "Enter"},
        {"Esc", named(0, NamedKey::Escape), "Esc"},
        {"Ctrl+Del", named(kModCtrl, NamedKey::Delete), "Ctrl+Del"},
        {"ArrowLeft", named(0, NamedKey::Left), "Left"},
        {"Space", named(0, NamedKey::Space), "Space"},
        // Characters: digits, punctuation, "Plus" for the separator itself,
        // and one code point beyond ASCII.
        {"Ctrl+1", chr(kModCtrl, '1'), "Ctrl+1"},
        {"Ctrl+,", chr(kModCtrl, ','), "Ctrl+,"},
        {"Ctrl+Plus", chr(kModCtrl, '+'), "Ctrl+Plus"},
        {"Ctrl+\xC3\xB6", chr(kModCtrl, 0xF6), "Ctrl+\xC3\xB6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_accelerator(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(accelerator_label(*parsed), c.label);
    }
}

TEST(Accelerator, RefusesWhatNamesNoKey) {
    for (const char* text : {
             "",                        // nothing
             "Ctrl",                    // a modifier is no key
             "Ctrl+",                   // an empty key
             "Ctrl++",                  // the separator cannot be the key; "Plus" is
             "+O",                      // an empty modifier
             "Hyper+O",                 // an unknown modifier
             "Ctrl+Foo",                // an unknown key
             "F0", "F25", "F01", "Fx",  // no such function key
             "Ctrl+OO",                 // two characters
             "Ctrl+\t",                 // a control character
             "Ctrl+\xC3",               // a cut-off UTF-8 sequence
             "Ctrl+\xC0\xAF",           // an overlong one
             "Ctrl+\xED\xA0\x80",       // a surrogate
         }) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_FALSE(platform::parse_accelerator(text).has_value());
    }
}

}  // namespace
