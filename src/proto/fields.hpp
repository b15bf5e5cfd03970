#pragma once
// The records of the wire whose members map one to one onto keys declare their field list
// beside their type, as `constexpr auto jsonFields(const R&)`; these templates are then their
// reader and writer. A record that needs more writes its own readJson/toJson, which, not being a
// template, wins over these.
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zorna::proto {

template <class R>
concept FieldRecord = requires(const R& r) {
    jsonFields(r);
};

template <FieldRecord R> Result<> readJson(const json& object, R& out) {
    return readFields(object, out, jsonFields(std::as_const(out)));
}

template <FieldRecord R> ojson toJson(const R& record) {
    return writeFields(record, jsonFields(record));
}

} // namespace zorna::proto
