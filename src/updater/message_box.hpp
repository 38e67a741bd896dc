#pragma once

#include <string>

namespace updater {

enum class DialogKind {
  Ok,  // one button
};

enum class Icon { Info, Warning, Error };

// Shows a modal message box and returns once the user has closed it. With
// a display it uses the desktop's dialog tool (zenity, else kdialog, else
// xmessage); without one, or when that tool fails, the message goes to
// standard error. default_button 0 is the box's first button.
void message_box(const std::string& title, const std::string& message, DialogKind kind, Icon icon,
                 int default_button);

}  // namespace updater
