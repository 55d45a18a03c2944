// The field-table codec. Each wire record is described once by a table,
//
//   template <> struct JsonFields<AggregatedDownstream> {
//     using S = AggregatedDownstream;
//     static constexpr auto kFields = std::tuple{
//         Field<&S::Snapshot>{"histogram"},
//         Field<&S::Count>{"requests"},
//         Field<&S::Dropped>{"dropped", Omit::kIfEmpty},
//         Field<&S::histogram>{"", Omit::kNeverWritten}};
//   };
//
// and the generic reader and writer below walk that table. A field may name
// its own codec (Field<&S::Batching, SpanBatchCodec>), and Embed<&S::Member>
// puts the fields of a member record at the enclosing level, without a key.
//
// Reading: a member name matches a key exactly, or else without regard to
// case; unknown members are checked for validity and dropped; a later
// duplicate wins; null leaves scalars and records as they are and makes maps,
// lists and boxed records absent. Writing: compact, table order, omit rules,
// absent maps/lists/records as null.
//
// Include this only in codec translation units (json_codec.cpp); everyone
// else uses the functions of wire/json_codec.h.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/box.h"
#include "platform/json_reader.h"
#include "platform/json_value.h"
#include "platform/json_writer.h"
#include "platform/timestamp.h"
#include "wire/api_key.h"

namespace quarvel::json {

namespace od = simdjson::ondemand;
using platform::Status;

// kNever always writes the field. kIfEmpty drops it when the field codec's IsEmpty returns true.
// kNeverWritten keeps the entry out of writing and also out of key lookup, so such an entry is
// never read either.
enum class Omit { kNever, kIfEmpty, kNeverWritten };

// Specialised per record: static constexpr auto kFields = std::tuple{...}.
template <class T>
struct JsonFields;

// Only types with a JsonFields specialisation satisfy this, and it selects the record codec
// further down. A type without a table falls through to the scalar and container specialisations
// of ValueCodec.
template <class T>
concept HasJsonFields = requires { JsonFields<T>::kFields; };

// Splits a pointer-to-member type into the class that owns it and the member's type. Only the
// pointer-to-data-member form is specialised, so any other argument fails to compile.
template <class>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Owner = C;
  using Type = M;
};

// Marker for "use ValueCodec of the member type"; CodecOf replaces it with the real codec.
struct DefaultCodec {};

// Binds one member, chosen at compile time by its pointer, to a wire key. Get reaches the member
// through that pointer, so a table entry holds only its key and omit rule and no per-object state.
template <auto Member, class CodecT = DefaultCodec>
struct Field {
  using Owner = typename MemberTraits<decltype(Member)>::Owner;
  using Type = typename MemberTraits<decltype(Member)>::Type;
  using Codec = CodecT;
  // Written verbatim between quotes with no escaping. On read it is compared exactly first, then
  // with case folding.
  std::string_view key;
  Omit omit = Omit::kNever;
  // The const and non-const overloads let the same table serve reading (mutable target) and
  // writing (const source).
  static Type& Get(Owner& o) { return o.*Member; }
  static const Type& Get(const Owner& o) { return o.*Member; }
};

// A member that exists only in memory: neither written nor read. Listed so
// the table shows the whole record.
struct NotOnWire {
  // Consumes the incoming value without storing anything. A field that names this codec explicitly
  // therefore accepts any well-formed JSON and leaves the member untouched.
  template <class T>
  static Status Read(od::value& v, T&) {
    return platform::SkipValue(v);
  }
  template <class T>
  static void Write(std::string&, const T&) {}
  // Reporting empty makes a kIfEmpty field that uses this codec disappear from the output.
  template <class T>
  static bool IsEmpty(const T&) {
    return true;
  }
};

// Table entry for a member kept only in memory: an empty key, the kNeverWritten rule and the
// NotOnWire codec. WriteFieldOf returns early for it, and Lookup's kReadable checks exclude it.
template <auto Member>
struct NeverWritten {
  using Owner = typename MemberTraits<decltype(Member)>::Owner;
  using Type = typename MemberTraits<decltype(Member)>::Type;
  using Codec = NotOnWire;
  std::string_view key = "";
  Omit omit = Omit::kNeverWritten;
  static Type& Get(Owner& o) { return o.*Member; }
  static const Type& Get(const Owner& o) { return o.*Member; }
};

