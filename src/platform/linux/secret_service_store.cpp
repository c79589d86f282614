// Credential store backed by the freedesktop Secret Service (gnome-keyring,
// KWallet) through libsecret: one item per key and web-view profile in the
// default collection, under a schema named after the application identifier.
// The keyring is shared by every profile of the user, so each item also
// carries the profile folder's absolute path.

#include <glib.h>
#include <libsecret/secret.h>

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

// libsecret's shared service proxy delivers to the main context that was the
// thread default when it was created. All stores therefore share one private
// context, iterated only inside an operation and by one thread at a time.
struct SharedLoop {
  std::mutex mutex;
  GMainContext* context = g_main_context_new();
};

SharedLoop& shared_loop() {
  static SharedLoop* loop = new SharedLoop;  // never destroyed: libsecret holds on to it
  return *loop;
}

// One asynchronous libsecret call driven to completion, or cancelled when the
// store does not answer in time (no service, a locked keyring whose unlock
// prompt is never answered, a bus that hangs).
class Operation {
 public:
  explicit Operation(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  template <typename Start, typename Finish>
  auto run(Start start, Finish finish) -> decltype(finish(static_cast<GAsyncResult*>(nullptr),
                                                          static_cast<GError**>(nullptr))) {
    auto& loop = shared_loop();
    std::lock_guard lock(loop.mutex);
    g_main_context_push_thread_default(loop.context);

    CancellablePtr cancellable(g_cancellable_new());
    SourcePtr timer(g_timeout_source_new(static_cast<guint>(timeout_.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Operation*>(data);
          self->timed_out_ = true;
          g_cancellable_cancel(self->cancellable_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    cancellable_ = cancellable.get();
    g_source_attach(timer.get(), loop.context);

    start(cancellable.get(), &Operation::on_done, this);
    while (result_ == nullptr) g_main_context_iteration(loop.context, TRUE);
    timer.reset();

    GError* raw_error = nullptr;
    auto outcome = finish(result_, &raw_error);
    error_.reset(raw_error);
    g_object_unref(result_);
    result_ = nullptr;
    g_main_context_pop_thread_default(loop.context);
    return outcome;
  }

  // Why the operation failed, once run() returned a failure value.
  Error failure(std::string_view what) const {
    if (timed_out_) {
      return make_error(std::string(what) + ": the Secret Service did not answer within " +
                        std::to_string(timeout_.count()) + " ms");
    }
    std::string message(what);
    if (error_ != nullptr && error_->message != nullptr) {
      message += ": ";
      message += error_->message;
    }
    return make_error(std::move(message));
  }

  bool failed() const { return error_ != nullptr || timed_out_; }

 private:
  static void on_done(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Operation*>(data)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  std::chrono::milliseconds timeout_;
  GCancellable* cancellable_ = nullptr;
  GAsyncResult* result_ = nullptr;
  ErrorPtr error_;
  bool timed_out_ = false;
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string profile, std::chrono::milliseconds timeout)
      : profile_(std::move(profile)), timeout_(timeout) {}

  Result<std::optional<std::string>> read(std::string_view key) override {
    const std::string k(key);
    Operation op(timeout_);
    SecretValuePtr value(op.run(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_lookup(&schema(), c, cb, data, kKeyAttribute, k.c_str(), kProfileAttribute,
                                 profile_.c_str(), nullptr);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_lookup_binary_finish(r, e); }));
    if (op.failed()) return op.failure("reading the credential failed");
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Result<void> write(std::string_view key, std::string_view value) override {
    const std::string k(key);
    const std::string label = std::string(settings::kProductName) + " " + k;
    SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    Operation op(timeout_);
    const gboolean stored = op.run(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          // Storing under the same attributes replaces the earlier item.
          secret_password_store_binary(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), c,
                                       cb, data, kKeyAttribute, k.c_str(), kProfileAttribute,
                                       profile_.c_str(), nullptr);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); });
    if (!stored || op.failed()) return op.failure("storing the credential failed");
    return {};
  }

  Result<void> remove(std::string_view key) override {
    const std::string k(key);
    Operation op(timeout_);
    op.run(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_clear(&schema(), c, cb, data, kKeyAttribute, k.c_str(), kProfileAttribute,
                                profile_.c_str(), nullptr);
        },
        [](GAsyncResult* r, GError** e) { return secret_password_clear_finish(r, e); });
    // clear_finish answers FALSE without an error when nothing matched.
    if (op.failed()) return op.failure("removing the credential failed");
    return {};
  }

 private:
  std::string profile_;
  std::chrono::milliseconds timeout_;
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
