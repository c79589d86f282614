/*
 * Sizes, centres and raises a page's window by sending DevTools commands and carrying on in their
 * reply callbacks. Sizing stands on its own; centring starts when a suitable script context
 * appears, reads the screen through it, then measures the window and moves it. The per-page entry
 * in `pages_` holds the progress: whether a screen query is out, whether the window is placed, and
 * how thick its frame is. The minimum size is enforced only once that frame is known. Replies
 * arrive later, so callbacks look the page up again by session id before touching it.
 */
#include "platform/linux/window_geometry.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace ulmaren::platform::linux_backend {

using Json = nlohmann::json;

// Callbacks handed to the pipe capture `this`, so this object must outlive any reply the pipe can
// still deliver.
WindowGeometry::WindowGeometry(DevToolsPipe& pipe, PageSessions& pages, const WindowOptions& window)
    : pipe_(pipe), pages_(pages), window_(window) {}

void WindowGeometry::size(const std::string& session_id) {
  const std::string target = pages_[session_id].target_id;
  pipe_.send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [this, session_id](const Json& reply) {
    if (!pages_.contains(session_id) || reply.contains("error")) return;
    const auto window_id = reply["result"].value("windowId", std::int64_t{0});
    pages_[session_id].window_id = window_id;
    pipe_.send("Browser.setContentsSize",
               {{"windowId", window_id}, {"width", window_.width}, {"height", window_.height}});
  });
}

void WindowGeometry::on_context_created(const std::string& session_id) {
  const auto& page = pages_[session_id];
  // `screen_requested` stops a second query while one is out; `placed` stops later documents from
  // centring the window again.
  if (!page.screen_requested && !page.placed) request_screen(session_id);
}

void WindowGeometry::request_screen(const std::string& session_id) {
  auto& page = pages_[session_id];
  std::optional<std::int64_t> context_id;
  for (const auto& [id, context] : page.contexts) {
    // Only the page's own top-level default context counts, not a subframe's or an isolated
    // world's. For the main frame, Chromium uses the same id as for the target.
    if (context.is_default && context.frame_id == page.target_id) context_id = id;
  }
  // The flag is still false here, so the next context created tries again.
  if (!context_id) return;
  page.screen_requested = true;
  pipe_.send("Runtime.evaluate",
             {{"expression", "({left: screen.availLeft, top: screen.availTop, width: screen.availWidth, "
                             "height: screen.availHeight})"},
              {"contextId", *context_id},
              {"returnByValue", true}},
             session_id, [this, session_id](const Json& reply) {
               if (!pages_.contains(session_id)) return;
               // An error reply has no "result", so these defaults end in an empty object and lead
               // to the retry below.
               const Json value = reply.value("result", Json::object())
                                      .value("result", Json::object())
                                      .value("value", Json::object());
               if (value.is_object() && value.contains("width") && value["width"].is_number()) {
                 place(session_id, value);
                 return;
               }
               // That document is gone already (the start page replaced it):
               // ask the one that followed, or the next to come.
               pages_[session_id].screen_requested = false;
               // The flag is cleared first because this call may find no context and send nothing;
               // on_context_created() can then start over.
               request_screen(session_id);
             });
}

void WindowGeometry::place(const std::string& session_id, const Json& screen) {
  if (!pages_.contains(session_id) || !screen.is_object()) return;
  const std::string target = pages_[session_id].target_id;
  // Asked after the contents were sized, so the bounds include the frame.
  pipe_.send("Browser.getWindowForTarget", {{"targetId", target}}, {}, [this, session_id, screen](const Json& reply) {
    if (!pages_.contains(session_id) || reply.contains("error")) return;
    auto& page = pages_[session_id];
    const Json bounds = reply["result"].value("bounds", Json::object());
    const int width = bounds.value("width", window_.width);
    const int height = bounds.value("height", window_.height);
    // Outer size minus content size: bounds of 1016x839 around 1000x800 give a frame of 16x39.
    // Missing bounds count as no frame.
    page.frame = {std::max(0, width - window_.width), std::max(0, height - window_.height)};
    page.placed = true;
    // Half the spare width, added to the screen's own left edge: a 1016 wide window on a 1920 wide
    // screen starting at 1920 goes to 1920 + 452 = 2372. A window wider than the screen starts at
    // its edge, not left of it.
    const int left = screen.value("left", 0) + std::max(0, (screen.value("width", width) - width) / 2);
    const int top = screen.value("top", 0) + std::max(0, (screen.value("height", height) - height) / 2);
    pipe_.send("Browser.setWindowBounds",
               {{"windowId", reply["result"].value("windowId", std::int64_t{0})},
                {"bounds", {{"left", left}, {"top", top}}}});
  });
}

// Chromium's app windows have no minimum size of their own; a window made
// smaller than the minimum is grown back as soon as the page reports the
// resize.
void WindowGeometry::keep_minimum_size(const std::string& session_id) {
  const auto& page = pages_[session_id];
  if (!page.placed || !page.frame) return;
  pipe_.send("Browser.getWindowForTarget", {{"targetId", page.target_id}}, {}, [this, session_id](const Json& reply) {
    if (!pages_.contains(session_id) || reply.contains("error")) return;
    const auto& page = pages_[session_id];
    const Json bounds = reply["result"].value("bounds", Json::object());
    // A maximised, minimised or fullscreen window keeps its state and is not resized.
    if (bounds.value("windowState", std::string("normal")) != "normal") return;
    const int content_width = bounds.value("width", 0) - page.frame->first;
    const int content_height = bounds.value("height", 0) - page.frame->second;
    // This also ends the cycle: the resize sent below may be reported in turn, and that report
    // finds the minimum met.
    if (content_width >= window_.min_width && content_height >= window_.min_height) return;
    // Each side grows on its own: content of 300x700 with a 400x300 minimum becomes 400x700.
    pipe_.send("Browser.setContentsSize", {{"windowId", reply["result"].value("windowId", std::int64_t{0})},
                                           {"width", std::max(content_width, window_.min_width)},
                                           {"height", std::max(content_height, window_.min_height)}});
  });
}

// `then` is not called when the window lookup fails or the page has gone by the time it answers.
void WindowGeometry::raise(const std::string& session_id, std::function<void()> then) {
  pipe_.send("Browser.getWindowForTarget", {{"targetId", pages_[session_id].target_id}}, {},
             [this, session_id, then = std::move(then)](const Json& reply) {
               if (!pages_.contains(session_id) || reply.contains("error")) return;
               const Json bounds = reply["result"].value("bounds", Json::object());
               // Only a minimised window is set to normal, so a maximised one stays maximised.
               if (bounds.value("windowState", std::string("normal")) == "minimized") {
                 pipe_.send("Browser.setWindowBounds",
                            {{"windowId", reply["result"].value("windowId", std::int64_t{0})},
                             {"bounds", {{"windowState", "normal"}}}});
               }
               pipe_.send("Page.bringToFront", Json::object(), session_id, [then](const Json&) { then(); });
             });
}

}  // namespace ulmaren::platform::linux_backend