// Tag only. FlattenOne expands it into the member record's own fields, each rewritten as a Via.
template <auto Member>
struct Embed {};

// A field of an embedded record, reached through the embedding member.
template <auto Outer, class Inner>
struct Via {
  using Owner = typename MemberTraits<decltype(Outer)>::Owner;
  using Type = typename Inner::Type;
  using Codec = typename Inner::Codec;
  std::string_view key;
  Omit omit = Omit::kNever;
  // Composes the accessors: the outer member first, then whatever the inner entry reaches. A
  // nested Embed yields a Via<A, Via<B, Field<...>>> chain that still resolves in a single Get.
  static Type& Get(Owner& o) { return Inner::Get(o.*Outer); }
  static const Type& Get(const Owner& o) { return Inner::Get(o.*Outer); }
};

// Forward declaration, because FlattenOne for Embed and FlattenFields call each other.
template <class T>
constexpr auto FlattenFields();

// Ordinary entries (Field, NeverWritten, Via) become one-element tuples, so tuple_cat can join
// them with expanded Embeds.
template <class F>
constexpr auto FlattenOne(const F& f) {
  return std::tuple<F>(f);
}
// For Embed<&S::Proxy>, where ProxyDebugInfo has seven Fields, the result is seven Via<&S::Proxy,
// Field<...>> entries, each keeping its key and omit rule. An Embed inside the embedded record is
// expanded first by the recursive FlattenFields call.
template <auto M>
constexpr auto FlattenOne(const Embed<M>&) {
  using Sub = typename MemberTraits<decltype(M)>::Type;
  return std::apply(
      [](const auto&... fs) {
        return std::tuple{Via<M, std::decay_t<decltype(fs)>>{fs.key, fs.omit}...};
      },
      FlattenFields<Sub>());
}
// Concatenates the expansions in table order. The flat tuple's index order is therefore both the
// write order and the index used by the reader's arrays.
template <class T>
constexpr auto FlattenFields() {
  return std::apply([](const auto&... fs) { return std::tuple_cat(FlattenOne(fs)...); },
                    JsonFields<T>::kFields);
}

// ---------------------------------------------------------------------------
// Value codecs: Read(od::value&, T&) -> Status, Write(std::string&, const T&),
// IsEmpty(const T&) for the omit-if-empty rule.

template <class T>
struct ValueCodec;

// A field that names no codec gets ValueCodec of its member type; otherwise its own Codec is used
// as given.
template <class F>
using CodecOf = std::conditional_t<std::is_same_v<typename F::Codec, DefaultCodec>,
                                   ValueCodec<typename F::Type>, typename F::Codec>;

// Every failing member read in this file is passed through this together with the member's or map
// entry's key.
Status AnnotateField(Status s, std::string_view key);

