#include "tray/clipboard.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/logging.hpp"

namespace corvane::tray {

namespace {

constexpr const char* kClipboardLog = "corvane_adapter::tray::linux";

struct Atoms {
  xcb_atom_t clipboard = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t targets = XCB_ATOM_NONE;
  xcb_atom_t text = XCB_ATOM_NONE;
  xcb_atom_t manager = XCB_ATOM_NONE;
  xcb_atom_t save_targets = XCB_ATOM_NONE;
  xcb_atom_t save_property = XCB_ATOM_NONE;
};

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                       &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// One selection held: its connection, window and text, served until another client takes the selection.
struct HeldSelection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
  Atoms atoms;
  std::string text;
  // The largest property one request may carry, less room for the request's own header. Longer texts would need
  // the incremental protocol; a pairing address or code is a few dozen bytes.
  std::size_t max_property = 0;

  ~HeldSelection() {
    if (window != XCB_WINDOW_NONE) xcb_destroy_window(connection, window);
    if (connection) xcb_disconnect(connection);
  }

  // Answers one request for the selection's contents; a target we don't offer is refused (property none).
  void answer(const xcb_selection_request_event_t& req) {
    xcb_atom_t property = req.property;
    if (property == XCB_ATOM_NONE) property = req.target;  // obsolete requestors
    bool served = false;
    if (req.selection == atoms.clipboard) {
      if (req.target == atoms.targets) {
        const xcb_atom_t offered[] = {atoms.targets, atoms.utf8, atoms.text, XCB_ATOM_STRING};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                            sizeof offered / sizeof offered[0], offered);
        served = true;
      } else if ((req.target == atoms.utf8 || req.target == atoms.text || req.target == XCB_ATOM_STRING) &&
                 text.size() <= max_property) {
        xcb_atom_t type = atoms.utf8;
        if (req.target == XCB_ATOM_STRING) type = XCB_ATOM_STRING;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
        served = true;
      }
    }
    xcb_selection_notify_event_t note{};
    note.response_type = XCB_SELECTION_NOTIFY;
    note.time = req.time;
    note.requestor = req.requestor;
    note.selection = req.selection;
    note.target = req.target;
    note.property = XCB_ATOM_NONE;
    if (served) note.property = property;
    xcb_send_event(connection, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&note));
    xcb_flush(connection);
  }

  // Serves until another client owns the selection (the clipboard manager after saving, or the next copy) or the
  // connection ends.
  void serve() {
    while (xcb_generic_event_t* raw = xcb_wait_for_event(connection)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
      switch (event->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST: answer(*reinterpret_cast<xcb_selection_request_event_t*>(event.get())); break;
        case XCB_SELECTION_CLEAR:
          if (reinterpret_cast<xcb_selection_clear_event_t*>(event.get())->selection == atoms.clipboard) return;
          break;
        case XCB_SELECTION_NOTIFY: {
          auto* note = reinterpret_cast<xcb_selection_notify_event_t*>(event.get());
          if (note->target == atoms.save_targets && note->property == XCB_ATOM_NONE)
            LOG_DEBUG(kClipboardLog, "the clipboard manager did not save the copied text");
          break;
        }
        default: break;
      }
    }
  }
};

}  // namespace

void copy_to_clipboard(std::string text) {
  auto held = std::make_unique<HeldSelection>();
  held->text = std::move(text);
  int screen_number = 0;
  held->connection = xcb_connect(nullptr, &screen_number);
  if (int err = xcb_connection_has_error(held->connection)) {
    const char* display = std::getenv("DISPLAY");
    LOG_WARN(kClipboardLog,
             std::string("clipboard unavailable: ") +
                 (display && *display ? "cannot connect to the X display" : "no X display (DISPLAY is not set)"),
             log::field("code", err));
    return;
  }
  xcb_connection_t* c = held->connection;
  const xcb_setup_t* setup = xcb_get_setup(c);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    LOG_WARN(kClipboardLog, "clipboard unavailable: the X display has no such screen");
    return;
  }
  held->max_property = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;

  Atoms& a = held->atoms;
  a.clipboard = intern(c, "CLIPBOARD");
  a.utf8 = intern(c, "UTF8_STRING");
  a.targets = intern(c, "TARGETS");
  a.text = intern(c, "TEXT");
  a.manager = intern(c, "CLIPBOARD_MANAGER");
  a.save_targets = intern(c, "SAVE_TARGETS");
  a.save_property = intern(c, "CORVANE_CLIPBOARD_SAVE");
  if (a.clipboard == XCB_ATOM_NONE || a.utf8 == XCB_ATOM_NONE || a.targets == XCB_ATOM_NONE) {
    LOG_WARN(kClipboardLog, "clipboard unavailable: the X display did not answer");
    return;
  }

  // An input-only window never shows; it exists to own the selection and receive the requests.
  held->window = xcb_generate_id(c);
  xcb_screen_t* screen = screens.data;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, held->window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, 0, nullptr);
  xcb_set_selection_owner(c, held->window, a.clipboard, XCB_CURRENT_TIME);
  if (selection_owner(c, a.clipboard) != held->window) {
    LOG_WARN(kClipboardLog, "failed to copy to clipboard: the X server did not give us the clipboard");
    return;
  }
  // Hand the text to the clipboard manager now rather than at the end: it then outlives this process whatever way
  // the process ends.
  if (a.manager != XCB_ATOM_NONE && a.save_targets != XCB_ATOM_NONE && selection_owner(c, a.manager) != XCB_WINDOW_NONE)
    xcb_convert_selection(c, held->window, a.manager, a.save_targets, a.save_property, XCB_CURRENT_TIME);
  xcb_flush(c);

  // The worker owns everything it serves; nothing waits for it. It ends when the selection passes to someone else.
  std::thread([held = std::move(held)] { held->serve(); }).detach();
}

}  // namespace corvane::tray
