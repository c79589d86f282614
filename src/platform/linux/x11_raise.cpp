/*
 * Opens a short-lived X connection, looks through the root's children for windows carrying the
 * given process id, and brings the viewable ones forward. The id may sit on the child itself or
 * one level below, inside a frame. The query helpers wait for their replies and turn a failure
 * into "none", an empty list or false, so a window that vanishes midway is passed over.
 */
#include "platform/linux/x11_raise.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace ulmaren::platform::linux_backend {
namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// xcb allocates replies with malloc, so they are released with free, not delete.
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// The 1 means "only if it exists": an atom nobody has interned comes back as none instead of being
// created.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  auto reply = owned(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<xcb_window_t> children_of(xcb_connection_t* c, xcb_window_t window) {
  auto reply = owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
  if (!reply) return {};
  // The children lie inside the reply's memory, so they are copied out before it is freed.
  const xcb_window_t* first = xcb_query_tree_children(reply.get());
  return {first, first + xcb_query_tree_children_length(reply.get())};
}

bool belongs_to(xcb_connection_t* c, xcb_window_t window, xcb_atom_t pid_atom, std::uint32_t pid) {
  auto reply = owned(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, pid_atom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  // A missing property or one of another type has length 0, so the value is read only when all
  // four bytes are there.
  return reply && xcb_get_property_value_length(reply.get()) == 4 &&
         *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())) == pid;
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
  auto reply = owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

void raise_windows_of(pid_t pid) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return;
  int screen_number = 0;
  Connection c(xcb_connect(display, &screen_number));
  // xcb_connect returns a non-null object even on failure; it still has to be disconnected, which
  // `c` does.
  if (xcb_connection_has_error(c.get())) return;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // DISPLAY ":0.1" gives screen number 1, hence one step from the first screen.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return;
  const xcb_window_t root = screens.data->root;
  const xcb_atom_t pid_atom = intern(c.get(), "_NET_WM_PID");
  const xcb_atom_t active_atom = intern(c.get(), "_NET_ACTIVE_WINDOW");
  // Without this atom on the server, no window can carry the property.
  if (pid_atom == XCB_ATOM_NONE) return;

  // A top-level window is a child of the root, or, under a window manager
  // that frames windows, a child of its frame; the frame is what stacks.
  for (const xcb_window_t top : children_of(c.get(), root)) {
    xcb_window_t client = XCB_WINDOW_NONE;
    if (belongs_to(c.get(), top, pid_atom, static_cast<std::uint32_t>(pid))) {
      client = top;
    } else {
      for (const xcb_window_t inner : children_of(c.get(), top)) {
        if (belongs_to(c.get(), inner, pid_atom, static_cast<std::uint32_t>(pid))) client = inner;
      }
    }
    if (client == XCB_WINDOW_NONE || !viewable(c.get(), top)) continue;

    // A window manager decides what is in front and honours this request
    // from a pager-like source; without one, restacking does it.
    if (active_atom != XCB_ATOM_NONE) {
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = client;
      message.type = active_atom;
      message.data.data32[0] = 2;  // source: a pager, acting for the user
      message.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(c.get(), 0, root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&message));
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // The tree lists children from bottom to top, so raising them in that order keeps the
    // process's own windows in their relative order.
    xcb_configure_window(c.get(), top, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  // Requests are buffered, and disconnecting does not send them.
  xcb_flush(c.get());
}

}  // namespace ulmaren::platform::linux_backend
