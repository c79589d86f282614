// Credential store backed by the freedesktop Secret Service (gnome-keyring,
// KWallet) through libsecret: one item per key and web-view profile in the
// default collection, under a schema named after the application identifier.
// The keyring is shared by every profile of the user, so each item also
// carries the profile folder's absolute path.

#include <glib.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/credential_store.hpp"
#include "ulmaren/build_settings.hpp"

namespace ulmaren::platform {
namespace {

constexpr const char* kKeyAttribute = "key";
constexpr const char* kProfileAttribute = "profile";

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using CancellablePtr = std::unique_ptr<GCancellable, GObjectUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct SourceDestroy {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

const SecretSchema& schema() {
  // libsecret keeps pointers to the name, so it must live as long as the process.
  static const std::string name(settings::kAppIdentifier);
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kProfileAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SecretSchemaAttributeType(0)};
    return s;
  }();
  return value;
}

class Operation;

// A service proxy delivers its replies and signals to the main context that
// was the thread default when it was made. All stores therefore share one
// private context and one proxy, used only inside an operation and by one
// thread at a time.
struct SharedLoop {
  std::mutex mutex;
  GMainContext* context = g_main_context_new();
  SecretService* service = nullptr;  // opened by the first operation that gets it
  Operation* current = nullptr;      // the operation being driven, for the prompt hooks
};

SharedLoop& shared_loop() {
  static SharedLoop* loop = new SharedLoop;  // never destroyed: libsecret holds on to it
  return *loop;
}

// Set once a store is stopped; shared with the idle callback that ends the
// store's operation under way, which may run after the store is gone.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Where libsecret's answer to one call goes. An operation that stops waiting
// before the answer (its service left the bus, its store was stopped) leaves
// it to the callback, which may come later or never.
struct Completion {
  GAsyncResult* result = nullptr;
  bool abandoned = false;

  static void on_done(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Completion*>(data);
    if (self->abandoned) {
      delete self;
      return;
    }
    self->result = G_ASYNC_RESULT(g_object_ref(result));
  }
};

// One asynchronous libsecret call driven to completion. A service that does
// not answer in time (none on the bus, a bus that hangs) is given up on. The
// service's own prompt (a keyring to create or to unlock) waits on the member,
// not on the service: while it is open the time limit is held, and the wait
// ends when the member answers, when the service leaves the bus, or when the
// store is stopped.
class Operation {
 public:
  Operation(std::chrono::milliseconds timeout, StopFlag stopped)
      : timeout_(timeout), stopped_(std::move(stopped)) {}

  // `finish`'s value, or a value-initialised one when the operation stopped
  // waiting for libsecret's answer (failed() is then true).
  template <typename Start, typename Finish>
  auto run(Start start, Finish finish)
      -> decltype(finish(static_cast<GAsyncResult*>(nullptr), static_cast<GError**>(nullptr))) {
    using Outcome =
        decltype(finish(static_cast<GAsyncResult*>(nullptr), static_cast<GError**>(nullptr)));
    auto& loop = shared_loop();
    std::lock_guard lock(loop.mutex);
    g_main_context_push_thread_default(loop.context);
    loop.current = this;

    CancellablePtr cancellable(g_cancellable_new());
    cancellable_ = cancellable.get();
    arm_time_limit();

    auto* completion = new Completion;
    start(cancellable.get(), &Completion::on_done, completion);
    while (completion->result == nullptr && !given_up_)
      g_main_context_iteration(loop.context, TRUE);
    timer_.reset();
    forget_prompt();

    Outcome outcome{};
    if (completion->result != nullptr) {
      GError* raw_error = nullptr;
      outcome = finish(completion->result, &raw_error);
      error_.reset(raw_error);
      g_object_unref(completion->result);
      delete completion;
    } else {
      completion->abandoned = true;
    }
    cancellable_ = nullptr;
    loop.current = nullptr;
    g_main_context_pop_thread_default(loop.context);
    return outcome;
  }

  // Why the operation failed, once run() returned a failure value.
  Error failure(std::string_view what) const {
    std::string message(what);
    if (stopped_by_store_)
      return make_error(message + ": the credential store was closed while it waited");
    if (service_left_)
      return make_error(message + ": the Secret Service left the bus while its prompt was open");
    if (dismissed_) return make_error(message + ": the keyring's prompt was dismissed");
    if (timed_out_) {
      return make_error(message + ": the Secret Service did not answer within " +
                        std::to_string(timeout_.count()) + " ms");
    }
    if (error_ != nullptr && error_->message != nullptr) {
      message += ": ";
      message += error_->message;
    }
    return make_error(std::move(message));
  }

