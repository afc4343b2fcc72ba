#pragma once
// Copying text to the X11 clipboard (the CLIPBOARD selection).
//
// X has no clipboard storage: whoever owns the selection serves its contents to every client that asks. So a copy
// takes the selection with a window of its own on a connection of its own and serves it from a worker thread until
// another client takes the selection. Right after taking it, the copy asks the desktop's clipboard manager (the
// owner of CLIPBOARD_MANAGER, when there is one) to save the contents (SAVE_TARGETS): the manager reads the text
// from us, takes the selection over and serves it itself, so the text stays on the clipboard after this process lets
// go or ends, however it ends. Without a manager the text lasts as long as this process or the next copy.
//
// Failures are logged (warnings) and otherwise ignored; the call never blocks on another client.

#include <string>

namespace corvane::tray {

void copy_to_clipboard(std::string text);

}  // namespace corvane::tray
