/*
 * Implements the widget-free hotkey rules the keys page calls: lookups and edits on the AppConfig
 * binding list keyed by action, and the translation of a Qt key press into a stored key code and
 * modifier mask. Every lookup and edit acts on the first binding of an action in stored order, so
 * a list holding duplicates behaves as if only that first entry existed. classifyKeyPress is the
 * entry point for recording: it drops repeats and lone modifier keys, then maps the key through
 * virtualKeyCode and the modifiers through bindingModifiers.
 */
#include "Settings/KeysOSDPageLogic.h"

#include <algorithm>

namespace velmora::app {

std::map<HotkeyAction, HotkeyBinding> bindingsByAction(const std::vector<HotkeyBinding>& bindings)
{
    std::map<HotkeyAction, HotkeyBinding> byAction;
    for (const HotkeyBinding& b : bindings)
        byAction.emplace(b.action, b); // emplace keeps the first of a hand-edited duplicate
    return byAction;
}

// Linear search in stored order; when isSet is given it is written on both paths. The unset result
// keeps HotkeyBinding's default fields, so callers must rely on isSet, not on the key code, to
// tell a stored binding from a missing one.
HotkeyBinding rowBinding(const std::vector<HotkeyBinding>& bindings, HotkeyAction action, bool* isSet)
{
    for (const HotkeyBinding& b : bindings)
        if (b.action == action) {
            if (isSet)
                *isSet = true;
            return b;
        }
    if (isSet)
        *isSet = false;
    HotkeyBinding unset;
    unset.action = action;
    return unset;
}

// Overwrites the whole first matching entry, including its enabled flag, with what the caller
// passes; with no match the binding is appended, so an action gains at most one new entry per
// call.
void recordBinding(std::vector<HotkeyBinding>& bindings, const HotkeyBinding& binding)
{
    for (HotkeyBinding& b : bindings)
        if (b.action == binding.action) {
            b = binding;
            return;
        }
    bindings.push_back(binding);
}

// Does nothing when the action has no binding, so enabling never creates one.
void setBindingEnabled(std::vector<HotkeyBinding>& bindings, HotkeyAction action, bool enabled)
{
    for (HotkeyBinding& b : bindings)
        if (b.action == action) {
            b.enabled = enabled;
            return;
        }
}

// Erases only the first match; a later duplicate of the same action then becomes the entry every
// other function here sees.
void clearBinding(std::vector<HotkeyBinding>& bindings, HotkeyAction action)
{
    const auto it = std::find_if(bindings.begin(), bindings.end(),
                                 [action](const HotkeyBinding& b) { return b.action == action; });
    if (it != bindings.end())
        bindings.erase(it);
}

// Keeps stored order and any duplicates; the page registers exactly this list with the hotkey
// service.
std::vector<HotkeyBinding> enabledBindings(const std::vector<HotkeyBinding>& bindings)
{
    std::vector<HotkeyBinding> on;
    std::copy_if(bindings.begin(), bindings.end(), std::back_inserter(on),
                 [](const HotkeyBinding& b) { return b.enabled; });
    return on;
}

// Qt's Alt becomes the option flag and Meta the command flag. For example Shift with Meta gives
// kHotkeyModifierShift | kHotkeyModifierCommand; the final mask drops any bit outside the four
// kept flags.
uint32_t bindingModifiers(Qt::KeyboardModifiers modifiers)
{
    uint32_t flags = 0;
    if (modifiers & Qt::ShiftModifier)
        flags |= kHotkeyModifierShift;
    if (modifiers & Qt::ControlModifier)
        flags |= kHotkeyModifierControl;
    if (modifiers & Qt::AltModifier)
        flags |= kHotkeyModifierOption;
    if (modifiers & Qt::MetaModifier)
        flags |= kHotkeyModifierCommand;
    return flags & kBindingModifierMask;
}

std::optional<uint32_t> virtualKeyCode(int qtKey)
{
    // US ANSI positions; shifted symbols map to the key that types them.
    static const std::map<int, uint32_t> table = {
        {Qt::Key_A, 0},          {Qt::Key_S, 1},           {Qt::Key_D, 2},          {Qt::Key_F, 3},
        {Qt::Key_H, 4},          {Qt::Key_G, 5},           {Qt::Key_Z, 6},          {Qt::Key_X, 7},
        {Qt::Key_C, 8},          {Qt::Key_V, 9},           {Qt::Key_B, 11},         {Qt::Key_Q, 12},
        {Qt::Key_W, 13},         {Qt::Key_E, 14},          {Qt::Key_R, 15},         {Qt::Key_Y, 16},
        {Qt::Key_T, 17},         {Qt::Key_1, 18},          {Qt::Key_Exclam, 18},    {Qt::Key_2, 19},
        {Qt::Key_At, 19},        {Qt::Key_3, 20},          {Qt::Key_NumberSign, 20}, {Qt::Key_4, 21},
        {Qt::Key_Dollar, 21},    {Qt::Key_6, 22},          {Qt::Key_AsciiCircum, 22}, {Qt::Key_5, 23},
        {Qt::Key_Percent, 23},   {Qt::Key_Equal, 24},      {Qt::Key_Plus, 24},      {Qt::Key_9, 25},
        {Qt::Key_ParenLeft, 25}, {Qt::Key_7, 26},          {Qt::Key_Ampersand, 26}, {Qt::Key_Minus, 27},
        {Qt::Key_Underscore, 27}, {Qt::Key_8, 28},         {Qt::Key_Asterisk, 28},  {Qt::Key_0, 29},
        {Qt::Key_ParenRight, 29}, {Qt::Key_BracketRight, 30}, {Qt::Key_BraceRight, 30}, {Qt::Key_O, 31},
        {Qt::Key_U, 32},         {Qt::Key_BracketLeft, 33}, {Qt::Key_BraceLeft, 33}, {Qt::Key_I, 34},
        {Qt::Key_P, 35},         {Qt::Key_Return, 36},     {Qt::Key_Enter, 36},     {Qt::Key_L, 37},
        {Qt::Key_J, 38},         {Qt::Key_Apostrophe, 39}, {Qt::Key_QuoteDbl, 39},  {Qt::Key_K, 40},
        {Qt::Key_Semicolon, 41}, {Qt::Key_Colon, 41},      {Qt::Key_Backslash, 42}, {Qt::Key_Bar, 42},
        {Qt::Key_Comma, 43},     {Qt::Key_Less, 43},       {Qt::Key_Slash, 44},     {Qt::Key_Question, 44},
        {Qt::Key_N, 45},         {Qt::Key_M, 46},          {Qt::Key_Period, 47},    {Qt::Key_Greater, 47},
        {Qt::Key_Tab, 48},       {Qt::Key_Backtab, 48},    {Qt::Key_Space, 49},     {Qt::Key_QuoteLeft, 50},
        {Qt::Key_AsciiTilde, 50}, {Qt::Key_Backspace, 51}, {Qt::Key_Escape, 53},    {Qt::Key_F17, 64},
        {Qt::Key_F18, 79},       {Qt::Key_F19, 80},        {Qt::Key_F20, 90},       {Qt::Key_F5, 96},
        {Qt::Key_F6, 97},        {Qt::Key_F7, 98},         {Qt::Key_F3, 99},        {Qt::Key_F8, 100},
        {Qt::Key_F9, 101},       {Qt::Key_F11, 103},       {Qt::Key_F13, 105},      {Qt::Key_F16, 106},
        {Qt::Key_F14, 107},      {Qt::Key_F10, 109},       {Qt::Key_F12, 111},      {Qt::Key_F15, 113},
        {Qt::Key_Help, 114},     {Qt::Key_Home, 115},      {Qt::Key_PageUp, 116},   {Qt::Key_Delete, 117},
        {Qt::Key_F4, 118},       {Qt::Key_End, 119},       {Qt::Key_F2, 120},       {Qt::Key_PageDown, 121},
        {Qt::Key_F1, 122},       {Qt::Key_Left, 123},      {Qt::Key_Right, 124},    {Qt::Key_Down, 125},
        {Qt::Key_Up, 126},
    };
    // A key missing from the table gives nullopt, which classifyKeyPress treats as ignore so
    // recording goes on.
    if (auto it = table.find(qtKey); it != table.end())
        return it->second;
    return std::nullopt;
}

// The checks run in order: auto-repeat first, then lone modifier and lock keys, then keys without
// a code. Esc is recognised by its mapped code, so any Qt key that maps to kEscapeKeyCode cancels.
// Example: Shift with Key_At maps to the same code as Key_2 and records it with the shift flag.
RecordedKey classifyKeyPress(int qtKey, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    RecordedKey result;
    if (autoRepeat)
        return result;
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_Mode_switch:
        return result;
    default: break;
    }
    const std::optional<uint32_t> code = virtualKeyCode(qtKey);
    if (!code)
        return result;
    // Cancel returns before the modifiers are read, so its keyCode and modifiers stay at zero, as
    // they do for ignore.
    if (*code == kEscapeKeyCode) {
        result.kind = RecordedKeyKind::cancel;
        return result;
    }
    result.kind = RecordedKeyKind::record;
    result.keyCode = *code;
    result.modifiers = bindingModifiers(modifiers);
    return result;
}

} // namespace velmora::app
