// Watches the X display from before a program starts until the program's
// window shows the login screen (or the watcher is stopped with SIGTERM or
// SIGINT) and judges what a user saw of the window in the meantime: where it
// was first mapped, and whether its area was ever light. Samples the screen
// itself, not the window's contents, so a window background drawn by the X
// server counts as much as a frame of the page.
//
//   first_frames CLASS WIDTH HEIGHT LIGHT
//
// CLASS is the window's X class, WIDTH x HEIGHT the size it must first be
// mapped at, LIGHT the mean grey (0 to 1) above which a frame counts as light.
// Prints "ready" once it watches, then a line whenever the window's mean grey
// changes; ends with status 1 and a line per fault, or 0 when there was none
// and the login screen was seen.

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The login screen's logo tile and button, met by the sampled rows.
constexpr long kLoginAccent = 300;

std::atomic<bool> stop{false};

void on_signal(int) { stop = true; }

struct TopLevel {
  int x = 0, y = 0, width = 0, height = 0;
  bool override_redirect = false;
  bool mapped = false;
  bool ours = false;
};

bool has_class(xcb_connection_t* connection, xcb_window_t window, const std::string& wanted) {
  auto cookie = xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return false;
  // Two NUL-terminated strings: instance, then class.
  const char* value = static_cast<const char*>(xcb_get_property_value(reply));
  const int length = xcb_get_property_value_length(reply);
  bool found = false;
  for (int start = 0; start < length;) {
    const std::string part(value + start,
                           strnlen(value + start, static_cast<std::size_t>(length - start)));
    if (part == wanted) found = true;
    start += static_cast<int>(part.size()) + 1;
  }
  std::free(reply);
  return found;
}

struct Sample {
  double mean = -1;  // grey, 0 to 1; negative when nothing of the area is on screen
  long accent = 0;   // pixels of the page's blue accent (the login screen's logo and button)
};