  bool failed() const {
    return error_ != nullptr || timed_out_ || dismissed_ || service_left_ || stopped_by_store_;
  }

  // The service hooks: its prompt is open; the prompt is over.
  void prompt_opened(SecretService* service, SecretPrompt* prompt) {
    timer_.reset();
    forget_prompt();
    connection_ =
        G_DBUS_CONNECTION(g_object_ref(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))));
    const gchar* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
    // The prompt's Completed signal says whether the member dismissed it, which
    // libsecret does not pass on. Heard until the operation ends, since
    // libsecret may finish the prompt before this subscription is told.
    completed_ = g_dbus_connection_signal_subscribe(
        connection_, name, "org.freedesktop.Secret.Prompt", "Completed",
        g_dbus_proxy_get_object_path(G_DBUS_PROXY(prompt)), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
          gboolean dismissed = FALSE;
          g_variant_get_child(parameters, 0, "b", &dismissed);
          if (dismissed) static_cast<Operation*>(data)->dismissed_ = true;
        },
        this, nullptr);
    watch_ = g_bus_watch_name_on_connection(
        connection_, name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<Operation*>(data)->give_up(service_left_tag);
        },
        this, nullptr);
  }
  void prompt_closed() {
    stop_watching_service();
    // What follows the answer is the service's own work again.
    arm_time_limit();
  }

  // Ends the wait because the store was stopped; called on the loop's thread.
  void stop_if_of(const StopFlag& stopped) {
    if (stopped == stopped_) give_up(stopped_tag);
  }

 private:
  enum Reason { timed_out_tag, service_left_tag, stopped_tag };

  // A timed-out call is cancelled and libsecret's answer awaited, which comes
  // at once; a service that left, or a prompt nobody will hear of, may never
  // answer, so those are not waited for.
  void give_up(Reason reason) {
    if (cancellable_ != nullptr) g_cancellable_cancel(cancellable_);
    switch (reason) {
      case timed_out_tag:
        timed_out_ = true;
        return;
      case service_left_tag:
        service_left_ = true;
        break;
      case stopped_tag:
        stopped_by_store_ = true;
        break;
    }
    given_up_ = true;
    g_main_context_wakeup(shared_loop().context);
  }

  void arm_time_limit() {
    timer_.reset(g_timeout_source_new(static_cast<guint>(timeout_.count())));
    g_source_set_callback(
        timer_.get(),
        [](gpointer data) -> gboolean {
          static_cast<Operation*>(data)->give_up(timed_out_tag);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_.get(), shared_loop().context);
  }

  void stop_watching_service() {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    watch_ = 0;
  }

  void forget_prompt() {
    stop_watching_service();
    if (connection_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection_, completed_);
    g_object_unref(connection_);
    connection_ = nullptr;
  }

  std::chrono::milliseconds timeout_;
  StopFlag stopped_;
  GCancellable* cancellable_ = nullptr;
  SourcePtr timer_;
  GDBusConnection* connection_ = nullptr;  // while a prompt is heard
  guint completed_ = 0;
  guint watch_ = 0;
  ErrorPtr error_;
  bool given_up_ = false;
  bool timed_out_ = false;
  bool dismissed_ = false;
  bool service_left_ = false;
  bool stopped_by_store_ = false;
};

// A service proxy whose prompts the operation under way hears of. Prompts are
// run by libsecret itself; these hooks only tell the operation when one opens
// and when it is over.
using PromptAsync = decltype(SecretServiceClass::prompt_async);
using PromptFinish = decltype(SecretServiceClass::prompt_finish);
PromptAsync parent_prompt_async = nullptr;
PromptFinish parent_prompt_finish = nullptr;

void watched_prompt_async(SecretService* self, SecretPrompt* prompt,
                          const GVariantType* return_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer data) {
  if (Operation* op = shared_loop().current) op->prompt_opened(self, prompt);
  parent_prompt_async(self, prompt, return_type, cancellable, callback, data);
}

GVariant* watched_prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
  if (Operation* op = shared_loop().current) op->prompt_closed();
  return parent_prompt_finish(self, result, error);
}

