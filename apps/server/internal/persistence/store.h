// The control database: one SQLite file, one connection, one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "persistence/sqlite.h"

namespace persistence {

namespace detail {
inline core::Error errorOf(const core::Error& err) { return err; }
template <class T>
core::Error errorOf(const core::Result<T>& r) {
  return r.err();
}
}  // namespace detail

// The one handle on the control database, shared by reference by every
// service. Every store operation of every thread runs on its single
// connection, one after another; a transaction holds the connection until it
// commits or rolls back. All members are safe to call from any thread.
class Store {
 public:
  // Creates the file's directory (mode 0700) and the file when missing, sets
  // the connection up and brings the schema up to date. On failure nothing
  // stays open.
  static core::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database handle; later calls fail.
  core::Error Close();

  // Runs fn(Conn&) with the connection locked and bound to ctx: a done
  // context stops the call before its next statement and interrupts the
  // running one. fn returns core::Error or core::Result<T>, which is
  // returned. fn must not call back into the Store.
  template <class F>
  auto WithConn(const core::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&>;

  // As WithConn, inside one transaction: committed when fn succeeds, rolled
  // back when fn fails or the commit does. A failing commit's error is
  // returned.
  template <class F>
  auto WithTx(const core::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&>;

 private:
  explicit Store(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  std::mutex mu_;
  std::unique_ptr<Conn> conn_;  // guarded by mu_; null once closed
};

inline const core::Error ErrStoreClosed = core::Sentinel("control database is closed");

template <class F>
auto Store::WithConn(const core::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  std::lock_guard lock(mu_);
  if (!conn_) return R(ErrStoreClosed);
  if (core::Error err = ctx.Err()) return R(err);
  Conn::Call call(*conn_, ctx);
  return fn(*conn_);
}

template <class F>
auto Store::WithTx(const core::Context& ctx, F&& fn) -> std::invoke_result_t<F&, Conn&> {
  using R = std::invoke_result_t<F&, Conn&>;
  return WithConn(ctx, [&](Conn& conn) -> R {
    Tx tx(conn);
    if (core::Error err = tx.Begin()) return R(err);
    R result = fn(conn);
    if (detail::errorOf(result)) return result;
    if (core::Error err = tx.Commit()) return R(err);
    return result;
  });
}

}  // namespace persistence
