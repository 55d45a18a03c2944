// Container conventions shared by every wire record.
//
//  - Absent vs empty: a map or list that the JSON had as null (or lacked) is
//    std::nullopt and is written as null; a present empty map is written as {}
//    and a present empty list as []. Omit-if-empty members treat both alike.
//  - A record that may be absent is a platform::Box<T> (null = absent, one
//    pointer when absent, deep copy on copy). Map values that are records are
//    Box<T> too: a JSON null entry ("ops":{"x":null}) is kept as a null Box,
//    so code walking such maps must check each entry.
//  - String-keyed maps are std::map, whose order is the byte order of the key
//    text, i.e. the order they are written in. Integer-keyed maps are
//    std::map<int64_t, ...>; the writer orders them by decimal text
//    (1000 before 200), the reader requires decimal keys.
//  - Lists of records hold the records by value (a null element reads as a
//    zero record).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/box.h"

namespace quarvel {

template <class V>
using StringMap = std::optional<std::map<std::string, V>>;
template <class V>
using IntMap = std::optional<std::map<int64_t, V>>;
template <class T>
using List = std::optional<std::vector<T>>;
template <class T>
using Box = platform::Box<T>;

}  // namespace quarvel
