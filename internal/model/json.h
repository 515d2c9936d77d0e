// Reading and writing records as JSON.
//
// A record type R is made readable and writable by declaring its shape once, as a
// specialisation of Fields<R> listing its members in key order:
//
//   template <> struct json::Fields<Step> {
//     static constexpr auto kList = std::make_tuple(
//         Field("id", &Step::ID),
//         Field("software_id", &Step::SoftwareID, kOmitEmpty), ...);
//   };
//
// Member types: std::string, int64_t, uint64_t, bool, Time, StringMap, List<T>,
// std::map<std::string, V> (V any member type), std::optional<R> and records with
// a Fields<> declaration.
//
// Reading (Decode): exactly one JSON value, checked in full also under keys no
// field takes, with arrays and objects nested at most 1024 levels deep; an
// object fills a new record, null leaves it empty, anything else fails. Keys match a field's key
// exactly, or else without regard to letter case; an exact match wins over a case-insensitive one,
// and of a key given more than once the last counts; unknown keys are ignored; absent keys and null
// values leave the empty value. Types are strict: integers are numbers without fraction or exponent
// in the signed 64-bit range (0 to 2^64-1 for uint64_t), booleans true/false, texts strings, times
// RFC 3339 strings. A record that fails to decode is not returned at all. Memory stays proportional
// to the text: no document tree is built (json_reader.h).
//
// Writing (Encode, EncodeIndent): keys in declaration order, kOmitEmpty fields left
// out when empty (never a time), maps in ascending key byte order, an absent list
// as null and an empty one as []. Fails only for a time outside years 0..9999.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/unicode_case.h"
#include "internal/model/json_writer.h"
#include "internal/model/records.h"
#include "internal/model/time.h"

