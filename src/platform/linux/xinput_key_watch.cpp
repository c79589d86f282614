#include "platform/linux/xinput_key_watch.hpp"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <utility>

namespace ulmaren::platform::linux_backend {
namespace {

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> owned(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

// Raw events on the root window for any client, whatever grabs are active,
// came with version 2.1 of the extension.
constexpr std::uint16_t kMajor = 2;
constexpr std::uint16_t kMinor = 1;

}  // namespace

void XInputKeyWatch::Disconnect::operator()(xcb_connection_t* connection) const {
  xcb_disconnect(connection);
}

XInputKeyWatch::XInputKeyWatch() = default;
XInputKeyWatch::~XInputKeyWatch() = default;

void XInputKeyWatch::on_press(Press press) { press_ = std::move(press); }

bool XInputKeyWatch::watch(const PlatformKey& key) {
  keycode_ = 0;
  down_ = false;
  // A key replacing another keeps the connection and its selection.
  if (!connection_ && !(connect() && select_raw_keys())) {
    disconnect();
    return false;
  }
  keycode_ = key.evdev + kXKeycodeOffset;
  return true;
}

// The server stops sending keys to a shell that watches none.
void XInputKeyWatch::release() { disconnect(); }

void XInputKeyWatch::set_enabled(bool enabled) { enabled_ = enabled; }

int XInputKeyWatch::fd() const {
  return connection_ ? xcb_get_file_descriptor(connection_.get()) : -1;
}

bool XInputKeyWatch::connect() {
  int screen_number = 0;
  connection_.reset(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(connection_.get())) {
    connection_.reset();
    return false;
  }
  auto* c = connection_.get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
  auto version = owned(
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, kMajor, kMinor), nullptr));
  if (extension == nullptr || !extension->present || !version || version->major_version < kMajor ||
      (version->major_version == kMajor && version->minor_version < kMinor)) {
    connection_.reset();
    return false;
  }
  opcode_ = extension->major_opcode;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    connection_.reset();
    return false;
  }
  root_ = screens.data->root;
  return true;
}

bool XInputKeyWatch::select_raw_keys() {
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{};
  // Master devices only: each press then arrives once, whichever keyboard
  // (or XTEST) it came from.
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.bits = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
  auto* c = connection_.get();
  auto error =
      owned(xcb_request_check(c, xcb_input_xi_select_events_checked(c, root_, 1, &mask.head)));
  return !error && !xcb_connection_has_error(c);
}

void XInputKeyWatch::disconnect() {
  connection_.reset();
  keycode_ = 0;
  down_ = false;
}

void XInputKeyWatch::dispatch() {
  if (!connection_) return;
  while (connection_) {
    auto event = owned(xcb_poll_for_event(connection_.get()));
    if (!event) break;
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
    if (generic->extension != opcode_) continue;
    const auto* key = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event.get());
    if (keycode_ == 0 || key->detail != keycode_) continue;
    if (generic->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
      down_ = false;
    } else if (generic->event_type == XCB_INPUT_RAW_KEY_PRESS) {
      // A key held down repeats as further presses without a release in
      // between (the X server's own repeat sends no raw events at all).
      if (down_) continue;
      down_ = true;
      if (enabled_ && press_) press_();
    }
  }
  // A server that went away (the display closed) leaves nothing to watch.
  if (connection_ && xcb_connection_has_error(connection_.get())) disconnect();
}

}  // namespace ulmaren::platform::linux_backend