// What the screen shows in the rectangle, clipped to the screen. Read from
// evenly spaced rows, asked for all at once: a flash covers the whole area,
// and whole images at this rate would starve the program under test.
Sample sample(xcb_connection_t* connection, xcb_screen_t* screen, const TopLevel& area) {
  constexpr int kRows = 40;
  const int left = std::max(0, area.x), top = std::max(0, area.y);
  const int right = std::min<int>(screen->width_in_pixels, area.x + area.width);
  const int bottom = std::min<int>(screen->height_in_pixels, area.y + area.height);
  if (right <= left || bottom <= top) return {};
  std::vector<xcb_get_image_cookie_t> rows;
  for (int i = 0; i < kRows; ++i) {
    const int y = top + (bottom - top) * (2 * i + 1) / (2 * kRows);
    rows.push_back(xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                 static_cast<int16_t>(left), static_cast<int16_t>(y),
                                 static_cast<uint16_t>(right - left), 1, ~0u));
  }
  double sum = 0;
  long count = 0;
  long accent = 0;
  for (const auto& row : rows) {
    xcb_get_image_reply_t* image = xcb_get_image_reply(connection, row, nullptr);
    if (image == nullptr) continue;
    // Depth 24 in 32-bit pixels, blue first, as Xvfb and every desktop keep it.
    const uint8_t* data = xcb_get_image_data(image);
    const int length = xcb_get_image_data_length(image);
    for (int offset = 0; offset + 3 <= length; offset += 4) {
      const int blue = data[offset], green = data[offset + 1], red = data[offset + 2];
      sum += (red + green + blue) / 3.0;
      ++count;
      if (blue > 217 && red < 128 && green < 191) ++accent;
    }
    std::free(image);
  }
  if (count == 0) return {};
  return {sum / count / 255.0, accent};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: first_frames CLASS WIDTH HEIGHT LIGHT\n");
    return 2;
  }
  const std::string wanted_class = argv[1];
  const int wanted_width = std::atoi(argv[2]);
  const int wanted_height = std::atoi(argv[3]);
  const double light = std::atof(argv[4]);

  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "first_frames: cannot open the display\n");
    return 2;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  xcb_screen_t* screen = screens.data;

  const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(connection, screen->root, XCB_CW_EVENT_MASK, &events);
  // Windows made before the watch began are known too.
  std::map<xcb_window_t, TopLevel> windows;
  {
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (tree != nullptr) {
      xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        auto geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
        auto attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        if (geometry != nullptr && attributes != nullptr) {
          windows[children[i]] = {geometry->x,
                                  geometry->y,
                                  geometry->width,
                                  geometry->height,
                                  attributes->override_redirect != 0,
                                  attributes->map_state != XCB_MAP_STATE_UNMAPPED,
                                  false};
        }
        std::free(geometry);
        std::free(attributes);
      }
      std::free(tree);
    }
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::printf("ready\n");
  std::fflush(stdout);

  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  std::vector<std::string> faults;
  bool seen = false;
  bool light_reported = false;
  bool login = false;
  double last_mean = -2;
  while (!stop) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      switch (event->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
          auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
          windows[created->window] = {created->x,
                                      created->y,
                                      created->width,
                                      created->height,
                                      created->override_redirect != 0,
                                      false,
                                      false};
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          auto* configured = reinterpret_cast<xcb_configure_notify_event_t*>(event);
          if (configured->event != screen->root) break;
          auto& window = windows[configured->window];
          window.x = configured->x;
          window.y = configured->y;
          window.width = configured->width;
          window.height = configured->height;
          break;
        }
        case XCB_MAP_NOTIFY: {
          auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event);
          if (mapped->event != screen->root) break;
          auto& window = windows[mapped->window];
          window.mapped = true;
          if (window.override_redirect || !has_class(connection, mapped->window, wanted_class))
            break;
          window.ours = true;
          std::printf("%5ld ms mapped at %dx%d+%d+%d\n", static_cast<long>(elapsed_ms()),
                      window.width, window.height, window.x, window.y);
          if (!seen && (window.width != wanted_width || window.height != wanted_height)) {
            faults.push_back("the window was first mapped at " + std::to_string(window.width) +
                             "x" + std::to_string(window.height) + ", not " +
                             std::to_string(wanted_width) + "x" + std::to_string(wanted_height));
          }
          seen = true;
          break;
        }
        case XCB_UNMAP_NOTIFY: {
          auto* unmapped = reinterpret_cast<xcb_unmap_notify_event_t*>(event);
          if (unmapped->event == screen->root) windows[unmapped->window].mapped = false;
          break;
        }
        case XCB_DESTROY_NOTIFY: {
          auto* destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
          if (destroyed->event == screen->root) windows.erase(destroyed->window);
          break;
        }
        default:
          break;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(connection)) {
      std::fprintf(stderr, "first_frames: the display went away\n");
      return 2;
    }
    for (const auto& [id, window] : windows) {
      if (!window.ours || !window.mapped) continue;
      const Sample seen_now = sample(connection, screen, window);
      if (seen_now.mean < 0) continue;
      const long at = static_cast<long>(elapsed_ms());
      if (std::abs(seen_now.mean - last_mean) > 0.01) {
        std::printf("%5ld ms %dx%d+%d+%d mean grey %.3f, %ld accent pixels\n", at, window.width,
                    window.height, window.x, window.y, seen_now.mean, seen_now.accent);
        std::fflush(stdout);
        last_mean = seen_now.mean;
      }
      if (seen_now.mean > light && !light_reported) {
        light_reported = true;
        faults.push_back("the window showed a light frame " + std::to_string(at) +
                         " ms after the watch began (mean grey " + std::to_string(seen_now.mean) +
                         ")");
      }
      if (seen_now.mean <= light && seen_now.accent >= kLoginAccent) {
        std::printf("%5ld ms the login screen is on screen\n", at);
        login = true;
      }
    }
    if (login) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  if (!seen) faults.push_back("no window of class " + wanted_class + " was mapped");
  if (seen && !login) faults.push_back("the login screen did not show while the watch lasted");
  for (const auto& fault : faults) std::printf("FAULT: %s\n", fault.c_str());
  std::fflush(stdout);
  return faults.empty() ? 0 : 1;
}