template <>
struct ValueCodec<int64_t> {
  static Status Read(od::value& v, int64_t& x) { return platform::ReadInt64(v, x); }
  static void Write(std::string& o, int64_t x) { platform::AppendJsonInt(o, x); }
  // For every integer codec and for double, zero counts as empty. kIfEmpty therefore drops a zero
  // count just as it would an unset one.
  static bool IsEmpty(int64_t x) { return x == 0; }
};
template <>
struct ValueCodec<uint64_t> {
  static Status Read(od::value& v, uint64_t& x) { return platform::ReadUint64(v, x); }
  static void Write(std::string& o, uint64_t x) { platform::AppendJsonUint(o, x); }
  static bool IsEmpty(uint64_t x) { return x == 0; }
};
template <>
struct ValueCodec<uint32_t> {
  static Status Read(od::value& v, uint32_t& x) { return platform::ReadUint32(v, x); }
  static void Write(std::string& o, uint32_t x) { platform::AppendJsonUint(o, x); }
  static bool IsEmpty(uint32_t x) { return x == 0; }
};
template <>
struct ValueCodec<uint8_t> {
  static Status Read(od::value& v, uint8_t& x) { return platform::ReadUint8(v, x); }
  static void Write(std::string& o, uint8_t x) { platform::AppendJsonUint(o, x); }
  static bool IsEmpty(uint8_t x) { return x == 0; }
};
template <>
struct ValueCodec<double> {
  static Status Read(od::value& v, double& x) { return platform::ReadDouble(v, x); }
  static void Write(std::string& o, double x) { platform::AppendJsonDouble(o, x); }
  static bool IsEmpty(double x) { return x == 0; }
};
template <>
struct ValueCodec<bool> {
  static Status Read(od::value& v, bool& x) { return platform::ReadBool(v, x); }
  static void Write(std::string& o, bool x) { platform::AppendJsonBool(o, x); }
  // false is the empty bool, so a kIfEmpty flag is written only when it is true.
  static bool IsEmpty(bool x) { return !x; }
};
template <>
struct ValueCodec<std::string> {
  static Status Read(od::value& v, std::string& x) { return platform::ReadString(v, x); }
  static void Write(std::string& o, const std::string& x) { platform::AppendJsonString(o, x); }
  static bool IsEmpty(const std::string& x) { return x.empty(); }
};
template <>
struct ValueCodec<ApiKey> {
  static Status Read(od::value& v, ApiKey& x) { return platform::ReadString(v, x); }
  static void Write(std::string& o, const ApiKey& x) { platform::AppendJsonString(o, x); }
  static bool IsEmpty(const ApiKey& x) { return x.empty(); }
};
template <>
struct ValueCodec<platform::Timestamp> {
  static Status Read(od::value& v, platform::Timestamp& x) { return platform::ReadTime(v, x); }
  static void Write(std::string& o, const platform::Timestamp& x) {
    platform::AppendJsonTime(o, x);
  }
  // A timestamp never counts as empty, so a kIfEmpty rule never drops one.
  static bool IsEmpty(const platform::Timestamp&) { return false; }
};
template <>
struct ValueCodec<platform::JsonValue> {
  static Status Read(od::value& v, platform::JsonValue& x) { return platform::ReadAny(v, x); }
  static void Write(std::string& o, const platform::JsonValue& x) {
    platform::AppendJsonValue(o, x);
  }
  // Only a null JsonValue is empty; empty objects, arrays or strings are still written.
  static bool IsEmpty(const platform::JsonValue& x) { return x.is_null(); }
};
template <class T>
struct ValueCodec<std::atomic<T>> {
  static Status Read(od::value& v, std::atomic<T>& x) {
    // Reads into a copy seeded with the current value and stores it only on success, so a failed
    // read leaves the atomic as it was. The load and the store are separate operations, so the
    // read as a whole is not one atomic step.
    T t = x.load();
    if (auto s = ValueCodec<T>::Read(v, t); !s) return s;
    x.store(t);
    return {};
  }
  static void Write(std::string& o, const std::atomic<T>& x) { ValueCodec<T>::Write(o, x.load()); }
  // Compares the loaded value with 0, so T must be comparable with zero.
  static bool IsEmpty(const std::atomic<T>& x) { return x.load() == 0; }
};

// Map keys: strings as they are, integers as decimal text.
template <class K>
struct MapKey {
  // Builds K from a std::string, so K must be constructible from one. This parse never fails.
  static Status Parse(std::string_view s, K& k) {
    k = K(std::string(s));
    return {};
  }
  static void Append(std::string& o, const K& k) { platform::AppendJsonString(o, k); }
};
// Has no Append: the map writer formats integral keys itself with std::to_string.
template <>
struct MapKey<int64_t> {
  // Examples: "+42" gives 42, "-7" gives -7, and "007" gives 7, because from_chars accepts leading
  // zeros. "", "+", "4x", "+-3" and values outside the int64_t range are errors.
  static Status Parse(std::string_view s, int64_t& k) {
    // Decimal with an optional sign, as the peers' decoder reads map keys.
    std::string_view d = s;
    // Removes a single leading '+', because from_chars does not accept one.
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    auto r = std::from_chars(d.data(), d.data() + d.size(), k);
    // d.empty() is tested first, so d.front() is only read on a non-empty view. The ptr test
    // rejects trailing characters. The last clause rejects "+-3", which from_chars would otherwise
    // accept once the plus is removed.
    if (d.empty() || r.ec != std::errc() || r.ptr != d.data() + d.size() ||
        (s.front() == '+' && d.front() == '-')) {
      return platform::JsonError("map key \"" + std::string(s) + "\" is not a decimal integer");
    }
    return {};
  }
};

