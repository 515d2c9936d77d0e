// Error values for every operation that can fail.
//
// An Error is an immutable, cheaply copied chain: a rendered message, an optional
// wrapped cause, and an identity. A sentinel is an Error created once and compared
// by identity; Is() finds it anywhere in the chain of causes, however often the
// error was wrapped. Operations return std::expected<T, Error> (Result<T>) or
// Status for operations without a value; no exception crosses a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessaron::base {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);

  // "context: <cause>", with cause reachable by Is().
  [[nodiscard]] static Error Wrap(std::string_view context, const Error& cause);

  // An error whose whole text is given by the caller and that wraps cause, for
  // texts where the cause's is not simply at the end ("<text>; ...: <cause>").
  [[nodiscard]] static Error WithText(std::string text, const Error& cause);

  // An error with the given text that Is() the sentinel kind (for example a
  // "does not exist" failure that names the file).
  [[nodiscard]] static Error OfKind(std::string message, const Error& kind);

  // err with its text unchanged that also Is() the sentinel kind; err and its
  // causes stay reachable by Is().
  [[nodiscard]] static Error Mark(const Error& err, const Error& kind);

  // The whole chain as one line of text.
  [[nodiscard]] const std::string& message() const { return node_->text; }

  // The wrapped cause, or nullptr.
  [[nodiscard]] const Error* cause() const;

  // True when this error or any wrapped cause has target's identity.
  [[nodiscard]] bool Is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    const void* identity = nullptr;  // the sentinel this node counts as, or itself
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}

// Kind of errno-based failures where the file or directory is missing (ENOENT).
const Error& ErrNotExist();

// "<op> <path>: <strerror(err)>", an error of kind ErrNotExist() for ENOENT.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int err);
// "<op>: <strerror(err)>" for calls without a path.
[[nodiscard]] Error ErrnoError(std::string_view op, int err);

}  // namespace tessaron::base

// Returns the error of a Result/Status expression from the enclosing function.
#define TESSARON_TRY(expr)                                                            \
  do {                                                                                \
    auto&& tessaron_try_r_ = (expr);                                                  \
    if (!tessaron_try_r_) return std::unexpected(std::move(tessaron_try_r_).error()); \
  } while (0)

#define TESSARON_CONCAT_INNER_(a, b) a##b
#define TESSARON_CONCAT_(a, b) TESSARON_CONCAT_INNER_(a, b)
// TESSARON_ASSIGN_OR_RETURN(auto x, expr): binds the value or returns the error.
#define TESSARON_ASSIGN_OR_RETURN(decl, expr)                                           \
  auto TESSARON_CONCAT_(tessaron_r_, __LINE__) = (expr);                                \
  if (!TESSARON_CONCAT_(tessaron_r_, __LINE__))                                         \
    return std::unexpected(std::move(TESSARON_CONCAT_(tessaron_r_, __LINE__)).error()); \
  decl = std::move(*TESSARON_CONCAT_(tessaron_r_, __LINE__))