GType prompt_watching_service_type() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "UlmarenPromptWatchingService", sizeof(SecretServiceClass),
      [](gpointer klass, gpointer) {
        auto* service_class = static_cast<SecretServiceClass*>(klass);
        parent_prompt_async = service_class->prompt_async;
        parent_prompt_finish = service_class->prompt_finish;
        service_class->prompt_async = watched_prompt_async;
        service_class->prompt_finish = watched_prompt_finish;
      },
      sizeof(SecretService), nullptr, GTypeFlags(0));
  return type;
}

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string profile, std::chrono::milliseconds timeout)
      : profile_(std::move(profile)),
        timeout_(timeout),
        stopped_(std::make_shared<std::atomic<bool>>(false)) {}

  Result<std::optional<std::string>> read(std::string_view key) override {
    auto service = open_service("reading the credential failed");
    if (!service) return service.error();
    auto attributes = attributes_of(key);
    Operation op(timeout_, stopped_);
    SecretValuePtr value(op.run(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_lookup(service.value(), &schema(), attributes.get(), c, cb, data);
        },
        [&](GAsyncResult* r, GError** e) {
          return secret_service_lookup_finish(service.value(), r, e);
        }));
    if (op.failed()) return op.failure("reading the credential failed");
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> write(std::string_view key, std::string_view value) override {
    auto service = open_service("storing the credential failed");
    if (!service) return service.error();
    auto attributes = attributes_of(key);
    const std::string label = std::string(settings::kProductName) + " " + std::string(key);
    SecretValuePtr secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    Operation op(timeout_, stopped_);
    const gboolean stored = op.run(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          // Storing under the same attributes replaces the earlier item. A
          // default collection that does not exist yet is created, which the
          // service asks the member about.
          secret_service_store(service.value(), &schema(), attributes.get(),
                               SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), c, cb, data);
        },
        [&](GAsyncResult* r, GError** e) {
          return secret_service_store_finish(service.value(), r, e);
        });
    if (!stored || op.failed()) return op.failure("storing the credential failed");
    return {};
  }

  Result<void> remove(std::string_view key) override {
    auto service = open_service("removing the credential failed");
    if (!service) return service.error();
    auto attributes = attributes_of(key);
    Operation op(timeout_, stopped_);
    op.run(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_clear(service.value(), &schema(), attributes.get(), c, cb, data);
        },
        [&](GAsyncResult* r, GError** e) {
          return secret_service_clear_finish(service.value(), r, e);
        });
    // clear_finish answers FALSE without an error when nothing matched.
    if (op.failed()) return op.failure("removing the credential failed");
    return {};
  }

  void stop() override {
    stopped_->store(true);
    // The operation under way is ended on the thread that drives it.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          if (Operation* op = shared_loop().current) op->stop_if_of(*static_cast<StopFlag*>(data));
          return G_SOURCE_REMOVE;
        },
        new StopFlag(stopped_), [](gpointer data) { delete static_cast<StopFlag*>(data); });
    g_source_attach(idle, shared_loop().context);
    g_source_unref(idle);
  }

 private:
  AttributesPtr attributes_of(std::string_view key) const {
    const std::string k(key);
    return AttributesPtr(secret_attributes_build(&schema(), kKeyAttribute, k.c_str(),
                                                 kProfileAttribute, profile_.c_str(), nullptr));
  }

  // The shared service proxy, opened on first use; a failed opening is tried
  // again by the next operation.
  Result<SecretService*> open_service(std::string_view what) {
    if (stopped_->load()) return make_error(std::string(what) + ": the credential store is closed");
    auto& loop = shared_loop();
    {
      std::lock_guard lock(loop.mutex);
      if (loop.service != nullptr) return loop.service;
    }
    Operation op(timeout_, stopped_);
    SecretService* opened = op.run(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_open(prompt_watching_service_type(), nullptr, SECRET_SERVICE_NONE, c, cb,
                              data);
        },
        [](GAsyncResult* r, GError** e) { return secret_service_open_finish(r, e); });
    if (opened == nullptr || op.failed()) {
      if (opened != nullptr) g_object_unref(opened);
      return op.failure(what);
    }
    std::lock_guard lock(loop.mutex);
    if (loop.service == nullptr) {
      loop.service = opened;
    } else {
      g_object_unref(opened);
    }
    return loop.service;
  }

  std::string profile_;
  std::chrono::milliseconds timeout_;
  StopFlag stopped_;
};

// One spelling per folder, so that `/tmp/second`, `/tmp//second/` and a
// relative path run from /tmp all reach the same items. Parts that exist are
// resolved through symbolic links; the folder itself may not exist yet.
std::string profile_scope(const std::filesystem::path& profile_dir) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(profile_dir, error);
  if (error) absolute = profile_dir;
  auto resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  std::string scope = resolved.string();
  while (scope.size() > 1 && scope.back() == '/') scope.pop_back();
  return scope;
}

}  // namespace

std::unique_ptr<CredentialStore> create_credential_store(const std::filesystem::path& profile_dir,
                                                         std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceStore>(profile_scope(profile_dir), timeout);
}

}  // namespace ulmaren::platform