template <class K, class V>
struct ValueCodec<std::map<K, V>> {
  using M = std::map<K, V>;
  // Reads the members into m (present entries are replaced, others kept).
  static Status ReadInto(od::value& v, M& m) {
    // Each value is read into a fresh element, and insert_or_assign then replaces the whole stored
    // value for that key. The m.end() hint suits keys that arrive in ascending order.
    od::object obj;
    // Arrays and scalars fail here; only an object is accepted.
    if (v.get_object().get(obj)) return platform::JsonError("expected object");
    for (auto fr : obj) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return platform::JsonError(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return platform::JsonError(e);
      K k{};
      // A bad key aborts the whole read, and entries inserted before it stay in m.
      if (auto s = MapKey<K>::Parse(key, k); !s) return s;
      V elem{};
      // An element failure is annotated with the raw map key, not with the parsed one.
      if (auto s = ValueCodec<V>::Read(f.value(), elem); !s) return AnnotateField(s, key);
      m.insert_or_assign(m.end(), std::move(k), std::move(elem));
    }
    return {};
  }
  // Null clears the map. Because Read does not clear before ReadInto, an object merges into what m
  // already holds: m = {a:1, b:2} read with {"b":3} becomes {a:1, b:3}.
  static Status Read(od::value& v, M& m) {
    auto n = platform::IsNull(v);
    if (!n) return std::unexpected(n.error());
    if (*n) {
      m.clear();
      return {};
    }
    return ReadInto(v, m);
  }
  static void Write(std::string& o, const M& m) {
    o.push_back('{');
    // Keys -1, 2 and 10 are written in the order "-1", "10", "2", because the sort compares text
    // rather than numbers.
    if constexpr (std::is_integral_v<K>) {
      // Integer keys are ordered by their decimal text.
      std::vector<std::pair<std::string, const V*>> items;
      items.reserve(m.size());
      for (const auto& [k, val] : m) items.emplace_back(std::to_string(k), &val);
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      bool first = true;
      for (const auto& [k, val] : items) {
        if (!first) o.push_back(',');
        first = false;
        // Integer keys are quoted by hand so the output stays a valid JSON object key.
        o.push_back('"');
        o.append(k);
        o.append("\":");
        ValueCodec<V>::Write(o, *val);
      }
    } else {
      // Non-integral keys follow std::map's own order and are escaped through AppendJsonString.
      bool first = true;
      for (const auto& [k, val] : m) {
        if (!first) o.push_back(',');
        first = false;
        platform::AppendJsonString(o, k);
        o.push_back(':');
        ValueCodec<V>::Write(o, val);
      }
    }
    o.push_back('}');
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static Status ReadInto(od::value& v, std::vector<T>& out) {
    od::array arr;
    if (v.get_array().get(arr)) return platform::JsonError("expected array");
    // Unlike the map codec, the list is cleared first, so a repeated array member replaces the
    // whole list. If an element fails, the list keeps the elements before it plus the failed slot
    // as its last element.
    out.clear();
    for (auto er : arr) {
      od::value ev;
      if (auto e = std::move(er).get(ev)) return platform::JsonError(e);
      out.emplace_back();
      if (auto s = ValueCodec<T>::Read(ev, out.back()); !s) return s;
    }
    return {};
  }
  // Null clears the list and reports success.
  static Status Read(od::value& v, std::vector<T>& out) {
    auto n = platform::IsNull(v);
    if (!n) return std::unexpected(n.error());
    if (*n) {
      out.clear();
      return {};
    }
    return ReadInto(v, out);
  }
  static void Write(std::string& o, const std::vector<T>& xs) {
    o.push_back('[');
    for (size_t i = 0; i < xs.size(); ++i) {
      if (i) o.push_back(',');
      ValueCodec<T>::Write(o, xs[i]);
    }
    o.push_back(']');
  }
  static bool IsEmpty(const std::vector<T>& xs) { return xs.empty(); }
};

// Optional maps and lists: null (or missing) is absent and written as null.
template <class C>
struct ValueCodec<std::optional<C>> {
  // Null resets the optional, and the writer then emits "null". Otherwise any existing container
  // is reused through ReadInto, so an optional map merges and an optional list is replaced. Only
  // the map and vector codecs define ReadInto, so C must be one of them.
  static Status Read(od::value& v, std::optional<C>& x) {
    auto n = platform::IsNull(v);
    if (!n) return std::unexpected(n.error());
    if (*n) {
      x.reset();
      return {};
    }
    if (!x) x.emplace();
    return ValueCodec<C>::ReadInto(v, *x);
  }
  static void Write(std::string& o, const std::optional<C>& x) {
    if (!x) {
      o.append("null");
    } else {
      ValueCodec<C>::Write(o, *x);
    }
  }
  // Both an absent value and a present but empty container count as empty, so kIfEmpty drops
  // either.
  static bool IsEmpty(const std::optional<C>& x) { return !x || ValueCodec<C>::IsEmpty(*x); }
};

// Records that may be absent. A present record read again is filled in
// place, as a repeated member updates the record it already holds.
template <class T>
struct ValueCodec<platform::Box<T>> {
  static Status Read(od::value& v, platform::Box<T>& x) {
    auto n = platform::IsNull(v);
    if (!n) return std::unexpected(n.error());
    if (*n) {
      x.reset();
      return {};
    }
    // An existing box is filled in place. Because the record reader sets only the members it
    // meets, members missing from the new object keep their earlier values.
    if (!x) x.emplace();
    return ValueCodec<T>::Read(v, *x);
  }
  static void Write(std::string& o, const platform::Box<T>& x) {
    if (!x) {
      o.append("null");
    } else {
      ValueCodec<T>::Write(o, *x);
    }
  }
  // A present box counts as non-empty even if its record has default values.
  static bool IsEmpty(const platform::Box<T>& x) { return !x; }
};

// ---------------------------------------------------------------------------
// Records.

template <class T>
struct RecordTable {
  // Computed once per record type at compile time. Indices into this tuple are shared by kKeys,
  // kReadable and kReaders.
  static constexpr auto kFlat = FlattenFields<T>();
  using Tuple = std::remove_const_t<decltype(kFlat)>;
  static constexpr size_t N = std::tuple_size_v<Tuple>;
};

template <class T, size_t I>
Status ReadFieldAt(od::value& v, T& obj) {
  using F = std::tuple_element_t<I, typename RecordTable<T>::Tuple>;
  // One instantiation per index, so kReaders can turn a runtime index into a call on the right
  // member.
  return CodecOf<F>::Read(v, F::Get(obj));
}

template <class T>
struct RecordReader {
  using Table = RecordTable<T>;
  static constexpr size_t N = Table::N;
  using Fn = Status (*)(od::value&, T&);