namespace tessaron::model::json {

enum class Omit { kNever, kWhenEmpty };
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

template <class R, class M>
struct FieldDef {
  std::string_view key;
  M R::*member;
  Omit omit;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// Specialised for each record type.
template <class R>
struct Fields;

template <class R>
concept Record = requires {
  Fields<R>::kList;
};

namespace detail {

// Where a decoding failed: the reason and the path of keys and indexes to it,
// innermost first. Collected only on failure. A fatal failure is one of the
// text itself rather than of a value's type; it ends the reading at once.
struct DecodeFailure {
  std::string reason;
  std::vector<std::string> path;
  bool fatal = false;
};

// A non-owning reference to a callable, for the callbacks of the walk.
template <class Signature>
class FnRef;
template <class Ret, class... Args>
class FnRef<Ret(Args...)> {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, FnRef>)
      FnRef(F&& f)  // NOLINT: implicit, like a function pointer
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, Args... args) -> Ret {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  Ret operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  Ret (*call_)(void*, Args...);
};

// A value of the text being read (json_reader.h).
struct Value;

[[nodiscard]] bool isNull(Value& v);
[[nodiscard]] bool isObject(Value& v);
[[nodiscard]] bool isArray(Value& v);
bool typeMismatch(Value& v, const char* want, DecodeFailure& f);
[[nodiscard]] base::Error failureError(DecodeFailure& f);

// Calls each(element, index) for the elements of an array in order, and
// each(key, value) for the members of an object in order, until one returns
// false. Returns false then, or when the text fails (f is fatal).
bool readArray(Value& v, FnRef<bool(Value&, size_t)> each, DecodeFailure& f);
bool readObject(Value& v, FnRef<bool(std::string_view, Value&)> each, DecodeFailure& f);

// Parses text and hands its top-level object to fill; a top-level null leaves
// the record empty, any other value fails.
[[nodiscard]] base::Status decodeText(std::string_view text,
                                      FnRef<bool(Value&, DecodeFailure&)> fill);

bool decodeValue(Value& v, std::string& out, DecodeFailure& f);
bool decodeValue(Value& v, int64_t& out, DecodeFailure& f);
// A number without fraction or exponent from 0 to 2^64-1.
bool decodeValue(Value& v, uint64_t& out, DecodeFailure& f);
bool decodeValue(Value& v, bool& out, DecodeFailure& f);
bool decodeValue(Value& v, Time& out, DecodeFailure& f);

template <Record R>
bool decodeValue(Value& v, R& out, DecodeFailure& f);

// What a map field expects, as its type-mismatch error names it.
template <class V>
inline constexpr const char* kMapShape = "an object";
template <>
inline constexpr const char* kMapShape<std::string> = "an object of strings";  // StringMap

// A map takes an object; a null member value is the value type's empty value.
// Of a key given twice the last value counts, and only its failure fails the
// map; of several failing keys the one first in byte order is reported.
template <class V>
bool decodeValue(Value& v, std::map<std::string, V>& out, DecodeFailure& f) {
  if (isNull(v)) return true;
  if (!isObject(v)) return typeMismatch(v, kMapShape<V>, f);
  std::map<std::string, V> m;
  std::map<std::string, DecodeFailure, std::less<>> failed;
  bool ok = readObject(
      v,
      [&](std::string_view key, Value& value) {
        V item{};
        DecodeFailure one;
        if (decodeValue(value, item, one)) {
          if (!failed.empty()) {
            if (auto it = failed.find(key); it != failed.end()) failed.erase(it);
          }
          m.insert_or_assign(std::string(key), std::move(item));
          return true;
        }
        if (one.fatal) {
          f = std::move(one);
          return false;
        }
        one.path.emplace_back(key);
        failed.insert_or_assign(std::string(key), std::move(one));
        return true;
      },
      f);
  if (!ok) return false;
  if (!failed.empty()) {
    f = std::move(failed.begin()->second);
    return false;
  }
  out = std::move(m);
  return true;
}

template <class T>
bool decodeValue(Value& v, std::optional<std::vector<T>>& out, DecodeFailure& f) {
  if (isNull(v)) return true;
  if (!isArray(v)) return typeMismatch(v, "an array", f);
  std::vector<T> items;
  bool ok = readArray(
      v,
      [&](Value& e, size_t i) {
        T& item = items.emplace_back();
        if (isNull(e)) return true;  // a null element is the element's empty value
        if (decodeValue(e, item, f)) return true;
        if (!f.fatal) f.path.push_back("[" + std::to_string(i) + "]");
        return false;
      },
      f);
  if (!ok) return false;
  out = std::move(items);
  return true;
}

template <Record R>
bool decodeValue(Value& v, std::optional<R>& out, DecodeFailure& f) {
  if (isNull(v)) return true;
  R r{};
  if (!decodeValue(v, r, f)) return false;
  out = std::move(r);
  return true;
}

// The field a key names: an exact match, or else one without regard to case.
// Returns the count of fields when there is none.
template <Record R>
size_t fieldIndex(std::string_view key, bool& isExact) {
  constexpr auto& kFields = Fields<R>::kList;
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  size_t index = kCount;
  isExact = false;
  // The first exact match wins; failing that, the first match under Unicode
  // simple case folding: for the ASCII keys of the records, ASCII letter case
  // is ignored, and so are the two non-ASCII letters that fold to ASCII ones
  // (KELVIN SIGN to k, LONG S to s).
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((std::get<I>(kFields).key == key && (index = I, isExact = true)) || ...);
    if (index == kCount) {
      (void)((base::EqualFold(key, std::get<I>(kFields).key) && (index = I, true)) || ...);
    }
  }
  (std::make_index_sequence<kCount>{});
  return index;
}

// Members are read in the order of the text, each into a fresh field. A key
// that matches its field exactly wins over case-insensitive matches; among
// equal matches the last one counts, and only its failure fails the record. Of
// several failing fields the first in declaration order is reported.
template <Record R>
bool decodeValue(Value& v, R& out, DecodeFailure& f) {
  if (isNull(v)) return true;
  if (!isObject(v)) return typeMismatch(v, "an object", f);
  constexpr auto& kFields = Fields<R>::kList;
  constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  std::array<bool, kCount> exact{};
  std::array<std::optional<DecodeFailure>, kCount> failed{};
  R r{};

  bool ok = readObject(
      v,
      [&](std::string_view key, Value& value) {
        bool isExact = false;
        size_t index = fieldIndex<R>(key, isExact);
        if (index == kCount || (exact[index] && !isExact)) return true;
        exact[index] = isExact;
        return [&]<size_t... I>(std::index_sequence<I...>) {
          bool keepGoing = true;
          (void)((I == index &&
                  [&] {
                    const auto& def = std::get<I>(kFields);
                    auto& member = r.*(def.member);
                    member = {};
                    DecodeFailure one;
                    if (decodeValue(value, member, one)) {
                      failed[I].reset();
                    } else if (one.fatal) {
                      f = std::move(one);
                      keepGoing = false;
                    } else {
                      one.path.emplace_back(def.key);
                      failed[I] = std::move(one);
                    }
                    return true;
                  }()) ||
                 ...);
          return keepGoing;
        }
        (std::make_index_sequence<kCount>{});
      },
      f);
  if (!ok) return false;
  for (auto& failure : failed) {
    if (failure) {
      f = std::move(*failure);
      return false;
    }
  }
  out = std::move(r);
  return true;
}

inline bool isEmpty(const std::string& v) { return v.empty(); }
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(uint64_t v) { return v == 0; }
inline bool isEmpty(bool v) { return !v; }
inline bool isEmpty(const Time& v) { return v.IsZero(); }
template <class V>
bool isEmpty(const std::map<std::string, V>& v) {
  return v.empty();
}
template <class T>
bool isEmpty(const std::optional<std::vector<T>>& v) {
  return !v || v->empty();
}
template <Record R>
bool isEmpty(const std::optional<R>& v) {
  return !v.has_value();
}
// A record held directly (not through std::optional) is always written.
template <Record R>
bool isEmpty(const R&) {
  return false;
}

base::Status encodeValue(Writer& w, const std::string& v);
base::Status encodeValue(Writer& w, int64_t v);
base::Status encodeValue(Writer& w, uint64_t v);
base::Status encodeValue(Writer& w, bool v);
base::Status encodeValue(Writer& w, const Time& v);
template <Record R>
base::Status encodeValue(Writer& w, const R& r);
template <class T>
base::Status encodeValue(Writer& w, const std::optional<std::vector<T>>& v);
template <Record R>
base::Status encodeValue(Writer& w, const std::optional<R>& v);

// std::map orders its keys by their bytes, which is the order they are written in.
template <class V>
base::Status encodeValue(Writer& w, const std::map<std::string, V>& v) {
  w.BeginObject();
  for (const auto& [key, value] : v) {
    w.Key(key);
    TESSARON_TRY(encodeValue(w, value));
  }
  w.EndObject();
  return {};
}

template <class T>
base::Status encodeValue(Writer& w, const std::optional<std::vector<T>>& v) {
  if (!v) {
    w.Null();
    return {};
  }
  w.BeginArray();
  for (const T& e : *v) TESSARON_TRY(encodeValue(w, e));
  w.EndArray();
  return {};
}

template <Record R>
base::Status encodeValue(Writer& w, const std::optional<R>& v) {
  if (!v) {
    w.Null();
    return {};
  }
  return encodeValue(w, *v);
}

template <Record R>
base::Status encodeValue(Writer& w, const R& r) {
  w.BeginObject();
  base::Status st;
  std::apply(
      [&](const auto&... def) {
        (void)((st.has_value() &&
                [&] {
                  const auto& value = r.*(def.member);
                  if (def.omit == Omit::kWhenEmpty && isEmpty(value)) return true;
                  w.Key(def.key);
                  st = encodeValue(w, value);
                  return st.has_value();
                }()) &&
               ...);
      },
      Fields<R>::kList);
  if (!st) return st;
  w.EndObject();
  return {};
}

}  // namespace detail

// Decodes one record from JSON text.
template <Record R>
[[nodiscard]] base::Result<R> Decode(std::string_view text) {
  R r{};
  TESSARON_TRY(detail::decodeText(text, [&](detail::Value& v, detail::DecodeFailure& f) {
    return detail::decodeValue(v, r, f);
  }));
  return r;
}

// Writes a record as compact JSON (no white space between tokens).
template <Record R>
[[nodiscard]] base::Result<std::string> Encode(const R& r) {
  Writer w(Style::kCompact);
  TESSARON_TRY(detail::encodeValue(w, r));
  return w.Take();
}

// Writes a record with one member per line and two spaces of indent per level,
// without a final newline.
template <Record R>
[[nodiscard]] base::Result<std::string> EncodeIndent(const R& r) {
  Writer w(Style::kIndent);
  TESSARON_TRY(detail::encodeValue(w, r));
  return w.Take();
}

}  // namespace tessaron::model::json
