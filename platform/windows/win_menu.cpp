// The application menu as a Win32 menu bar on every window, with an
// accelerator table made from the items' shortcut texts.

#include <optional>

#include "core/accelerator.h"
#include "windows/win_backend.h"
#include "windows/win_text.h"

namespace platform::windows_backend {

namespace {

// The parser's result as a Win32 accelerator: a virtual key with Ctrl, Shift
// and Alt. Accelerator tables have no Windows-key modifier, and a character
// that no key of the current layout types has no key at all.
std::optional<ACCEL> to_accel(const Accelerator& accel, WORD command) {
    if (accel.modifiers & kModSuper) return std::nullopt;
    BYTE flags = FVIRTKEY;
    if (accel.modifiers & kModCtrl) flags |= FCONTROL;
    if (accel.modifiers & kModShift) flags |= FSHIFT;
    if (accel.modifiers & kModAlt) flags |= FALT;
    static constexpr std::pair<NamedKey, WORD> kKeys[] = {
        {NamedKey::Home, VK_HOME},      {NamedKey::End, VK_END},
        {NamedKey::PageUp, VK_PRIOR},   {NamedKey::PageDown, VK_NEXT},
        {NamedKey::Insert, VK_INSERT},  {NamedKey::Delete, VK_DELETE},
        {NamedKey::Backspace, VK_BACK}, {NamedKey::Tab, VK_TAB},
        {NamedKey::Enter, VK_RETURN},   {NamedKey::Escape, VK_ESCAPE},
        {NamedKey::Space, VK_SPACE},    {NamedKey::Up, VK_UP},
        {NamedKey::Down, VK_DOWN},      {NamedKey::Left, VK_LEFT},
        {NamedKey::Right, VK_RIGHT},
    };
    WORD key = 0;
    const int f = static_cast<int>(accel.named) - static_cast<int>(NamedKey::F1);
    if (accel.named == NamedKey::None) {
        const char32_t c = accel.character;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // Letters and digits have keys of their own, whatever the layout.
            key = static_cast<WORD>(c >= 'a' ? c - 'a' + 'A' : c);
        } else if (c < 0x10000) {
            const SHORT scan = VkKeyScanW(static_cast<wchar_t>(c));
            if (scan == -1) return std::nullopt;
            key = LOBYTE(scan);
            // The shift states the layout needs to type the character.
            if (HIBYTE(scan) & 1) flags |= FSHIFT;
            if (HIBYTE(scan) & 2) flags |= FCONTROL;
            if (HIBYTE(scan) & 4) flags |= FALT;
        }
    } else if (f >= 0 && f < 24) {
        key = static_cast<WORD>(VK_F1 + f);
    } else {
        for (const auto& [named, value] : kKeys)
            if (named == accel.named) key = value;
    }
    if (key == 0) return std::nullopt;
    return ACCEL{flags, key, command};
}

// Menus read '&' as the mark of a mnemonic; the labels have none.
std::wstring menu_text(std::string_view label) {
    std::wstring text;
    for (wchar_t c : widen(label)) {
        if (c == L'&') text += L'&';
        text += c;
    }
    return text;
}

}  // namespace

void append_menu_entries(HMENU menu, const std::vector<MenuEntry>& entries, CommandIds& ids,
                         std::vector<ACCEL>* shortcuts, std::vector<WORD>* page_first) {
    for (const MenuEntry& entry : entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            const UINT command = ids.add(item->id);
            std::wstring text = menu_text(item->label);
            if (auto accel = parse_accelerator(item->accelerator)) {
                auto table_entry = to_accel(*accel, static_cast<WORD>(command));
                // Shown only when it works: a shortcut the table cannot hold
                // would be a promise the menu does not keep.
                if (table_entry) {
                    text += L"\t" + widen(accelerator_label(*accel));
                    if (shortcuts) shortcuts->push_back(*table_entry);
                    if (page_first && item->page_first_when_editing)
                        page_first->push_back(static_cast<WORD>(command));
                }
            }
            AppendMenuW(menu, MF_STRING | (item->enabled ? 0 : MF_GRAYED), command, text.c_str());
        } else if (const auto* check = std::get_if<CheckMenuItem>(&entry)) {
            const UINT command = ids.add(check->id, true);
            AppendMenuW(
                menu,
                MF_STRING | (check->checked ? MF_CHECKED : 0) | (check->enabled ? 0 : MF_GRAYED),
                command, menu_text(check->label).c_str());
        } else if (std::holds_alternative<Separator>(entry)) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else if (const auto* nested = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
            if (!*nested) continue;
            HMENU popup = CreatePopupMenu();
            append_menu_entries(popup, (*nested)->items, ids, shortcuts, page_first);
            // The parent owns the popup from here on.
            AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(popup),
                        menu_text((*nested)->label).c_str());
        }
    }
}

void WinBackend::install_menu_bar(NativeWindow& window, const Menu& menu) {
    MenuHandle bar(CreateMenu());
    std::vector<ACCEL> shortcuts;
    std::vector<WORD> page_first;
    for (const Submenu& submenu : menu.submenus) {
        HMENU popup = CreatePopupMenu();
        append_menu_entries(popup, submenu.items, app_commands_, &shortcuts, &page_first);
        AppendMenuW(bar.get(), MF_POPUP, reinterpret_cast<UINT_PTR>(popup),
                    menu_text(submenu.label).c_str());
    }
    HWND hwnd = window.hwnd.get();
    HMENU old = GetMenu(hwnd);
    // The window owns the bar from here on, and destroys it with itself.
    SetMenu(hwnd, bar.release());
    if (old) DestroyMenu(old);
    window.shortcuts.reset(
        shortcuts.empty()
            ? nullptr
            : CreateAcceleratorTableW(shortcuts.data(), static_cast<int>(shortcuts.size())));
    window.page_first = std::move(page_first);
    DrawMenuBar(hwnd);
}

Result<> WinBackend::show_app_menu(const Menu& menu) {
    expect_ui_thread("show_app_menu");
    // Every window's bar is rebuilt, and every old id goes with it.
    app_commands_.clear();
    for (auto& [label, window] : windows_) install_menu_bar(*window, menu);
    return {};
}

}  // namespace platform::windows_backend