  // Parallel arrays over the flat table: key text, whether lookup may select the entry, and the
  // per-index reader.
  static constexpr std::array<std::string_view, N> kKeys =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.key...}; },
                 Table::kFlat);
  static constexpr std::array<bool, N> kReadable = std::apply(
      [](const auto&... f) { return std::array<bool, N>{(f.omit != Omit::kNeverWritten)...}; },
      Table::kFlat);
  // An immediately invoked template lambda expands the index pack into one function pointer per
  // entry.
  static constexpr std::array<Fn, N> kReaders = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Fn, N>{&ReadFieldAt<T, I>...};
  }(std::make_index_sequence<N>{});

  // Exact match first (trying the expected next key before a scan), then
  // the case-insensitive fallback. -1: not a member of this record.
  static int Lookup(std::string_view key, size_t hint) {
    // When incoming keys follow table order, each lookup costs a single comparison. For
    // HdrSnapshot input "ltv", "htv", "sf", the hints are 0, 1 and 2 and each one hits.
    if (hint < N && kReadable[hint] && kKeys[hint] == key) return static_cast<int>(hint);
    for (size_t i = 0; i < N; ++i) {
      if (kReadable[i] && kKeys[i] == key) return static_cast<int>(i);
    }
    // The case-folded pass runs only after the exact scan fails for every entry, so an exact match
    // anywhere wins over a folded match at the hint.
    for (size_t i = 0; i < N; ++i) {
      if (kReadable[i] && platform::JsonKeyEqualFold(key, kKeys[i])) return static_cast<int>(i);
    }
    return -1;
  }

  // Null returns success and leaves the record unchanged, so a null member of record type keeps
  // its previous contents.
  static Status Read(od::value& v, T& out) {
    auto n = platform::IsNull(v);
    if (!n) return std::unexpected(n.error());
    if (*n) return {};
    od::object obj;
    if (v.get_object().get(obj)) return platform::JsonError("expected object");
    size_t hint = 0;
    for (auto fr : obj) {
      od::field f;
      if (auto e = std::move(fr).get(f)) return platform::JsonError(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return platform::JsonError(e);
      int i = Lookup(key, hint);
      if (i < 0) {
        // Unknown members are still parsed through SkipValue, so malformed JSON inside them fails
        // the whole read.
        if (auto s = platform::SkipValue(f.value()); !s) return s;
        continue;
      }
      // Moves the hint to the entry after the one that matched, for input written in table order.
      hint = static_cast<size_t>(i) + 1;
      // A repeated key simply calls the same reader again, so the later value overwrites the
      // earlier one, or merges into it for maps and boxed records.
      if (auto s = kReaders[static_cast<size_t>(i)](f.value(), out); !s) {
        return AnnotateField(s, kKeys[static_cast<size_t>(i)]);
      }
    }
    return {};
  }
};

