// The framework's guarantees that hold without a running event loop: requests fail
// instead of hanging, and dropped files become local paths.
#include <gtest/gtest.h>

#include <thread>

#include "internal.h"

namespace {

TEST(Framework, WindowStateDroppedOnAnotherThreadIsReleasedOnTheMainThread) {
  shellkit::main_queue_open();
  auto state = std::make_shared<shellkit::WindowState>();
  state->content_manager =
      shellkit::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  std::thread::id finalized_on;
  bool finalized = false;
  struct Seen {
    std::thread::id* on;
    bool* done;
  } seen{&finalized_on, &finalized};
  g_object_weak_ref(G_OBJECT(state->content_manager.get()), [](gpointer data, GObject*) {
    auto* s = static_cast<Seen*>(data);
    *s->on = std::this_thread::get_id();
    *s->done = true;
  }, &seen);

  // The last handle goes away on a worker, as the sign-in watcher's does.
  std::thread([state = std::move(state)]() mutable { state.reset(); }).join();
  EXPECT_FALSE(finalized) << "released off the main thread";
  for (int i = 0; i < 100 && !finalized; ++i) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized_on, std::this_thread::get_id());
  shellkit::main_queue_close();
}

TEST(Framework, RequestsWithoutARunningLoopFailAtOnce) {
  // Nothing has opened the main queue in this process.
  EXPECT_FALSE(shellkit::post_to_main([] { ADD_FAILURE() << "ran without a loop"; }));

  shellkit::Window none;
  EXPECT_FALSE(none.show());
  EXPECT_FALSE(none.url());
  EXPECT_FALSE(none.with_webview([](WebKitWebView*) { ADD_FAILURE() << "hook ran"; }));

  auto app = shellkit::AppHandle::detached();
  EXPECT_FALSE(app.emit("e", shellkit::Json::object()));
  EXPECT_FALSE(app.exit(0));
  EXPECT_FALSE(app.create_window({}));
  EXPECT_FALSE(app.get_window("main"));
}

TEST(Framework, FailedEmitReachesNoListener) {
  auto app = shellkit::AppHandle::detached();
  int heard = 0;
  auto id = app.listen("wanted", [&](const shellkit::Json& payload) { heard += payload.get<int>(); });
  app.listen("other", [&](const shellkit::Json&) { heard += 100; });
  // Without a loop the pages cannot be reached, so the emit reports failure; listeners
  // inside the application are not called for a failed emit.
  EXPECT_FALSE(app.emit_text("wanted", "2"));
  EXPECT_EQ(heard, 0);
  app.unlisten(id);
}

TEST(Framework, DroppedUrisBecomeLocalPaths) {
  struct Case {
    std::vector<std::string> uris;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {{"file:///tmp/a%20b.txt"}, {"/tmp/a b.txt"}},
      {{"file:///home/u/x", "https://example.org/y", "file:///z"}, {"/home/u/x", "/z"}},
      {{"not a uri", "file://remote-host/x"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shellkit::local_paths_from_uris(c.uris), c.paths) << c.uris.size();
}

}  // namespace
