#pragma once
// The rules of the keys and HUD page without widgets: the stored bindings per action
// (the first one of an action counts; a binding is set when it is present, so the A key,
// whose virtual key code is 0, can be bound), recording, enabling and clearing, and the
// translation of a key press into a virtual key code and modifier flags.
#include "Models/DisplayModels.h"

#include <Qt>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace velmora::app {

// The modifier flags a binding keeps: shift, control, option, command.
inline constexpr uint32_t kBindingModifierMask = 0x1E0000;
inline constexpr uint32_t kEscapeKeyCode = 53;

// The first stored binding of each action.
std::map<HotkeyAction, HotkeyBinding> bindingsByAction(const std::vector<HotkeyBinding>& bindings);
// The row's binding: the stored one, else action A with key code 0, no modifiers, off.
HotkeyBinding rowBinding(const std::vector<HotkeyBinding>& bindings, HotkeyAction action, bool* isSet = nullptr);

// A recorded shortcut replaces the action's first binding as a whole, or is appended.
void recordBinding(std::vector<HotkeyBinding>& bindings, const HotkeyBinding& binding);
// Turns the action's first binding on or off; an action without one stays unset.
void setBindingEnabled(std::vector<HotkeyBinding>& bindings, HotkeyAction action, bool enabled);
// Removes the action's first binding.
void clearBinding(std::vector<HotkeyBinding>& bindings, HotkeyAction action);
// The enabled bindings in stored order.
std::vector<HotkeyBinding> enabledBindings(const std::vector<HotkeyBinding>& bindings);

// What a key press does while recording.
enum class RecordedKeyKind { ignore, cancel, record };
struct RecordedKey {
    RecordedKeyKind kind = RecordedKeyKind::ignore;
    uint32_t keyCode = 0;
    uint32_t modifiers = 0;
};
// Esc cancels; modifier keys alone, auto-repeats and keys without a virtual key code
// are ignored (recording goes on); everything else is recorded with its modifiers.
RecordedKey classifyKeyPress(int qtKey, Qt::KeyboardModifiers modifiers, bool autoRepeat);
// The US-layout virtual key code of a Qt key; nullopt for keys without one.
std::optional<uint32_t> virtualKeyCode(int qtKey);
uint32_t bindingModifiers(Qt::KeyboardModifiers modifiers);

} // namespace velmora::app
