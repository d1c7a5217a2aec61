/*
 * Implements the token backend over libsecret's synchronous password calls, keyed by the target
 * name and the fixed user attribute. Each call builds a TimedCancellable first, whose timer thread
 * cancels the call's GCancellable after kCallTimeout, and it is destroyed when the call returns.
 * Reads and deletes discard any GError, while writes turn it into an Error through FromGError.
 */
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/encoding.h"
#include "keychain/backend.h"
#include "keychain/keychain.h"

namespace norvessa::keychain {
namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {"org.norvessa.Token",
                                      SECRET_SCHEMA_NONE,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// A GCancellable that cancels itself after kCallTimeout, so a credential service that never
// answers cannot block the caller.
class TimedCancellable {
 public:
  // The wait's predicate is always false, so only the timeout or a stop request ends it; only a
  // timeout with no stop requested cancels the GCancellable.
  TimedCancellable() : c_(g_cancellable_new()) {
    timer_ = std::jthread([this](std::stop_token st) {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, st, kCallTimeout, [] { return false; }) && !st.stop_requested())
        g_cancellable_cancel(c_);
    });
  }
  // Stop and join come before unref, so the timer never cancels a freed object.
  ~TimedCancellable() {
    timer_.request_stop();
    timer_.join();
    g_object_unref(c_);
  }
  GCancellable* get() const { return c_; }

 private:
  GCancellable* c_;
  std::mutex m_;
  std::condition_variable_any cv_;
  // timer_ is declared last so m_, cv_ and c_ exist before its thread starts.
  std::jthread timer_;
};

Error FromGError(GError* err) {
  // Takes ownership of err and frees it, then lowers the first letter to match the other error
  // texts.
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return Error(text);
}

}  // namespace

Result<> WriteCred(const char* target, const std::string& token) {
  TimedCancellable cancel;
  SecretValue* value = secret_value_new(token.data(), gssize(token.size()), "text/plain");
  GError* err = nullptr;
  gboolean ok = secret_password_store_binary_sync(Schema(), SECRET_COLLECTION_DEFAULT, target,
                                                  value, cancel.get(), &err, "target", target,
                                                  "user", kUser, nullptr);
  // The value's reference is dropped once the store call returns, whatever its outcome.
  secret_value_unref(value);
  if (!ok) return Fail(FromGError(err));
  return {};
}

// Any failure, and a missing item, reads as "not found".
Result<std::string> ReadCred(const char* target) {
  TimedCancellable cancel;
  GError* err = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(Schema(), cancel.get(), &err, "target",
                                                          target, "user", kUser, nullptr);
  // Error details are discarded; only a missing value is reported.
  if (err != nullptr) g_error_free(err);
  if (value == nullptr) return Fail("not found");
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string token(data, len);
  secret_value_unref(value);  // its memory is wiped by libsecret
  return token;
}

void DeleteCred(const char* target) {
  TimedCancellable cancel;
  GError* err = nullptr;
  secret_password_clear_sync(Schema(), cancel.get(), &err, "target", target, "user", kUser,
                             nullptr);
  // A missing item and a failed clear both end here without an error.
  if (err != nullptr) g_error_free(err);
}

}  // namespace norvessa::keychain