template <class F, class T>
void WriteFieldOf(std::string& o, const T& obj, const F& f, bool& first) {
  // The omit checks come before the comma, so a skipped field leaves no stray separator.
  if (f.omit == Omit::kNeverWritten) return;
  const auto& m = F::Get(obj);
  // Combined with IsEmpty, this decides per value. A kIfEmpty integer field, for example,
  // disappears whenever it holds 0.
  if (f.omit == Omit::kIfEmpty && CodecOf<F>::IsEmpty(m)) return;
  // first is shared across the whole fold, so commas appear only between fields that are actually
  // written.
  if (!first) o.push_back(',');
  first = false;
  o.push_back('"');
  o.append(f.key);
  o.append("\":");
  CodecOf<F>::Write(o, m);
}

// Record codec for any type that has a field table; the concept constraint makes this
// specialisation apply instead of the scalar and container ones.
template <HasJsonFields T>
struct ValueCodec<T> {
  static Status Read(od::value& v, T& x) { return RecordReader<T>::Read(v, x); }
  static void Write(std::string& o, const T& x) {
    o.push_back('{');
    bool first = true;
    // The comma fold runs left to right, so fields appear in flat-table order.
    std::apply([&](const auto&... f) { (WriteFieldOf(o, x, f, first), ...); },
               RecordTable<T>::kFlat);
    o.push_back('}');
  }
  // Records never count as empty, so kIfEmpty on a plain, unboxed record field never omits it.
  static bool IsEmpty(const T&) { return false; }
};

// ---------------------------------------------------------------------------
// Whole documents.

template <class T>
Status ReadDocument(std::string_view text, T& out) {
  return platform::ReadJsonDocument(text, [&](od::document& doc) -> Status {
    od::json_type t;
    if (auto e = doc.type().get(t)) return platform::JsonError(e);
    // A top-level null is first checked as a real null literal. out is then reset if it has
    // reset() (for example an optional or a Box); otherwise it is left untouched.
    if (t == od::json_type::null) {
      bool n = false;
      if (doc.is_null().get(n) || !n) return platform::JsonError("invalid literal");
      if constexpr (requires { out.reset(); }) out.reset();
      return {};
    }
    // Top-level scalars are rejected even when T is a scalar type. ReadDocument therefore serves
    // records, maps, lists and their wrappers.
    if (t != od::json_type::object && t != od::json_type::array) {
      return platform::JsonError("expected object or array at the top level");
    }
    od::value v;
    if (auto e = doc.get_value().get(v)) return platform::JsonError(e);
    return ValueCodec<T>::Read(v, out);
  });
}

// Appends to out without clearing it first.
template <class T>
void WriteDocument(std::string& out, const T& v) {
  ValueCodec<T>::Write(out, v);
}

}  // namespace quarvel::json
